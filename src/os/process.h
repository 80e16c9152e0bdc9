// vorex -- the one place that starts external programs: commands from an
// argument vector (no shell), read pipes, flashing programs, signal holding.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace process {

/// The signals a hold keeps from ending vorex and from cutting a flashing
/// step short.
inline constexpr int k_held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// Where a child's standard output or standard error goes. Decided in vorex
/// and carried out as file actions of the spawn, never by a shell.
enum class output {
    inherit,       ///< vorex's own descriptor
    discard,       ///< /dev/null
    vorex_stdout,  ///< vorex's standard output, whatever the child's becomes
                   ///< (a shell's "2>&1 > /dev/null"); for standard error only
    into_pipe,     ///< the pipe a command_pipe reads; run_command discards it
};

/// A child started without a shell: the program's path exactly as vorex
/// names it ("./nic_fw/hfi1_eprom", a system path; never looked up in PATH),
/// its argument vector from argv[0] on, passed as it is (blanks and shell
/// metacharacters mean nothing), and where its output goes. Standard input
/// and the environment are vorex's.
struct command {
    std::string program;
    std::vector<std::string> argv;
    output out = output::inherit;
    output err = output::inherit;
};

/// The exit statuses a shell gives for a program it cannot run, which
/// run_command and command_pipe give in the same cases.
inline constexpr int k_status_not_found = 127;       ///< no such file
inline constexpr int k_status_not_executable = 126;  ///< no permission, not a program

/// Starts cmd and waits for its end (what system gave without the shell).
/// Returns the raw wait status of the child; for a program that cannot be
/// found the wait status of an exit with 127, for one that cannot be
/// executed that of an exit with 126, each after one line on standard error
/// (`vorex: ./nic_fw/opatmmtool: not found`, `... Permission denied`); -1
/// when no child can be created. Standard output and error are flushed first.
/// meanwhile, when given, runs in vorex once the child has started and
/// before the wait (work of vorex's own that the child's run hides); not at
/// all when no child started.
int run_command(const command& cmd, void (*meanwhile)() = nullptr);

/// A child whose output (the streams cmd sends into_pipe) is read through a
/// pipe (what popen gave, without the shell). A program that cannot be found
/// or executed gives an open pipe with nothing to read, its line on standard
/// error, and finish() its 127 or 126; is_open() is false only when no child
/// can be created.
class command_pipe {
  public:
    explicit command_pipe(const command& cmd);
    ~command_pipe();
    command_pipe(const command_pipe&) = delete;
    command_pipe& operator=(const command_pipe&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    /// The read end, for read_piece.
    FILE* stream() const { return stream_; }
    /// Closes the pipe and waits for the child's end; returns its raw wait
    /// status as pclose does, -1 when the pipe is not open (also after a
    /// first finish).
    int finish();

  private:
    FILE* stream_ = nullptr;
    pid_t pid_ = -1;     // the child, -1 when none was started
    int unstarted_ = 0;  // the wait status finish() gives when none was started
};

/// Expands a file name pattern ("./nic_fw/libpsm2.so*") as a shell does,
/// with glob(3): the matching names in sorted order, or the pattern itself
/// when nothing matches, so the program it is handed to names it.
std::vector<std::string> expand_pattern(const std::string& pattern);

/// Size of the line buffer of a read pipe: pieces of at most 499 characters.
inline constexpr size_t k_line_buffer_size = 500;

/// Reads a stream in pieces of at most k_line_buffer_size - 1 characters,
/// as fgets does: a piece ends after a line end or when the buffer is full.
/// NUL bytes inside a piece are kept.
bool read_piece(FILE* stream, std::string& piece);

/// How a program that run_program started ended: by an exit, with its
/// status, or by a signal.
struct program_end {
    std::optional<int> exit_status;
    std::optional<int> signal;

    static program_end exited(int status) { return {status, std::nullopt}; }
    static program_end killed_by(int sig) { return {std::nullopt, sig}; }
    bool succeeded() const { return exit_status == 0; }
    bool operator==(const program_end&) const = default;
    /// The status a shell would give: the exit status, or 128 + the signal.
    int shell_status() const { return signal ? 128 + *signal : exit_status.value_or(1); }
};

/// Writes announcement to standard output (after what stdio holds; a failed
/// write is dropped, even where SIGPIPE has its default action), then starts
/// program (a path, no shell) with argv (argv[0] first) as a protected
/// child: in a session of its own, so that no signal for vorex's terminal or
/// process group reaches it, and with SIGINT, SIGTERM, SIGHUP, SIGQUIT and
/// SIGPIPE blocked, so that one sent to it waits unseen (a tool that clears
/// its mask, as a shell script does, can still be ended by one sent to its
/// own process id). No disposition of vorex changes. Waits for that
/// child's end and says how it ended: its exit status, whatever its value
/// (an exit with 130 is an exit, not SIGINT); the signal that ended it; exit
/// status 1 when the program cannot be started (after one line on standard
/// error, as run_command writes it).
program_end run_program(const std::string& announcement, const std::string& program,
                        const std::vector<std::string>& argv);

/// Hands fd (close-on-exec in vorex, and in every other child) on to the
/// children that run_program starts; -1 hands nothing on.
void inherit_in_flashing_children(int fd);

/// The function run_program hands its work to; replaceable so that a fuzz
/// target can record steps instead of running them.
using program_runner = program_end (*)(const std::string& announcement,
                                       const std::string& program,
                                       const std::vector<std::string>& argv);
/// Installs a runner (null restores the real one) and returns the previous one.
program_runner set_program_runner(program_runner runner);

/// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end vorex: a
/// handler only records the first one and, at that first one, writes
/// `notice` (a line prepared by the caller) to standard error. A signal that
/// was ignored when the hold began stays ignored. Every child started
/// meanwhile (a read-back probe too) is protected as run_program's are. One
/// hold at a time.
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

/// Whether a signal_hold lives and has not been released.
bool signals_held();

/// The name of a held signal ("SIGTERM"), or "signal N" for another.
std::string signal_name(int sig);

/// Ends the process by sig with its default action, as if the signal had
/// never been held: the caller sees the signal, a shell 128 + sig.
[[noreturn]] void end_by_signal(int sig);

}  // namespace process
