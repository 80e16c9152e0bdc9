// The process module's children without a shell: statuses, a shell's 127
// and 126 and their lines, redirections, read pipes, literal arguments,
// pattern expansion, and the signal state of vorex and of its children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/process.h"

namespace {

namespace fs = std::filesystem;
using process::output;

constexpr int exited(int code) {
    return code << 8;
}

/// A private directory for the programs a test writes, removed at its end.
class Spawn : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(VOREX_TEST_WORKDIR);
        std::string pattern = std::string(VOREX_TEST_WORKDIR) + "/spawn.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    /// Writes a file of that mode; returns its path.
    std::string write_file(const std::string& name, const std::string& text, fs::perms mode) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path;
    }
    std::string write_script(const std::string& name, const std::string& body) {
        return write_file(name, "#!/bin/sh\n" + body, fs::perms::owner_all);
    }

    std::string dir_;
};

/// Everything the pipe gives, read as the probes read it.
std::string read_all(process::command_pipe& pipe) {
    std::string all;
    std::string piece;
    while (process::read_piece(pipe.stream(), piece)) {
        all += piece;
    }
    return all;
}

TEST_F(Spawn, RunCommandGivesTheWaitStatusAndAShellsStatusForAProgramItCannotRun) {
    const std::string plain = write_file("plain", "exit 0\n", fs::perms::owner_read);
    const std::string bare = write_file("bare", "exit 0\n", fs::perms::owner_all);
    struct status_case {
        const char* name;
        std::string program;
        std::vector<std::string> argv;
        int status;
        std::string err;
    };
    const status_case cases[] = {
        {"success", "/bin/true", {"true"}, 0, ""},
        {"exit status", "/bin/sh", {"sh", "-c", "exit 3"}, exited(3), ""},
        {"missing",
         dir_ + "/missing",
         {"missing"},
         exited(127),
         "vorex: " + dir_ + "/missing: not found\n"},
        {"below a file", plain + "/x", {"x"}, exited(127), "vorex: " + plain + "/x: not found\n"},
        {"not executable",
         plain,
         {"plain"},
         exited(126),
         "vorex: " + plain + ": Permission denied\n"},
        {"a directory", dir_, {"d"}, exited(126), "vorex: " + dir_ + ": Permission denied\n"},
        // A shell would read this one as a script of its own; vorex starts
        // programs only.
        {"no interpreter line",
         bare,
         {"bare"},
         exited(126),
         "vorex: " + bare + ": Exec format error\n"},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const int status = process::run_command({c.program, c.argv});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(status, c.status);
    }
    const int killed = process::run_command({"/bin/sh", {"sh", "-c", "kill -9 $$"}});
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == 9) << killed;
}

/// The file that meanwhile_work makes; set by the test that uses it.
std::string g_meanwhile_file;
int g_meanwhile_calls = 0;
void meanwhile_work() {
    ++g_meanwhile_calls;
    std::ofstream(g_meanwhile_file) << "made by vorex\n";
}

TEST_F(Spawn, WorkGivenToRunCommandRunsWhileTheChildRuns) {
    // The child ends well only if the file appears while it waits (at most
    // about 5 s): the work ran after the start and before the wait.
    g_meanwhile_file = dir_ + "/made";
    g_meanwhile_calls = 0;
    const std::string waiter = write_script(
        "waiter", "i=0\nwhile [ ! -e \"$1\" ]; do\n    i=$((i + 1)); [ $i -gt 500 ] && exit 1\n"
                  "    sleep 0.01\ndone\nexit 0\n");
    EXPECT_EQ(process::run_command({waiter, {"waiter", g_meanwhile_file}}, meanwhile_work), 0);
    EXPECT_EQ(g_meanwhile_calls, 1);

    // No child, no work: the caller's later steps do without it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(process::run_command({dir_ + "/missing", {"missing"}}, meanwhile_work), exited(127));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_meanwhile_calls, 1);
}

