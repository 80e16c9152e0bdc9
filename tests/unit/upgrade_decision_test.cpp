// The upgrade decision: the yes/no/quit prompt on standard input, and what
// the step for one adapter shows, logs and records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rarud_OPA.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Ends in a line end, so the " y/n/q" part that the prompt adds appears on a line of its own.
constexpr char k_question[] = "Would you like to flash the firmware?\n";

// The upgrade step keeps its mode, adapters, version list and skip counters in globals. Tests that
// loop over several cases call this between them, because a counter or flag bit left from one case
// would show up in the next one's expectations.
void reset_run_state() {
    g_iFlag = 0;
    g_ninfo.clear();
    g_nNics = 0;
    fw_number.clear();
    ver_buf.clear();
    fw_invalid = 0;
    fw_invalid_count = 0;
    read_discovery = 0;
}

/// Scratch log and scratch standard input for in-process runs of the step.
class UpgradeDecision : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = support::per_test_dir("unit-decision");
        fs::create_directories(dir_);
        // Constructing the scratch log is expected to open the event log, and the next line stops
        // the test if the stream is still null.
        log_.emplace(dir_ / "rarud_OPA.log");
        ASSERT_NE(pevent_fout, nullptr);
        // Taken before feed_stdin reopens the stream, which closes the original descriptor 0. This
        // copy is then the only way back to it.
        saved_stdin_ = dup(0);
        reset_run_state();
    }

    void TearDown() override {
        // The log object goes first, before the directory that holds its file is removed.
        log_.reset();
        // Leave standard input as it was: drop the scratch file's buffer,
        // then put the original descriptor back under the stream.
        if (std::freopen("/dev/null", "r", stdin) != nullptr && saved_stdin_ >= 0) {
            // This works because the reopened stream sits on descriptor 0 again, the lowest one
            // free after the close. dup2 then swaps the file beneath it without the stream
            // noticing.
            dup2(saved_stdin_, 0);
        }
        close(saved_stdin_);
        std::clearerr(stdin);
        reset_run_state();
        // A failed test keeps its log and input file.
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    /// Makes standard input a file holding exactly these bytes.
    void feed_stdin(const std::string& bytes) {
        const fs::path path = dir_ / "stdin";
        // Binary mode and a std::string let NUL bytes through unchanged. The temporary stream is
        // closed at the end of the statement, so all the bytes are in the file before it is opened
        // for reading.
        std::ofstream(path, std::ios::binary) << bytes;
        // Reopening also drops whatever the previous case left unread, so each case begins at its
        // own first byte. A failed ASSERT here leaves only this helper, and the calling test goes
        // on.
        ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    }

    /// The event log so far, every time stamp replaced by "T".
    std::string log_text() const { return support::without_time_stamps(log_->text()); }

    fs::path dir_;
    // Optional so that SetUp and TearDown decide when the log is opened and closed, rather than
    // the fixture's own lifetime.
    std::optional<support::scratch_log> log_;
    // -1 until SetUp has made the copy, which TearDown checks before using it.
    int saved_stdin_ = -1;
};

/// The log entry of one prompt: "%s %s\n" of prompt line and reply, then the writer's line end.
std::string prompt_entry(const char* yorn, const std::string& reply_as_read) {
    // Line ends add up: for the reply "y\n" the entry ends in three of them, one from the reply,
    // one from the format and one from the writer. A reply cut short of its line end leaves two.
    return std::string("[INFO]      [T] ") + k_question + " y/n/q (" + yorn +
           "): " + reply_as_read + "\n\n";
}

// The input is a std::string so that a row can hold NUL bytes. def_ans is mostly the opposite of
// the expected answer, so that falling back to the default would be noticed.
struct reply_case {
    const char* name;
    std::string input;
    int32_t def_ans;
    int32_t expected;
    std::optional<std::string> logged;  ///< the reply as the log shows it; none: no log line
};

