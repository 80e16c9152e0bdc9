// The process module: shell status, pieces of pipe output, flashing children,
// the signal hold and the end by a held signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "process.h"

namespace {

TEST(ShellStatus, ReportsTheWaitStatusOfTheShell) {
    EXPECT_EQ(process::shell_status("exit 0"), 0);
    EXPECT_EQ((process::shell_status("exit 3") >> 8) & 0xff, 3);
    EXPECT_EQ((process::shell_status("./no-such-program-here 2>/dev/null") >> 8) & 0xff, 127);
}

TEST(ReadPiece, CutsLinesIntoPiecesOfAtMost499Characters) {
    std::string input = std::string(1000, 'a') + "\nshort\nlast";
    input.push_back('\0');
    input += "after-nul";
    FILE* stream = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(stream, nullptr);
    std::string piece;
    std::vector<std::string> pieces;
    while (process::read_piece(stream, piece)) {
        pieces.push_back(piece);
    }
    std::fclose(stream);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], std::string(499, 'a'));
    EXPECT_EQ(pieces[1], std::string(499, 'a'));
    EXPECT_EQ(pieces[2], "aa\n");
    EXPECT_EQ(pieces[3], "short\n");
    EXPECT_EQ(pieces[4], std::string("last\0after-nul", 14));
}

TEST(ReadPipe, ReadsTheCommandsOutput) {
    process::read_pipe pipe("printf 'one\\ntwo\\n'");
    ASSERT_TRUE(pipe.is_open());
    std::string piece;
    ASSERT_TRUE(process::read_piece(pipe.stream(), piece));
    EXPECT_EQ(piece, "one\n");
    EXPECT_EQ(pipe.close(), 0);
    EXPECT_FALSE(pipe.is_open());
}

struct program_case {
    const char* name;
    std::string program;
    std::vector<std::string> argv;
    int status;
};

TEST(RunProgram, ReturnsTheChildsExitStatusWithoutAShell) {
    const program_case cases[] = {
        {"success", "/bin/sh", {"sh", "-c", "exit 0"}, 0},
        {"exit status", "/bin/sh", {"sh", "-c", "exit 42"}, 42},
        {"killed by a signal", "/bin/sh", {"sh", "-c", "kill -9 $$"}, 128 + 9},
        {"missing program", "./no-such-program-here", {"x"}, 1},
        // The arguments are never seen by a shell: this one is a file name.
        {"metacharacters stay one argument", "/bin/sh", {"sh", "-c", "test \"$1\" = 'a; b $(c)'", "sh", "a; b $(c)"}, 0},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        int status = process::run_program("announce\n", c.program, c.argv);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, "announce\n");
    }
}

int recorded_calls = 0;
int recording_runner(const std::string&, const std::string&, const std::vector<std::string>&) {
    ++recorded_calls;
    return 7;
}

TEST(RunProgram, TheRunnerCanBeReplaced) {
    process::program_runner previous = process::set_program_runner(recording_runner);
    EXPECT_EQ(process::run_program("x\n", "/bin/false", {"false"}), 7);
    EXPECT_EQ(recorded_calls, 1);
    process::set_program_runner(previous);
    EXPECT_EQ(process::run_program("", "/bin/sh", {"sh", "-c", "exit 5"}), 5);
}

TEST(RunProgram, TheToolRunsWithTheTerminatingSignalsIgnored) {
    // The shell signals itself: it would die of any of them by default.
    testing::internal::CaptureStdout();
    const int status = process::run_program(
        "", "/bin/sh",
        {"sh", "-c", "kill -INT $$; kill -TERM $$; kill -HUP $$; kill -QUIT $$; exit 0"});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
}

/// The hexadecimal mask of field ("SigBlk", "SigIgn") in a /proc status text.
unsigned long long status_mask(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << field << " in " << status;
        return 0;
    }
    return std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
}

TEST(RunProgram, TheToolGetsTheCallersMaskAndOnlyTheFiveSignalsIgnored) {
    // A mask with one signal blocked: the tool must start with that mask,
    // not the all-blocked one of its start.
    sigset_t usr2;
    sigset_t previous_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &previous_mask);

    std::ifstream own_file("/proc/self/status");
    const std::string own((std::istreambuf_iterator<char>(own_file)),
                          std::istreambuf_iterator<char>());
    testing::internal::CaptureStdout();
    const int status = process::run_program("", "/bin/cat", {"cat", "/proc/self/status"});
    const std::string tool = testing::internal::GetCapturedStdout();

    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    ASSERT_EQ(status, 0);
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_EQ(status_mask(tool, "SigBlk"), status_mask(own, "SigBlk"));
    EXPECT_NE(status_mask(tool, "SigBlk") & bit(SIGUSR2), 0U);
    EXPECT_EQ(status_mask(tool, "SigIgn"), status_mask(own, "SigIgn") | bit(SIGINT) | bit(SIGTERM) |
                                               bit(SIGHUP) | bit(SIGQUIT) | bit(SIGPIPE));
}

