// vorex -- shell commands, read pipes and flashing children.
#include "process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace process {
namespace {

/// The signals a terminal, an orchestrator or a lost session sends to end a
/// program; a flashing step must not be cut short by any of them.
constexpr int k_held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr const char* k_held_signal_names[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"};
constexpr size_t k_held_count = sizeof k_held_signals / sizeof k_held_signals[0];
/// Room for the notice of a hold; a longer one is cut (it is console text).
constexpr size_t k_notice_max = 512;

/// The first signal that came during the current hold, 0 for none.
volatile sig_atomic_t g_first_signal = 0;
/// The notice tail of the current hold; written before the handler is
/// installed and only read by it.
char g_notice[k_notice_max];
size_t g_notice_size = 0;
/// Dispositions before the current hold, and which ones it replaced.
struct sigaction g_saved[k_held_count];
bool g_replaced[k_held_count];

/// Writes all of text to fd; a failed write (a closed pipe) is dropped.
/// Async-signal-safe.
void write_all(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
}

const char* held_name(int sig) {
    for (size_t i = 0; i < k_held_count; ++i) {
        if (k_held_signals[i] == sig) {
            return k_held_signal_names[i];
        }
    }
    return "a signal";
}

/// Only records: the decision is taken in ordinary code after the steps.
void record_signal(int sig) {
    if (g_first_signal != 0) {
        return;
    }
    g_first_signal = sig;
    const int saved_errno = errno;
    const char prefix[] = "vorex: ";
    write_all(2, prefix, sizeof prefix - 1);
    const char* name = held_name(sig);
    write_all(2, name, std::strlen(name));
    write_all(2, g_notice, g_notice_size);
    errno = saved_errno;
}

int g_inherited_fd = -1;  // given to the flashing children, see inherit_in_flashing_children

/// What a flashing child needs, all of it prepared before the child exists.
struct child_plan {
    const char* program;
    char* const* argv;
    const char* announcement;
    size_t announcement_size;
    int inherited_fd;
    sigset_t tool_mask;  // the mask the tool starts with: the caller's
};

/// The flashing child. It runs in vorex's memory, on a stack of its own,
/// while vorex waits for its exec (CLONE_VM | CLONE_VFORK), so it only
/// makes system calls: besides its own stack it writes only what vorex
/// itself would write there (errno, the C library's lazily bound entries).
/// All signals are blocked when it starts, so none of vorex's handlers can
/// run here; the five a step must outlive are ignored before the caller's
/// mask comes back, and any other handler goes back to its default, as exec
/// would do anyway. Its signal dispositions and descriptors are its own
/// (no CLONE_SIGHAND, no CLONE_FILES): vorex keeps its handlers, and a
/// signal held for vorex stays pending for vorex.
__attribute__((no_sanitize("address"))) int start_flashing_child(void* argument) {
    const child_plan* plan = static_cast<const child_plan*>(argument);
    if (plan->inherited_fd >= 0) {
        fcntl(plan->inherited_fd, F_SETFD, 0);
    }
    // Ignored dispositions survive exec: the tool stays in the terminal's
    // foreground group (it may use the terminal) but no Ctrl-C, hang-up
    // or termination request meant for vorex ends it, and no console
    // reader that went away kills it (main ignores SIGPIPE for the run;
    // this holds also where main did not run), nor this announcement.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) {
            continue;
        }
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        bool ignored = sig == SIGPIPE;
        for (int held : k_held_signals) {
            ignored = ignored || held == sig;
        }
        if (ignored || handled) {
            action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
            sigaction(sig, &action, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &plan->tool_mask, nullptr);
    write_all(1, plan->announcement, plan->announcement_size);
    execv(plan->program, plan->argv);
    _exit(1);
}

/// The child's stack: far more than its few system calls need.
constexpr size_t k_child_stack_size = 64 * 1024;

int real_run_program(const std::string& announcement, const std::string& program,
                     const std::vector<std::string>& argv) {
    // Flush first: the child inherits the buffers, and a piped transcript
    // must hold every line once, in the order of events.
    std::fflush(stdout);
    std::fflush(stderr);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    child_plan plan;
    plan.program = program.c_str();
    plan.argv = args.data();
    plan.announcement = announcement.data();
    plan.announcement_size = announcement.size();
    plan.inherited_fd = g_inherited_fd;

    // The child shares vorex's memory until its exec, instead of a copy of
    // it as fork makes: no page tables to copy, and no copy-on-write faults
    // in vorex after each step. Every signal is blocked around its start (see
    // start_flashing_child); one that comes stays pending for vorex.
    std::vector<char> stack(k_child_stack_size);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &plan.tool_mask);
    const pid_t pid = clone(start_flashing_child, stack.data() + stack.size(),
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    sigprocmask(SIG_SETMASK, &plan.tool_mask, nullptr);
    if (pid < 0) {
        return 1;
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

program_runner g_runner = real_run_program;

}  // namespace

int shell_status(const std::string& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    return std::system(command.c_str());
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

read_pipe::read_pipe(const std::string& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    stream_ = popen(command.c_str(), "r");
}

read_pipe::~read_pipe() { close(); }

int read_pipe::close() {
    if (stream_ == nullptr) {
        return -1;
    }
    int status = pclose(stream_);
    stream_ = nullptr;
    return status;
}

void inherit_in_flashing_children(int fd) { g_inherited_fd = fd; }

int run_program(const std::string& announcement, const std::string& program,
                const std::vector<std::string>& argv) {
    return g_runner(announcement, program, argv);
}

program_runner set_program_runner(program_runner runner) {
    program_runner previous = g_runner;
    g_runner = runner != nullptr ? runner : real_run_program;
    return previous;
}

signal_hold::signal_hold(const std::string& notice) {
    g_notice_size = std::min(notice.size(), k_notice_max);
    std::memcpy(g_notice, notice.data(), g_notice_size);
    g_first_signal = 0;
    struct sigaction record;
    std::memset(&record, 0, sizeof record);
    record.sa_handler = record_signal;
    sigemptyset(&record.sa_mask);
    for (int sig : k_held_signals) {
        sigaddset(&record.sa_mask, sig);
    }
    record.sa_flags = SA_RESTART;
    for (size_t i = 0; i < k_held_count; ++i) {
        g_replaced[i] = false;
        if (sigaction(k_held_signals[i], nullptr, &g_saved[i]) != 0) {
            continue;
        }
        // Started under nohup, say: what the caller chose to ignore stays
        // ignored and does not stop the run.
        if (g_saved[i].sa_handler == SIG_IGN) {
            continue;
        }
        g_replaced[i] = sigaction(k_held_signals[i], &record, nullptr) == 0;
    }
}

signal_hold::~signal_hold() {
    release();
}

int signal_hold::release() {
    if (!released_) {
        released_ = true;
        for (size_t i = 0; i < k_held_count; ++i) {
            if (g_replaced[i]) {
                sigaction(k_held_signals[i], &g_saved[i], nullptr);
                g_replaced[i] = false;
            }
        }
        held_ = g_first_signal;
        g_first_signal = 0;
    }
    return held_;
}

std::string signal_name(int sig) {
    for (size_t i = 0; i < k_held_count; ++i) {
        if (k_held_signals[i] == sig) {
            return k_held_signal_names[i];
        }
    }
    return "signal " + std::to_string(sig);
}

void end_by_signal(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (sig == SIGQUIT) {
        // Its default action would leave a core file of a healthy process
        // in the package directory.
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
    }
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace process