TEST_F(UpgradeDecision, PromptReadsOneReplyAndMapsItToAnAnswer) {
    // Only the listed spellings count, compared whole: "yEs" and "yes " mean no even where the
    // default is yes. The default applies to a line holding nothing but its line end. A reply
    // starting with NUL reads as empty text, without that line end, and gives no. "yes" is
    // accepted without a line end, but a lone "y" is not.
    const reply_case cases[] = {
        {"y", "y\n", answer_no, answer_yes, "y\n"},
        {"yes", "yes\n", answer_no, answer_yes, "yes\n"},
        {"Y", "Y\n", answer_no, answer_yes, "Y\n"},
        {"Yes", "Yes\n", answer_no, answer_yes, "Yes\n"},
        {"YES", "YES\n", answer_no, answer_yes, "YES\n"},
        {"yEs is not a yes", "yEs\n", answer_yes, answer_no, "yEs\n"},
        {"q", "q\n", answer_yes, answer_quit, "q\n"},
        {"Q", "Q\n", answer_yes, answer_quit, "Q\n"},
        {"Quit", "Quit\n", answer_yes, answer_quit, "Quit\n"},
        {"QUIT", "QUIT\n", answer_yes, answer_quit, "QUIT\n"},
        {"quit", "quit\n", answer_yes, answer_quit, "quit\n"},
        {"c", "c\n", answer_no, answer_c, "c\n"},
        {"C", "C\n", answer_no, answer_c, "C\n"},
        {"n", "n\n", answer_yes, answer_no, "n\n"},
        {"yes with a blank", "yes \n", answer_yes, answer_no, "yes \n"},
        {"blank before y", " y\n", answer_yes, answer_no, " y\n"},
        {"empty line, default y", "\n", answer_yes, answer_yes, "\n"},
        {"empty line, default n", "\n", answer_no, answer_no, "\n"},
        {"one character, then end of input", "y", answer_no, answer_no, "y"},
        {"last line without line end", "yes", answer_no, answer_yes, "yes"},
        {"NUL first byte", std::string("\0yes\n", 5), answer_yes, answer_no, ""},
        {"NUL inside", std::string("y\0es\n", 5), answer_no, answer_no, "y"},
        {"end of input", "", answer_yes, answer_quit, std::nullopt},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expectations compare the whole log, so it must hold this case's entry alone.
        log_->restart();
        feed_stdin(c.input);
        // The prompt takes the default twice, as the answer to return and as the letter to show,
        // so the two are kept in step here.
        const char* yorn = c.def_ans == answer_yes ? "y" : "n";
        testing::internal::CaptureStdout();
        int32_t answer = nfwu_yesno(k_question, c.def_ans, yorn);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.expected);
        std::string prompt_line = std::string(k_question) + " y/n/q (" + yorn + "):";
        if (c.logged) {
            EXPECT_EQ(out, prompt_line);
            EXPECT_EQ(log_text(), prompt_entry(yorn, *c.logged));
        } else {
            // End of input counts as quit, even with default yes. It is reported on standard
            // output only and leaves no log entry.
            EXPECT_EQ(out, prompt_line + "Unknown input problem!\nQuit...\n");
            EXPECT_EQ(log_text(), "");
        }
    }
}

TEST_F(UpgradeDecision, LongReplyLeavesItsRestForTheNextPrompt) {
    // One read takes at most 499 characters, which fits a buffer of 500 with its closing NUL. The
    // first prompt gets the 499 a's, the second the 100 b's with their line end, and the third
    // "Q\n". One overlong line therefore answers two prompts.
    const std::string head(499, 'a');
    const std::string rest = std::string(100, 'b') + "\n";
    feed_stdin(head + rest + "Q\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(nfwu_yesno(k_question, answer_yes, "y"), answer_no);
    EXPECT_EQ(nfwu_yesno(k_question, answer_yes, "y"), answer_no);
    EXPECT_EQ(nfwu_yesno(k_question, answer_yes, "y"), answer_quit);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log_text(),
              prompt_entry("y", head) + prompt_entry("y", rest) + prompt_entry("y", "Q\n"));
}

TEST_F(UpgradeDecision, SilentAndAssumeYesAnswerWithoutReading) {
    // opt_force is tested only together with silent, because on its own it still asks, as the
    // table of modes further down shows.
    for (int32_t mode : {opt_silent, opt_silent | opt_force, opt_assume_yes}) {
        SCOPED_TRACE(mode);
        g_iFlag = mode;
        feed_stdin("n\n");
        testing::internal::CaptureStdout();
        // Both the default and the waiting input say no, so a yes can only come from the mode.
        EXPECT_EQ(nfwu_yesno(k_question, answer_no, "n"), answer_yes);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(std::getc(stdin), 'n');  // nothing was read
    }
    EXPECT_EQ(log_text(), "");
}

