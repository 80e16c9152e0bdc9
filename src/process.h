// vorex -- the one place that starts external programs: shell commands,
// read pipes, and the flashing programs started without a shell.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace process {

/// Runs a command through the shell (system) and returns its raw wait status,
/// or -1 when the shell could not be started. Standard output is flushed first.
int shell_status(const std::string& command);

/// Size of the line buffer of a read pipe: pieces of at most 499 characters.
inline constexpr size_t k_line_buffer_size = 500;

/// Reads a stream in pieces of at most k_line_buffer_size - 1 characters,
/// as fgets does: a piece ends after a line end or when the buffer is full.
/// NUL bytes inside a piece are kept.
bool read_piece(FILE* stream, std::string& piece);

/// A shell command whose standard output is read through a pipe (popen).
class read_pipe {
public:
    explicit read_pipe(const std::string& command);
    ~read_pipe();
    read_pipe(const read_pipe&) = delete;
    read_pipe& operator=(const read_pipe&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    FILE* stream() const { return stream_; }
    /// Closes the pipe and waits for the command; returns pclose's status.
    int close();

private:
    FILE* stream_ = nullptr;
};

/// Starts program (a path, no shell) with argv (argv[0] first) in a child
/// process. The child writes announcement to standard output first (a
/// failed write is dropped and the program started all the same), and runs
/// the program with SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE ignored,
/// so that no signal meant for vorex or its terminal, and no console reader
/// that went away, cuts a step short. Waits for that
/// child's end. Returns its exit status; 1 when the child cannot be created
/// or the program cannot be started; 128 + the signal number when a signal
/// ended it.
int run_program(const std::string& announcement, const std::string& program,
                const std::vector<std::string>& argv);

/// Hands fd (close-on-exec everywhere else) on to the children that
/// run_program starts; -1 hands nothing on.
void inherit_in_flashing_children(int fd);

/// The function run_program hands its work to; replaceable so that a fuzz
/// target can record steps instead of running them.
using program_runner = int (*)(const std::string& announcement, const std::string& program,
                               const std::vector<std::string>& argv);
/// Installs a runner (null restores the real one) and returns the previous one.
program_runner set_program_runner(program_runner runner);

/// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end vorex: a
/// handler only records the first one and, at that first one, writes
/// `notice` (a line prepared by the caller) to standard error. A signal that
/// was ignored when the hold began stays ignored. One hold at a time.
class signal_hold {
  public:
    explicit signal_hold(const std::string& notice);
    /// Puts back the dispositions the signals had before.
    ~signal_hold();
    signal_hold(const signal_hold&) = delete;
    signal_hold& operator=(const signal_hold&) = delete;

    /// Puts back the dispositions now and returns the first signal held,
    /// 0 when none came. Later calls return the same.
    int release();

  private:
    bool released_ = false;
    int held_ = 0;
};

/// The name of a held signal ("SIGTERM"), or "signal N" for another.
std::string signal_name(int sig);

/// Ends the process by sig with its default action, as if the signal had
/// never been held: the caller sees the signal, a shell 128 + sig.
[[noreturn]] void end_by_signal(int sig);

}  // namespace process