TEST_F(Spawn, OutputGoesWhereTheCommandSays) {
    const std::string talk = write_script("talk", "echo out\necho err >&2\n");
    struct redirect_case {
        const char* name;
        output out;
        output err;
        bool piped;
        const char* pipe_text;
        const char* out_text;
        const char* err_text;
    };
    const redirect_case cases[] = {
        {"inherited", output::inherit, output::inherit, false, "", "out\n", "err\n"},
        // The start-up commands' "2>&1 > /dev/null".
        {"errors to vorex's output, output dropped", output::discard, output::vorex_stdout, false,
         "", "err\n", ""},
        {"both dropped", output::discard, output::discard, false, "", "", ""},
        {"a pipe nobody reads is dropped", output::into_pipe, output::inherit, false, "", "",
         "err\n"},
        // The version probe: its errors reach the console.
        {"output into the pipe", output::into_pipe, output::inherit, true, "out\n", "", "err\n"},
        // The card-type probe's "2>&1".
        {"both into the pipe", output::into_pipe, output::into_pipe, true, "out\nerr\n", "", ""},
    };
    for (const redirect_case& c : cases) {
        SCOPED_TRACE(c.name);
        const process::command cmd{talk, {"talk"}, c.out, c.err};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string piped;
        int status = -1;
        if (c.piped) {
            process::command_pipe pipe(cmd);
            EXPECT_TRUE(pipe.is_open());
            piped = read_all(pipe);
            status = pipe.finish();
        } else {
            status = process::run_command(cmd);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(piped, c.pipe_text);
        EXPECT_EQ(out, c.out_text);
        EXPECT_EQ(err, c.err_text);
    }
}

TEST_F(Spawn, APipeToAProgramThatCannotRunIsOpenEmptyAndClosesWithTheShellsStatus) {
    const std::string plain = write_file("plain", "exit 0\n", fs::perms::owner_read);
    const struct {
        std::string program;
        int status;
        std::string err;
    } cases[] = {
        {dir_ + "/hfi1_eprom", exited(127), "vorex: " + dir_ + "/hfi1_eprom: not found\n"},
        {plain, exited(126), "vorex: " + plain + ": Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        testing::internal::CaptureStderr();
        process::command_pipe pipe({c.program, {"x", "-V"}, output::into_pipe, output::into_pipe});
        ASSERT_TRUE(pipe.is_open());
        EXPECT_EQ(read_all(pipe), "");
        EXPECT_EQ(pipe.finish(), c.status);
        EXPECT_EQ(pipe.finish(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

TEST_F(Spawn, PathsAndArgumentsPassThroughLiterally) {
    // Nothing here is special: no shell reads it.
    const std::string odd_dir = dir_ + "/a b; $(touch pwned) *'\"&|";
    fs::create_directory(odd_dir);
    const std::string tool = odd_dir + "/tool `x` <y>";
    std::ofstream(tool) << "#!/bin/sh\nprintf '[%s]\\n' \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    const std::vector<std::string> args = {
        "two words", "$(touch pwned)", "*", "a;b|c&d>e", "'\"\\", "", "~", odd_dir + "/*.bin"};
    std::vector<std::string> argv = {"tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::command_pipe pipe({tool, argv, output::into_pipe});
    ASSERT_TRUE(pipe.is_open());
    std::string expected;
    for (const std::string& arg : args) {
        expected += "[" + arg + "]\n";
    }
    EXPECT_EQ(read_all(pipe), expected);
    EXPECT_EQ(pipe.finish(), 0);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(odd_dir + "/pwned"));
}

TEST_F(Spawn, APatternExpandsAsAShellExpandsIt) {
    const std::string lib_dir = dir_ + "/nic fw";
    fs::create_directory(lib_dir);
    for (const char* name : {"libpsm2.so.2.2", "libpsm2.so", "libpsm2.so.2", "libother.so"}) {
        std::ofstream(lib_dir + "/" + name) << "x";
    }
    EXPECT_EQ(process::expand_pattern(lib_dir + "/libpsm2.so*"),
              (std::vector<std::string>{lib_dir + "/libpsm2.so", lib_dir + "/libpsm2.so.2",
                                        lib_dir + "/libpsm2.so.2.2"}));
    // No match: the pattern stays as it is, and the tool handed it names it.
    EXPECT_EQ(process::expand_pattern(lib_dir + "/libnone.so*"),
              std::vector<std::string>{lib_dir + "/libnone.so*"});
    EXPECT_EQ(process::expand_pattern("./no-such-dir/libpsm2.so*"),
              std::vector<std::string>{"./no-such-dir/libpsm2.so*"});
}

/// vorex's own signal state: its mask and every disposition.
struct signal_state {
    sigset_t mask;
    std::vector<std::pair<void (*)(int), int>> actions;

    static signal_state now() {
        signal_state state;
        sigprocmask(SIG_BLOCK, nullptr, &state.mask);
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            sigaction(sig, nullptr, &action);
            state.actions.emplace_back(action.sa_handler, action.sa_flags);
        }
        return state;
    }
    bool operator==(const signal_state& other) const {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&mask, sig) != sigismember(&other.mask, sig)) {
                return false;
            }
        }
        return actions == other.actions;
    }
};

void own_usr1_handler(int) {}

TEST_F(Spawn, StartingAChildLeavesVorexsMaskAndDispositionsAsTheyWere) {
    void (*previous_usr1)(int) = signal(SIGUSR1, own_usr1_handler);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigset_t previous_mask;
    sigprocmask(SIG_BLOCK, &usr2, &previous_mask);
    const std::string missing = dir_ + "/missing";
    auto start_each = [&] {
        process::run_command({"/bin/true", {"true"}});
        process::run_command({missing, {"missing"}});
        process::command_pipe pipe({"/bin/echo", {"echo", "x"}, output::into_pipe});
        read_all(pipe);
        pipe.finish();
        process::run_program("", "/bin/true", {"true"});
        process::run_program("", missing, {"missing"});
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const signal_state before = signal_state::now();
    start_each();
    const signal_state after = signal_state::now();
    signal_state held_before;
    signal_state held_after;
    {
        process::signal_hold hold(" came\n");
        held_before = signal_state::now();
        start_each();
        held_after = signal_state::now();
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    signal(SIGUSR1, previous_usr1);
    EXPECT_TRUE(before == after);
    EXPECT_TRUE(held_before == held_after);
}

/// What a child sees of itself: its parent, group and session, and its
/// blocked and ignored signals (from /proc/self/stat and status).
struct child_view {
    long pid = 0, parent = 0, group = 0, session = 0;
    unsigned long long blocked = 0, ignored = 0;
};

/// The hexadecimal mask of field ("SigBlk") in a /proc status text.
unsigned long long status_mask(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << field << " in " << status;
        return 0;
    }
    return std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
}

child_view view_of(const std::string& stat_then_status) {
    child_view view;
    if (std::sscanf(stat_then_status.c_str(), "%ld (cat) %*c %ld %ld %ld", &view.pid, &view.parent,
                    &view.group, &view.session) != 4) {
        ADD_FAILURE() << "no stat line in " << stat_then_status;
    }
    view.blocked = status_mask(stat_then_status, "SigBlk");
    view.ignored = status_mask(stat_then_status, "SigIgn");
    return view;
}

child_view view_of_own() {
    std::ifstream status_file("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(status_file)),
                             std::istreambuf_iterator<char>());
    child_view view;
    view.pid = getpid();
    view.group = getpgrp();
    view.session = getsid(0);
    view.blocked = status_mask(status, "SigBlk");
    view.ignored = status_mask(status, "SigIgn");
    return view;
}

unsigned long long bit(int sig) {
    return 1ULL << (sig - 1);
}

/// The part of a mask that holds the standard signals. Beyond them glibc
/// gives every child it starts its two internal signals as ignored.
unsigned long long standard(unsigned long long mask) {
    return mask & ((1ULL << 31) - 1);
}

TEST_F(Spawn, ChildrenStartAsVorexIsButInAHoldAsFlashingToolsDo) {
    auto child = [] {
        process::command_pipe pipe(
            {"/bin/cat", {"cat", "/proc/self/stat", "/proc/self/status"}, output::into_pipe});
        const child_view view = view_of(read_all(pipe));
        EXPECT_EQ(pipe.finish(), 0);
        return view;
    };
    const child_view own = view_of_own();
    const child_view outside = child();
    child_view inside;
    {
        testing::internal::CaptureStderr();
        process::signal_hold hold(" came\n");
        inside = child();
        hold.release();
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(outside.parent, own.pid);
    EXPECT_EQ(outside.group, own.group);
    EXPECT_EQ(outside.session, own.session);
    EXPECT_EQ(outside.blocked, own.blocked);
    EXPECT_EQ(standard(outside.ignored), standard(own.ignored));

    // A read-back probe during a flashing sequence is not cut short either.
    EXPECT_EQ(inside.parent, own.pid);
    EXPECT_EQ(inside.session, inside.pid);
    EXPECT_EQ(inside.blocked,
              own.blocked | bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGQUIT) | bit(SIGPIPE));
    EXPECT_EQ(standard(inside.ignored), standard(own.ignored));
}

TEST_F(Spawn, AFlashingToolStartsInASessionOfItsOwnWithTheCallersMaskAndTheFiveSignalsBlocked) {
    // Its own session: no Ctrl-C, hang-up or kill of vorex's group reaches it,
    // whatever the tool does with its mask (a shell script clears it). The
    // blocked five: none sent to the tool itself ends a tool that keeps them.
    // Nothing ignored besides what vorex ignores: a disposition made SIG_IGN
    // for the tool to inherit would discard that signal were it pending in vorex.
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigset_t previous_mask;
    sigprocmask(SIG_BLOCK, &usr2, &previous_mask);
    const child_view own = view_of_own();
    testing::internal::CaptureStdout();
    const std::optional<int> status =
        process::run_program("", "/bin/cat", {"cat", "/proc/self/stat", "/proc/self/status"})
            .exit_status;
    const child_view tool = view_of(testing::internal::GetCapturedStdout());
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(tool.parent, own.pid);
    EXPECT_EQ(tool.group, tool.pid);
    EXPECT_EQ(tool.session, tool.pid);
    EXPECT_NE(own.blocked & bit(SIGUSR2), 0U);
    EXPECT_EQ(tool.blocked,
              own.blocked | bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGQUIT) | bit(SIGPIPE));
    EXPECT_EQ(standard(tool.ignored), standard(own.ignored));
}

}  // namespace