/// An Rarud adapter at index 0 running `running`, offered `offered` in catalogue order.
void one_adapter(const char* running, const std::vector<const char*>& offered) {
    // A new nic_info each time, so no flag, image name or path survives from an earlier case.
    g_ninfo.assign(1, nic_info{});
    g_nNics = 1;
    fw_number.assign(1, 0);
    nic_info& nic = g_ninfo[0];
    // Without this flag select_firmware returns at once, without showing or asking anything.
    nic.flags = nic_fw_known;
    nic.pbus_info = "0000:81:00.0";
    parseversions(running, &nic.uCurROMmaj, &nic.uCurROMmin, &nic.uCurROMrel);
    for (size_t i = 0; i < offered.size(); ++i) {
        // parseversions writes an unsigned number but the adapter stores offered majors as signed,
        // hence the detour through a local.
        uint32_t major = 0;
        parseversions(offered[i], &major, &nic.uFwROMmin[i], &nic.uFwROMrel[i]);
        nic.uFwROMmaj[i] = static_cast<int32_t>(major);
        // The number in the name is the position in the catalogue, so a test can tell from pFwPath
        // which entry was taken.
        nic.pxmlFwImage[i] = "img" + std::to_string(i) + ".bin";
    }
    nic.fw_count = static_cast<int32_t>(offered.size());
}

TEST_F(UpgradeDecision, ShowsVersionsInSortedOrderAndAsksWithDefaultYes) {
    one_adapter("1.9.5", {"2.0.0", "1.10.0", "1.2.0"});
    feed_stdin("\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(select_firmware(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Repository has New firmware version for interface 0000:81:00.0................."
              "Please flash the newer version\n"
              "\nCurrent Firmware Version is 1.9.5 on 0000:81:00.0 \n"
              "Repository has 3 firmware available\n"
              "[1] Image Version  1.10.0\n"
              "[2] Image Version  1.2.0\n"
              "[3] Image Version  2.0.0\n"
              "\n"
              "Would you like to flash the firmware?\n y/n/q (y):");
    EXPECT_EQ(g_ninfo[0].flags, nic_fw_known | nic_to_flash);
    EXPECT_EQ(ver_buf, (std::vector<std::string>{"1.10.0", "1.2.0", "2.0.0"}));
    // Image numbers follow the catalogue and not the printed list: img2.bin belongs to 1.2.0,
    // which is shown second.
    EXPECT_EQ(g_ninfo[0].pFwPath, "img2.bin");
    // The version list goes to standard output only, and the log gets just the prompt and its
    // reply.
    EXPECT_EQ(log_text(), prompt_entry("y", "\n"));
}

TEST_F(UpgradeDecision, NothingNewerWarnsAndAsksWithDefaultNo) {
    struct verdict_case {
        const char* running;
        std::vector<const char*> offered;
    };
    // The rows cover an older offer with larger minor and release numbers, an equal version, which
    // is not newer, and an empty catalogue, for which the "firmware available" line is left out.
    const verdict_case cases[] = {
        {"2.0.0", {"1.99.99"}},
        {"1.2.3", {"1.2.3", "1.2.2"}},
        {"1.0.0", {}},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.running);
        log_->restart();
        one_adapter(c.running, c.offered);
        feed_stdin("\n");
        testing::internal::CaptureStdout();
        select_firmware(0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Repository has New"), std::string::npos);
        EXPECT_EQ(out.find("firmware available") != std::string::npos, !c.offered.empty());
        const std::string tail =
            "Repository doesn't have newer firmware version, Installed firmware version is the "
            "latest one..........Please Quit the updation.\n"
            "Would you like to flash the firmware?\n y/n/q (n):";
        // The sizes are unsigned, so for a shorter output the subtraction below would wrap round
        // and substr would throw.
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        // Declining clears nic_fw_known as well, not just the mark for flashing.
        EXPECT_EQ(g_ninfo[0].flags, 0);
        EXPECT_EQ(
            log_text(),
            "[WARNING]   [T] *** WARNING *** - Installed firmware is the latest firmware\n\n" +
                prompt_entry("n", "\n"));
    }
}

// Compared as text, "1.10.0" comes before "1.9.5". Silent mode without force takes only a newer
// version, so being selected here shows that 10 was compared with 9 as a number.
TEST_F(UpgradeDecision, NewerTestComparesNumbersNotTexts) {
    one_adapter("1.9.5", {"1.10.0"});
    g_iFlag = opt_silent;
    select_firmware(0);
    EXPECT_EQ(g_ninfo[0].flags, nic_fw_known | nic_to_flash);
    EXPECT_EQ(fw_invalid_count, 0);
}

