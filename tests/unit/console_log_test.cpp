// The console writer and the event log: quiet modes, texts written unchanged,
// the column layout of a log line, the switch, and opening rarud_OPA.log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "rarud_OPA.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::read_whole;

/// A fresh directory under the build's test work directory, removed at the end.
class scratch_dir {
public:
    // mkdtemp writes the final name into the pattern itself. If it fails, path_ stays empty, and
    // users of the class have to test for that before they rely on the directory.
    scratch_dir() {
        fs::create_directories(VOREX_TEST_WORKDIR);
        std::string pattern = std::string(VOREX_TEST_WORKDIR) + "/console.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~scratch_dir() {
        // The error_code form of remove_all reports failure without throwing, as a throw out of a
        // destructor would end the process.
        std::error_code ec;
        if (!path_.empty()) {
            fs::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Sends standard output to a file while it lives; text() returns what was written.
class stdout_capture {
public:
    stdout_capture() {
        // Text buffered before the capture has to leave now; after dup2 it would end up in the
        // file and be counted as captured.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~stdout_capture() { restore(); }

    std::string text() {
        // Restoring first flushes what is still buffered into the file. The rewind is needed
        // because the writes moved the file position that both descriptors share, and reading
        // would otherwise start at the end.
        restore();
        std::rewind(file_);
        std::string result;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            result.append(buffer, n);
        }
        return result;
    }

private:
    void restore() {
        // text() and the destructor both come here; saved_ becomes -1 after the first time, so the
        // second call does nothing.
        if (saved_ >= 0) {
            // This must precede dup2, or the buffered rest would go to the real standard output
            // instead of the file.
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int saved_ = -1;
    FILE* file_ = nullptr;
};

class ConsoleLog : public ::testing::Test {
protected:
    // The flags and the log switch are global, so each test hands them back in their default
    // state, even when a check in it failed.
    void TearDown() override {
        g_iFlag = 0;
        event_logging_on();
    }
};

// Prints the message through both overloads and returns the joined output, so a shown message
// appears twice. The flags stay set afterwards; the fixture's TearDown clears them.
std::string printed(int32_t flags, const std::string& message) {
    g_iFlag = flags;
    stdout_capture capture;
    print_message(message.c_str());
    print_message(message);  // the std::string form behaves the same
    return capture.text();
}

TEST_F(ConsoleLog, PrintMessageIsSilentInEachQuietMode) {
    struct flag_case {
        const char* name;
        int32_t flags;
        bool shown;
    };
    // Any one of -s, -d and -u silences the message, whatever other bits are set. The remaining
    // options and the run bits share the same integer and must not silence it.
    const flag_case cases[] = {
        {"no option", 0, true},
        {"-s", opt_silent, false},
        {"-d", opt_discovery, false},
        {"-u", opt_use_report, false},
        {"-s -u", opt_silent | opt_use_report, false},
        {"-s -f with run bits", opt_silent | opt_force | run_flashed | run_failed, false},
        {"-c", opt_show_current, true},
        {"-y -f -p", opt_assume_yes | opt_force | opt_p, true},
        {"run bits only",
         run_cancelled | run_failed | run_flashed | run_no_more_prompts | run_notice_logged, true},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed(c.flags, "line\n"), c.shown ? "line\nline\n" : "");
    }
}

TEST_F(ConsoleLog, PrintMessageWritesTheTextUnchanged) {
    const char* texts[] = {
        "100% done %s %d %n %%\n",  // never treated as a format
        "Upgrade? y/n/q (y):",      // a prompt: no line end is added
        "%",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(printed(0, text), std::string(text) + text);
    }
}

TEST_F(ConsoleLog, FmtTextIsNeverCut) {
    // 2000 characters would overrun or be cut by a typical fixed buffer, so the result must be
    // sized from the text.
    const std::string long_name(2000, 'n');
    EXPECT_EQ(fmt_text("[%s] %d%%", long_name.c_str(), 7), "[" + long_name + "] 7%");
    EXPECT_EQ(fmt_text("%s", ""), "");
}

std::string ctime_text(std::time_t when) {
    // ctime_r needs at least 26 bytes. The zeroed buffer gives an empty string if the call fails
    // and writes nothing, which the check before pop_back allows for.
    char buffer[52] = {};
    ctime_r(&when, buffer);
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

/// Writes one event into a fresh file and returns the file's content, read
/// while the stream is still open (the writer flushes each line).
std::string logged(const char* tag, const char* event, std::string* expected_times) {
    FILE* stream = std::tmpfile();
    // The clock may pass to the next second during the call. Both times are handed back, joined by
    // "|", and the caller accepts a line that carries either.
    const std::time_t before = std::time(nullptr);
    log_event(stream, tag, event);
    const std::time_t after = std::time(nullptr);
    *expected_times = ctime_text(before) + "|" + ctime_text(after);
    // A temporary file has no name to open. The path under /proc opens the same file afresh with
    // its own position, so the writer's stream is not moved.
    const std::string path = "/proc/self/fd/" + std::to_string(fileno(stream));
    std::string content = read_whole(path);
    std::fclose(stream);
    return content;
}

/// Whether text has the 24-character ctime layout "Tue Dec 17 13:07:00 2024".
bool has_ctime_layout(const std::string& text) {
    static const std::string weekdays = "Sun Mon Tue Wed Thu Fri Sat ";
    static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
    // d: a digit; D: a digit or a space (the day of the month is right-aligned).
    static const std::string shape = "www mmm Dd dd:dd:dd dddd";
    // Checked first, because the substr calls and the index loop below rely on all 24 characters
    // being there.
    if (text.size() != shape.size()) {
        return false;
    }
    auto one_of = [](const std::string& names, const std::string& name) {
        // Each name takes four characters with its blank, so only positions divisible by 4 are
        // real names. "un M" occurs in the weekday list at position 1 and is turned down here.
        const size_t at = names.find(name);
        return at != std::string::npos && at % 4 == 0;
    };
    if (!one_of(weekdays, text.substr(0, 4)) || !one_of(months, text.substr(4, 4))) {
        return false;
    }
    // The first eight characters, weekday and month, were checked by name; their letters in shape
    // only hold the places.
    for (size_t i = 8; i < shape.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if ((shape[i] == 'd' && !digit) || (shape[i] == 'D' && !digit && c != ' ') ||
            (shape[i] != 'd' && shape[i] != 'D' && c != shape[i])) {
            return false;
        }
    }
    return true;
}

TEST_F(ConsoleLog, CtimeLayoutCheckerKnowsTheLayout) {
    EXPECT_TRUE(has_ctime_layout("Tue Dec 17 13:07:00 2024"));
    EXPECT_TRUE(has_ctime_layout("Mon Jan  1 00:00:00 2024"));
    EXPECT_FALSE(has_ctime_layout("Tue Dec 17 13:07:00 2024\n"));
    EXPECT_FALSE(has_ctime_layout("Xyz Dec 17 13:07:00 2024"));
    EXPECT_FALSE(has_ctime_layout("Tue Dez 17 13:07:00 2024"));
    EXPECT_FALSE(has_ctime_layout("Tue Dec 17 13-07:00 2024"));
}

TEST_F(ConsoleLog, LogLineHasItsColumns) {
    const char* tags[] = {tag_info, tag_warning, tag_error};
    const char* events[] = {
        "",
        "plain event",
        "100% %s %d %n",
        "*** WARNING *** - Installed firmware is the latest firmware\n",
        "\nSelecting 0000:81:00.0 MAC: 001175000000 \n",
    };
    for (const char* tag : tags) {
        for (const char* event : events) {
            SCOPED_TRACE(std::string(tag) + "|" + event);
            ASSERT_EQ(std::strlen(tag), 11u);
            std::string times;
            const std::string line = logged(tag, event, &times);
            // The fixed part is 11 for the tag, a blank, a bracket, 24 for the time, a bracket and
            // a blank, together 39; the 1 is the line end. An event that ends in its own newline
            // still gets this one, so nothing is trimmed.
            ASSERT_EQ(line.size(), 39 + std::strlen(event) + 1);
            EXPECT_EQ(line.substr(0, 11), tag);                 // columns 1-11
            EXPECT_EQ(line[11], ' ');                           // column 12
            EXPECT_EQ(line[12], '[');                           // column 13
            const std::string time_text = line.substr(13, 24);  // columns 14-37
            EXPECT_TRUE(has_ctime_layout(time_text)) << time_text;
            EXPECT_NE(times.find(time_text), std::string::npos) << times;
            EXPECT_EQ(line[37], ']');                             // column 38
            EXPECT_EQ(line[38], ' ');                             // column 39
            EXPECT_EQ(line.substr(39, line.size() - 40), event);  // from column 40
            EXPECT_EQ(line.back(), '\n');
        }
    }
}

TEST_F(ConsoleLog, TheTagsAreElevenCharactersWide) {
    EXPECT_STREQ(tag_info, "[INFO]     ");
    EXPECT_STREQ(tag_warning, "[WARNING]  ");
    EXPECT_STREQ(tag_error, "[ERROR]    ");
}

TEST_F(ConsoleLog, SwitchedOffTheLogWritesAndFlushesNothing) {
    scratch_dir dir;
    const std::string path = dir.path() + "/events.log";
    FILE* stream = std::fopen(path.c_str(), "a");
    ASSERT_NE(stream, nullptr);
    std::fputs("pending ", stream);  // buffered: only a flush puts it in the file

    event_logging_off();
    log_event(stream, tag_error, "not written");
    // An empty file shows that the call did not even flush, since a flush would have brought out
    // "pending ".
    EXPECT_EQ(read_whole(path), "");

    event_logging_on();
    log_event(stream, tag_info, "written");
    const std::string content = read_whole(path);
    // rfind with position 0 tests for a prefix. The held-back text arrives together with the first
    // line written after switching on.
    EXPECT_EQ(content.rfind("pending [INFO]      [", 0), 0u) << content;
    EXPECT_EQ(content.find("not written"), std::string::npos);
    EXPECT_EQ(content.substr(content.size() - 9), " written\n");
    std::fclose(stream);
}

/// Runs in a scratch package directory and puts the working directory back.
class EventLogOpen : public ConsoleLog {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no log is opened outside a
        // scratch directory.
        ASSERT_FALSE(dir_.path().empty());
        cwd_.emplace(dir_.path());
    }
    void TearDown() override {
        // The log stream is a global pointer; closing and clearing it keeps the next test from
        // using a stream into a removed directory.
        if (pevent_fout != nullptr) {
            std::fclose(pevent_fout);
            pevent_fout = nullptr;
        }
        cwd_.reset();
        // Overriding hides the base version, so it has to be called here for the flags and the log
        // switch to be reset.
        ConsoleLog::TearDown();
    }

    scratch_dir dir_;
    std::optional<support::working_directory> cwd_;
};

TEST_F(EventLogOpen, OpensForAppendingAndKeepsEarlierLines) {
    {
        // The inner block closes the stream, so the earlier line is in the file before the log is
        // opened.
        std::ofstream earlier("rarud_OPA.log");
        earlier << "earlier line\n";
    }
    open_event_log();
    ASSERT_NE(pevent_fout, nullptr);
    log_event(pevent_fout, tag_warning, "second");
    const std::string content = read_whole("rarud_OPA.log");
    EXPECT_EQ(content.rfind("earlier line\n[WARNING]   [", 0), 0u) << content;
    EXPECT_EQ(content.substr(content.size() - 8), " second\n");
}

TEST_F(EventLogOpen, CreatesTheLogWhenMissing) {
    open_event_log();
    ASSERT_NE(pevent_fout, nullptr);
    EXPECT_TRUE(fs::is_regular_file("rarud_OPA.log"));
    // Opening alone writes nothing; the first text comes with the first event.
    EXPECT_EQ(read_whole("rarud_OPA.log"), "");
}

TEST_F(EventLogOpen, AnOpenFailureEndsTheProcess) {
    // A directory of that name cannot be opened for writing, even by root.
    fs::create_directory("rarud_OPA.log");
    // The call runs in a child process, so its exit does not end the test program. The 21 is
    // Linux's error number for a directory, and the pattern leaves the source line number open.
    EXPECT_EXIT(
        open_event_log(), ::testing::ExitedWithCode(1),
        "^FWUPG_ERROR: could not open rarud_OPA\\.log \\(21\\), console_log\\.cpp,[0-9]+\n$");
}

}  // namespace