volatile sig_atomic_t g_handler_ran = 0;

/// The pid of this process's one child, once it exists; 0 after the timeout.
pid_t wait_for_the_child(const std::string& children_file) {
    for (int tries = 0; tries < 3000; ++tries) {
        std::ifstream children(children_file);
        pid_t child = 0;
        if (children >> child && child > 0) {
            return child;
        }
        usleep(10 * 1000);
    }
    return 0;
}

TEST(RunProgram, ASignalWhileTheChildStartsIsKeptForVorexAndNoHandlerRunsInTheChild) {
    // The child's announcement goes into a full pipe, so the child stays in
    // its start, in vorex's memory, until the pipe is read. Meanwhile vorex
    // is sent SIGTERM (held for it) and the child SIGUSR1, for which vorex
    // has a handler: the child must die of SIGUSR1 at its default action
    // without running vorex's handler, and SIGTERM must reach vorex's hold.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    dup2(ends[1], 1);
    close(ends[1]);

    g_handler_ran = 0;
    void (*previous_usr1)(int) = signal(SIGUSR1, [](int) { g_handler_ran = 1; });
    const std::string children_file =
        "/proc/self/task/" + std::to_string(gettid()) + "/children";
    testing::internal::CaptureStderr();
    int status = -1;
    int held = 0;
    pid_t child = 0;
    {
        process::signal_hold hold(" came\n");
        std::thread sender([&] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);  // none of the signals for this thread
            child = wait_for_the_child(children_file);
            kill(getpid(), SIGTERM);
            if (child > 0) {
                kill(child, SIGUSR1);
            }
            // Unblock the child, so that the test ends even where it fails.
            usleep(200 * 1000);
            char sink[4096];
            while (read(ends[0], sink, sizeof sink) > 0) {
            }
        });
        status = process::run_program("Command Executed: x\n", "/bin/true", {"true"});
        dup2(saved_stdout, 1);  // the reader sees the end of the pipe
        sender.join();
        held = hold.release();
    }
    testing::internal::GetCapturedStderr();
    close(saved_stdout);
    close(ends[0]);
    signal(SIGUSR1, previous_usr1);

    ASSERT_GT(child, 0) << "the child never showed in " << children_file;
    EXPECT_EQ(status, 128 + SIGUSR1);
    EXPECT_EQ(g_handler_ran, 0);
    EXPECT_EQ(held, SIGTERM);
}

TEST(RunProgram, AnAnnouncementIntoAPipeWithoutReaderDoesNotStopTheTool) {
    // The test binary keeps SIGPIPE's default: the child ignores it itself.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    void (*previous)(int) = signal(SIGPIPE, SIG_DFL);
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    dup2(ends[1], 1);
    close(ends[1]);
    const int status = process::run_program("Command Executed: x\n", "/bin/sh",
                                            {"sh", "-c", "echo into-the-pipe; exit 4"});
    dup2(saved_stdout, 1);
    close(saved_stdout);
    signal(SIGPIPE, previous);
    EXPECT_EQ(status, 4);
}

/// The disposition of sig now.
void (*disposition(int sig))(int) {
    struct sigaction current;
    std::memset(&current, 0, sizeof current);
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

/// A disposition of the test's own, which a hold cannot have left behind.
void own_handler(int) {}

TEST(SignalHold, RecordsTheFirstSignalSaysSoOnceAndPutsTheDispositionsBack) {
    const int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    void (*previous[4])(int);
    for (size_t i = 0; i < 4; ++i) {
        previous[i] = signal(held_signals[i], own_handler);
    }
    testing::internal::CaptureStderr();
    int held = 0;
    {
        process::signal_hold hold(" came: tail\n");
        raise(SIGTERM);
        raise(SIGINT);
        raise(SIGHUP);
        held = hold.release();
        EXPECT_EQ(hold.release(), held);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(held, SIGTERM);
    EXPECT_EQ(err, "vorex: SIGTERM came: tail\n");
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(held_signals[i]);
        EXPECT_EQ(disposition(held_signals[i]), own_handler);
        signal(held_signals[i], previous[i]);
    }
    EXPECT_EQ(process::signal_name(SIGQUIT), "SIGQUIT");
    EXPECT_EQ(process::signal_name(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

TEST(SignalHold, ASignalIgnoredBeforeTheHoldStaysIgnoredAndStopsNothing) {
    void (*previous)(int) = signal(SIGHUP, SIG_IGN);  // as under nohup
    testing::internal::CaptureStderr();
    int held = -1;
    {
        process::signal_hold hold(" tail\n");
        raise(SIGHUP);
        held = hold.release();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(held, 0);
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    signal(SIGHUP, previous);
}

TEST(EndBySignal, EndsTheProcessByTheSignalItself) {
    EXPECT_EXIT(process::end_by_signal(SIGTERM), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            process::signal_hold hold(" tail\n");
            raise(SIGINT);
            process::end_by_signal(hold.release());
        },
        testing::KilledBySignal(SIGINT), "vorex: SIGINT tail");
}

}  // namespace