TEST_F(UpgradeDecision, OutcomePerModeWithAndWithoutANewerVersion) {
    struct mode_case {
        const char* name;
        int32_t mode;
        bool newer;
        bool prompted;
        bool selected;
        bool skipped;  ///< fw_invalid set and counted
    };
    // Where the prompt appears, the empty reply takes the default, so "newer" alone decides. -y
    // selects even when nothing is newer, while -s does so only with -f. Plain -s with nothing
    // newer is the one case that is counted as skipped.
    const mode_case cases[] = {
        {"interactive, newer", 0, true, true, true, false},
        {"interactive, nothing newer", 0, false, true, false, false},
        {"-f alone, nothing newer", opt_force, false, true, false, false},
        {"-p, newer", opt_p, true, true, true, false},
        {"-y, newer", opt_assume_yes, true, false, true, false},
        {"-y, nothing newer", opt_assume_yes, false, false, true, false},
        {"-s, newer", opt_silent, true, false, true, false},
        {"-s, nothing newer", opt_silent, false, false, false, true},
        {"-s -f, newer", opt_silent | opt_force, true, false, true, false},
        {"-s -f, nothing newer", opt_silent | opt_force, false, false, true, false},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in each round, since the skip counter is expected to be exactly 0 or 1.
        reset_run_state();
        log_->restart();
        g_iFlag = c.mode;
        one_adapter("1.5.0", {c.newer ? "1.6.0" : "1.4.0"});
        feed_stdin("\n");
        testing::internal::CaptureStdout();
        select_firmware(0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log_text().find("y/n/q") != std::string::npos, c.prompted);
        EXPECT_EQ(out.find("y/n/q") != std::string::npos, c.prompted);
        EXPECT_EQ(g_ninfo[0].flags, c.selected ? nic_fw_known | nic_to_flash : 0);
        EXPECT_EQ(fw_invalid, c.skipped ? 1 : 0);
        EXPECT_EQ(fw_invalid_count, c.skipped ? 1 : 0);
        // Masking out the bits the test set itself leaves only those the step added.
        EXPECT_EQ(g_iFlag & ~c.mode, 0);  // no run-state bit
    }
}

TEST_F(UpgradeDecision, RepliesSetFlagsAndRunStateBits) {
    struct effect_case {
        const char* reply;
        int32_t flags;
        // The whole of g_iFlag after the step, as the reset leaves it at 0.
        int32_t bits;
    };
    // "c" selects this adapter and also turns off later prompts. "q" and end of input cancel the
    // run, whereas "n" declines this adapter only and sets no bit. The offer is newer, so the
    // default is yes and each refusal comes from the reply.
    const effect_case cases[] = {
        {"y\n", nic_fw_known | nic_to_flash, 0},
        {"c\n", nic_fw_known | nic_to_flash, run_no_more_prompts},
        {"q\n", 0, run_cancelled},
        {"n\n", 0, 0},
        {"", 0, run_cancelled},
    };
    for (const effect_case& c : cases) {
        SCOPED_TRACE(c.reply);
        reset_run_state();
        one_adapter("1.0.0", {"1.1.0"});
        feed_stdin(c.reply);
        testing::internal::CaptureStdout();
        EXPECT_EQ(select_firmware(0), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_ninfo[0].flags, c.flags);
        EXPECT_EQ(g_iFlag, c.bits);
    }
}

TEST_F(UpgradeDecision, AdapterWithoutKnownFirmwareIsLeftAlone) {
    one_adapter("1.0.0", {"1.1.0"});
    // The mark for flashing is set without nic_fw_known, to show that the step does not even clear
    // it. The "y" waiting on standard input would reveal a prompt that should not happen.
    g_ninfo[0].flags = nic_to_flash;
    feed_stdin("y\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(select_firmware(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_ninfo[0].flags, nic_to_flash);
    EXPECT_FALSE(g_ninfo[0].pFwPath);
    EXPECT_TRUE(ver_buf.empty());
    EXPECT_EQ(log_text(), "");
}

TEST_F(UpgradeDecision, UnusableImageNamesAreWarnedAboutAndStayChoosable) {
    one_adapter("1.0.0", {"1.1.0", "1.2.0", "1.3.0", "1.4.0"});
    g_ninfo[0].pxmlFwImage[1] = "fw_n/a.bin";
    g_ninfo[0].pxmlFwImage[3].reset();  // no image name at all
    // Answers the question without reading, so this test feeds no standard input.
    g_iFlag = opt_assume_yes;
    testing::internal::CaptureStdout();
    select_firmware(0);
    testing::internal::GetCapturedStdout();
    const std::string warning =
        "[WARNING]   [T] Failed to get firmware image filename from nic_fw/NICFWData.xml\n\n";
    // One warning each for entries 1 and 3. Both versions still count in the list of four, and the
    // path below is that of entry 2, the last one with a usable name.
    EXPECT_EQ(log_text(), warning + warning);
    EXPECT_EQ(g_ninfo[0].pFwPath, "img2.bin");
    EXPECT_EQ(ver_buf.size(), 4u);
    EXPECT_EQ(g_ninfo[0].flags, nic_fw_known | nic_to_flash);
}

}  // namespace
