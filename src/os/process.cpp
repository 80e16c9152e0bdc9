// vorex -- children started without a shell (posix_spawn): commands, read
// pipes and flashing programs.
#include "os/process.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file_io.h"
#include "os/system_paths.h"

extern char** environ;

namespace process {
namespace {

/// What a protected child starts with blocked: the held signals, and
/// SIGPIPE, so that a console reader that went away does not end it either
/// (vorex ignores SIGPIPE for the run, and the child inherits that as well).
constexpr int k_protected_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

int g_inherited_fd = -1;  // given to the flashing children, see inherit_in_flashing_children

/// The wait status of a child that ended by exit(code), as system reports it.
constexpr int exit_wait_status(int code) {
    return (code & 0xff) << 8;
}

void flush_stdio() {
    // The child writes to the same descriptors: what vorex has buffered
    // comes first, so that a piped transcript holds every line once, in order.
    std::fflush(stdout);
    std::fflush(stderr);
}

/// Writes text to standard output. SIGPIPE is blocked meanwhile and one the
/// write raised is taken back, so a reader that went away costs the text
/// only, also where SIGPIPE has its default action.
void write_announcement(const std::string& text) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t before;
    sigpending(&before);
    file_io::write_all(1, text.data(), text.size());  // a reader that went away: dropped
    sigset_t after;
    sigpending(&after);
    if (!sigismember(&before, SIGPIPE) && sigismember(&after, SIGPIPE)) {
        const struct timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

enum class start_outcome { started, not_found, not_executable, no_child };

struct start_result {
    start_outcome outcome = start_outcome::no_child;
    int error = 0;  // errno of a start that failed
    pid_t pid = -1;
};

/// How a child starts besides its command.
struct start_options {
    int pipe_write = -1;    // the write end for output::into_pipe; -1: discarded
    bool protect = false;   // run_program's protection; also while signals are held
    int inherited_fd = -1;  // a descriptor handed on; -1 for none
};

/// posix_spawn's file actions and attributes for one start, and the
/// /dev/null descriptor they may refer to; all released with it.
class spawn_plan {
  public:
    spawn_plan() {
        actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
    }
    ~spawn_plan() {
        if (null_fd_ >= 0) {
            close(null_fd_);
        }
        if (attributes_ready_) {
            posix_spawnattr_destroy(&attributes_);
        }
        if (actions_ready_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    spawn_plan(const spawn_plan&) = delete;
    spawn_plan& operator=(const spawn_plan&) = delete;

    /// Plans everything; returns 0 or the errno of what could not be planned.
    int prepare(const command& cmd, const start_options& options) {
        if (!actions_ready_ || !attributes_ready_) {
            return ENOMEM;
        }
        int error = 0;
        // The shell's "2>&1 > /dev/null": standard error first takes what
        // standard output is in vorex, before that changes.
        if (cmd.err == output::vorex_stdout) {
            error = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        }
        if (error == 0) {
            error = redirect(cmd.out, 1, options.pipe_write);
        }
        if (error == 0) {
            error = redirect(cmd.err, 2, options.pipe_write);
        }
        if (error == 0 && options.inherited_fd >= 0) {
            // The same number on both sides: close-on-exec is cleared in the
            // child only (glibc 2.29 and later).
            error = posix_spawn_file_actions_adddup2(&actions_, options.inherited_fd,
                                                     options.inherited_fd);
        }
        if (error == 0 && (options.protect || signals_held())) {
            error = protect();
        }
        return error;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    int redirect(output where, int fd, int pipe_write) {
        if (where == output::into_pipe && pipe_write >= 0) {
            return posix_spawn_file_actions_adddup2(&actions_, pipe_write, fd);
        }
        if (where == output::discard || where == output::into_pipe) {
            // Opened here, not in the child: a failure to open it must not
            // read as the program's "not found".
            if (null_fd_ < 0) {
                null_fd_ = open(system_paths::k_dev_null, O_WRONLY | O_CLOEXEC);
                if (null_fd_ < 0) {
                    return errno;
                }
            }
            return posix_spawn_file_actions_adddup2(&actions_, null_fd_, fd);
        }
        return 0;  // inherit, or vorex_stdout (standard output is its own)
    }

    /// A session of its own keeps every signal for vorex's terminal or
    /// process group away (Ctrl-C, a hang-up, kill of the group); the
    /// blocked signals keep one sent to the tool itself from ending it. No
    /// disposition of vorex is touched: making one SIG_IGN for the child to
    /// inherit would discard that signal were it pending in vorex.
    int protect() {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);  // the caller's own mask
        for (int sig : k_protected_signals) {
            sigaddset(&mask, sig);
        }
        int error = posix_spawnattr_setsigmask(&attributes_, &mask);
        if (error == 0) {
            error =
                posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
        }
        return error;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
    int null_fd_ = -1;
};

/// Starts cmd; the program is not looked up in PATH. Signal handlers are
/// reset in the child before it runs anything of vorex (glibc does so), and
/// vorex blocks every signal while the child starts: a signal for vorex
/// meanwhile stays pending for vorex.
start_result start_child(const command& cmd, const start_options& options) {
    start_result result;
    spawn_plan plan;
    result.error = plan.prepare(cmd, options);
    if (result.error != 0) {
        return result;
    }
    std::vector<char*> args;
    args.reserve(cmd.argv.size() + 1);
    for (const std::string& arg : cmd.argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    result.error = posix_spawn(&pid, cmd.program.c_str(), plan.actions(), plan.attributes(),
                               args.data(), environ);
    switch (result.error) {
        case 0:
            result.outcome = start_outcome::started;
            result.pid = pid;
            break;
        case ENOENT:
        case ENOTDIR:
            result.outcome = start_outcome::not_found;
            break;
        case EAGAIN:
        case ENOMEM:
        case ENOSYS:
            result.outcome = start_outcome::no_child;
            break;
        default:  // EACCES, ENOEXEC, ETXTBSY...: there, but cannot run
            result.outcome = start_outcome::not_executable;
            break;
    }
    return result;
}

/// The one line that says why program did not start, as a shell would.
void report_unstarted(const std::string& program, const start_result& result) {
    const char* reason =
        result.outcome == start_outcome::not_found ? "not found" : std::strerror(result.error);
    std::fprintf(stderr, "vorex: %s: %s\n", program.c_str(), reason);
}

/// The wait status for a command that did not start: a shell's 127 or 126
/// after its line, -1 when there is no child at all (the caller reports).
int unstarted_status(const std::string& program, const start_result& result) {
    if (result.outcome == start_outcome::no_child) {
        return -1;
    }
    report_unstarted(program, result);
    return exit_wait_status(result.outcome == start_outcome::not_found ? k_status_not_found
                                                                       : k_status_not_executable);
}

/// Waits for that child's end; its raw wait status, -1 when the wait fails.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

program_end real_run_program(const std::string& announcement, const std::string& program,
                             const std::vector<std::string>& argv) {
    flush_stdio();
    write_announcement(announcement);
    start_options options;
    options.protect = true;
    options.inherited_fd = g_inherited_fd;
    const start_result started = start_child(command{program, argv}, options);
    if (started.outcome != start_outcome::started) {
        report_unstarted(program, started);
        return program_end::exited(1);
    }
    const int status = wait_for(started.pid);
    if (status >= 0 && WIFSIGNALED(status)) {
        return program_end::killed_by(WTERMSIG(status));
    }
    return program_end::exited(status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

program_runner g_runner = real_run_program;

}  // namespace

int run_command(const command& cmd, void (*meanwhile)()) {
    flush_stdio();
    const start_result started = start_child(cmd, start_options{});
    if (started.outcome != start_outcome::started) {
        return unstarted_status(cmd.program, started);
    }
    if (meanwhile != nullptr) {
        meanwhile();
    }
    return wait_for(started.pid);
}

command_pipe::command_pipe(const command& cmd) {
    flush_stdio();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    FILE* stream = fdopen(ends[0], "r");
    if (stream == nullptr) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    start_options options;
    options.pipe_write = ends[1];
    const start_result started = start_child(cmd, options);
    ::close(ends[1]);  // the child's copy is the only writer: its end is the end of the stream
    if (started.outcome == start_outcome::no_child) {
        std::fclose(stream);
        return;
    }
    stream_ = stream;
    if (started.outcome == start_outcome::started) {
        pid_ = started.pid;
    } else {
        unstarted_ = unstarted_status(cmd.program, started);
    }
}

command_pipe::~command_pipe() {
    finish();
}

int command_pipe::finish() {
    if (stream_ == nullptr) {
        return -1;
    }
    std::fclose(stream_);
    stream_ = nullptr;
    if (pid_ < 0) {
        return unstarted_;
    }
    const int status = wait_for(pid_);
    pid_ = -1;
    return status;
}

std::vector<std::string> expand_pattern(const std::string& pattern) {
    glob_t found;
    std::memset(&found, 0, sizeof found);
    std::vector<std::string> names;
    // GLOB_NOCHECK: no match gives the pattern back, as a shell leaves it.
    if (glob(pattern.c_str(), GLOB_NOCHECK, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            names.emplace_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    if (names.empty()) {
        names.push_back(pattern);
    }
    return names;
}

bool read_piece(FILE* stream, std::string& piece) {
    piece.clear();
    while (piece.size() < k_line_buffer_size - 1) {
        int c = std::getc(stream);
        if (c == EOF) {
            break;
        }
        piece.push_back(static_cast<char>(c));
        if (c == '\n') {
            break;
        }
    }
    return !piece.empty();
}

void inherit_in_flashing_children(int fd) {
    g_inherited_fd = fd;
}

program_end run_program(const std::string& announcement, const std::string& program,
                        const std::vector<std::string>& argv) {
    return g_runner(announcement, program, argv);
}

program_runner set_program_runner(program_runner runner) {
    program_runner previous = g_runner;
    g_runner = runner != nullptr ? runner : real_run_program;
    return previous;
}

}  // namespace process
