// The process module: shell status, pieces of pipe output, flashing children,
// the signal hold and the end by a held signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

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
    // A handler of the caller's, and a mask with one signal blocked: the
    // tool must start with that mask (not the all-blocked one of its start)
    // and with the handler back at its default.
    void (*previous_usr1)(int) = signal(SIGUSR1, [](int) {});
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
    signal(SIGUSR1, previous_usr1);
    ASSERT_EQ(status, 0);
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_EQ(status_mask(tool, "SigBlk"), status_mask(own, "SigBlk"));
    EXPECT_NE(status_mask(tool, "SigBlk") & bit(SIGUSR2), 0U);
    EXPECT_EQ(status_mask(tool, "SigIgn"), status_mask(own, "SigIgn") | bit(SIGINT) | bit(SIGTERM) |
                                               bit(SIGHUP) | bit(SIGQUIT) | bit(SIGPIPE));
    EXPECT_EQ(status_mask(tool, "SigCgt"), 0U);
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

TEST(SignalHold, RecordsTheFirstSignalSaysSoOnceAndPutsTheDispositionsBack) {
    void (*before)(int) = disposition(SIGTERM);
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
    EXPECT_EQ(disposition(SIGTERM), before);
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
