// The process module: pieces of pipe output, flashing steps,
// the signal hold and the end by a held signal.
#include "os/process.h"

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

namespace process {
// How gtest shows an end that was not the one expected.
void PrintTo(const program_end& end, std::ostream* out) {
    if (end.signal) {
        *out << "killed by signal " << *end.signal;
    } else {
        *out << "exit status " << (end.exit_status ? std::to_string(*end.exit_status) : "none");
    }
}
}  // namespace process

namespace {

using process::program_end;
constexpr auto exited = program_end::exited;
constexpr auto killed_by = program_end::killed_by;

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

struct program_case {
    const char* name;
    std::string program;
    std::vector<std::string> argv;
    process::program_end end;
    std::string err;
};

TEST(RunProgram, AnnouncesThenReturnsTheToolsExitStatusWithoutAShell) {
    const program_case cases[] = {
        {"success", "/bin/sh", {"sh", "-c", "exit 0"}, exited(0), ""},
        {"exit status", "/bin/sh", {"sh", "-c", "exit 42"}, exited(42), ""},
        // Above 128 an exit is still an exit: only a death by a signal is one.
        {"exit status 130", "/bin/sh", {"sh", "-c", "exit 130"}, exited(130), ""},
        {"exit status 137", "/bin/sh", {"sh", "-c", "exit 137"}, exited(137), ""},
        {"killed by a signal", "/bin/sh", {"sh", "-c", "kill -9 $$"}, killed_by(9), ""},
        // Announced all the same; vorex says why nothing ran.
        {"missing program",
         "./no-such-program-here",
         {"x"},
         exited(1),
         "vorex: ./no-such-program-here: not found\n"},
        {"not a program", "/dev/null", {"x"}, exited(1), "vorex: /dev/null: Permission denied\n"},
        // The arguments are never seen by a shell: this one is a file name.
        {"metacharacters stay one argument",
         "/bin/sh",
         {"sh", "-c", "test \"$1\" = 'a; b $(c)'", "sh", "a; b $(c)"},
         exited(0),
         ""},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const process::program_end end = process::run_program("announce\n", c.program, c.argv);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(out, "announce\n");
        EXPECT_EQ(err, c.err);
    }
}

int recorded_calls = 0;
process::program_end recording_runner(const std::string&, const std::string&,
                                      const std::vector<std::string>&) {
    ++recorded_calls;
    return process::program_end::exited(7);
}

TEST(RunProgram, TheRunnerCanBeReplaced) {
    process::program_runner previous = process::set_program_runner(recording_runner);
    EXPECT_EQ(process::run_program("x\n", "/bin/false", {"false"}).exit_status, 7);
    EXPECT_EQ(recorded_calls, 1);
    process::set_program_runner(previous);
    EXPECT_EQ(process::run_program("", "/bin/sh", {"sh", "-c", "exit 5"}).exit_status, 5);
}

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

TEST(RunProgram, DuringAStepASignalForVorexIsHeldAndNoneSentToTheToolEndsIt) {
    // The tool is cat on vorex's standard input, a pipe this test holds: the
    // step lasts until the test closes it. While it runs, the five signals
    // are sent to the tool and SIGTERM to vorex (it may come while the tool
    // is still starting). The tool must end by its own exit, and SIGTERM
    // must reach vorex's hold.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);  // the tool holds no write end
    const int saved_stdin = dup(0);
    dup2(ends[0], 0);
    close(ends[0]);
    const std::string children_file = "/proc/self/task/" + std::to_string(gettid()) + "/children";
    testing::internal::CaptureStdout();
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
                for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
                    kill(child, sig);
                }
            }
            close(ends[1]);  // the end of the tool's input, and of the step
        });
        status = process::run_program("Command Executed: cat\n", "/bin/cat", {"cat"}).shell_status();
        sender.join();
        held = hold.release();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    dup2(saved_stdin, 0);
    close(saved_stdin);

    ASSERT_GT(child, 0) << "the child never showed in " << children_file;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(held, SIGTERM);
    EXPECT_EQ(err, "vorex: SIGTERM came\n");
    EXPECT_EQ(out, "Command Executed: cat\n");
}

TEST(RunProgram, TheHandedOnDescriptorReachesTheFlashingToolsOnly) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> check = {"sh", "-c",
                                            "test -e /proc/self/fd/" + std::to_string(fd)};
    process::inherit_in_flashing_children(fd);
    EXPECT_EQ(process::run_program("", "/bin/sh", check).exit_status, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // in vorex it stays close-on-exec
    EXPECT_EQ(process::run_command({"/bin/sh", check}), 1 << 8);
    process::inherit_in_flashing_children(-1);
    EXPECT_EQ(process::run_program("", "/bin/sh", check).exit_status, 1);
    close(fd);
}

TEST(RunProgram, AnAnnouncementIntoAPipeWithoutReaderDoesNotStopTheTool) {
    // The test binary keeps SIGPIPE's default: the announcement's write must
    // not end it, and the tool starts with SIGPIPE blocked.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    void (*previous)(int) = signal(SIGPIPE, SIG_DFL);
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    dup2(ends[1], 1);
    close(ends[1]);
    const std::optional<int> status =
        process::run_program("Command Executed: x\n", "/bin/sh",
                             {"sh", "-c", "echo into-the-pipe; exit 4"})
            .exit_status;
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
