// The simulated-server kit's runner: starts the binary in its own process
// group with a clean environment, the package directory as working directory
// and files for its standard streams, and kills it after a timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

#include "simserver/simserver.h"

namespace simserver {
namespace {

namespace fs = std::filesystem;

// Variables handed through from the test's environment when set: the
// sanitizers of an instrumented binary read their options from them.
constexpr const char* k_passed_through[] = {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

bool write_whole_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

// Puts fd on target for the child, without close-on-exec.
bool move_fd(int fd, int target) {
    if (fd == target) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

void child_fail(const char* what) {
    // Only async-signal-safe calls between fork and exec.
    const char prefix[] = "simserver: cannot ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, std::strlen(what));
    const char* reason = std::strerror(errno);
    (void)!write(2, ": ", 2);
    (void)!write(2, reason, std::strlen(reason));
    (void)!write(2, "\n", 1);
    _exit(127);
}

std::uintmax_t size_or_zero(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Waits for the child to end, without reaping it; kills its process group
// at the deadline. Returns false when it was killed for the timeout.
bool wait_for_end(pid_t pid, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    auto pause = std::chrono::microseconds(100);
    while (true) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) {
            return true;
        }
        if (rc != 0 && errno != EINTR) {
            return true;  // nothing left to wait for; waitpid reports it
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace

background_run server::start_binary(const std::string& sysroot_value,
                                    const std::vector<std::string>& args, const run_input& input,
                                    const std::string& stream_stem) const {
    background_run run;
    if (base_.empty()) {
        ADD_FAILURE() << "simserver: the server was not created";
        return run;
    }
    const std::string in_path = base_ + "/" + stream_stem + ".stdin";
    run.out_path_ = base_ + "/" + stream_stem + ".stdout";
    run.err_path_ = base_ + "/" + stream_stem + ".stderr";
    run.log_path_ = package_ + "/rarud_OPA.log";
    run.journal_path_ = base_ + "/journal";

    // Everything the child needs is built before fork: it only calls
    // async-signal-safe functions afterwards.
    std::vector<std::string> argv_texts = {"vorex"};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                          "VOREX_SYSROOT=" + sysroot_value,
                                          "DBUS_SYSTEM_BUS_ADDRESS=" + no_system_bus()};
    for (const char* name : k_passed_through) {
        if (const char* value = std::getenv(name)) {
            env_texts.push_back(std::string(name) + "=" + value);
        }
    }
    for (const std::string& entry : input.environment) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env_texts, [&](const std::string& text) { return text.rfind(name, 0) == 0; });
        env_texts.push_back(entry);
    }
    std::vector<char*> argv;
    for (std::string& text : argv_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    int in_fd = -1;
    if (!input.closed) {
        if (!write_whole_file(in_path, input.text)) {
            ADD_FAILURE() << "simserver: cannot write " << in_path;
            return run;
        }
        in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    int out_fd = open(run.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(run.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A pipe whose reader is gone: its reading end is closed at once, so
    // the binary's first write already fails.
    for (auto [gone, fd] : {std::pair{input.stdout_reader_gone, &out_fd},
                            std::pair{input.stderr_reader_gone, &err_fd}}) {
        int ends[2];
        if (gone && *fd >= 0 && pipe2(ends, O_CLOEXEC) == 0) {
            close(ends[0]);
            close(*fd);
            *fd = ends[1];
        }
    }
    if ((!input.closed && in_fd < 0) || out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "simserver: cannot open the stream files in " << base_ << ": "
                      << std::strerror(errno);
        for (int fd : {in_fd, out_fd, err_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return run;
    }
    run.journal_before_ = size_or_zero(run.journal_path_);
    const char* binary = binary_.c_str();
    const char* workdir = package_.c_str();

    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // The test binary may hold signals blocked or ignored; the program
        // starts as it would from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            ::signal(sig, SIG_DFL);
        }
        if (!move_fd(out_fd, 1) || !move_fd(err_fd, 2)) {
            _exit(127);
        }
        if (in_fd >= 0) {
            if (!move_fd(in_fd, 0)) {
                child_fail("set up standard input");
            }
        } else {
            close(0);
        }
        close_range(3, ~0U, 0);
        if (chdir(workdir) != 0) {
            child_fail("enter the package directory");
        }
        execve(binary, argv.data(), envp.data());
        child_fail("start the binary");
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (pid < 0) {
        ADD_FAILURE() << "simserver: fork: " << std::strerror(errno);
        return run;
    }
    setpgid(pid, pid);  // also here, so that a kill never races the child's own call
    run.pid_ = pid;
    return run;
}

run_result server::run_binary(const std::string& sysroot_value,
                              const std::vector<std::string>& args, const run_input& input,
                              int timeout_seconds) const {
    background_run run = start_binary(sysroot_value, args, input, "run");
    if (!run.started()) {
        return {};
    }
    return run.wait(timeout_seconds);
}

background_run server::start(const std::vector<std::string>& args, const run_input& input) const {
    static std::atomic<unsigned> g_background_runs{0};
    return start_binary(root_, args, input, "bg" + std::to_string(++g_background_runs));
}

background_run::~background_run() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

background_run::background_run(background_run&& other) noexcept {
    *this = std::move(other);
}

background_run& background_run::operator=(background_run&& other) noexcept {
    if (this != &other) {
        std::swap(pid_, other.pid_);
        out_path_ = std::move(other.out_path_);
        err_path_ = std::move(other.err_path_);
        log_path_ = std::move(other.log_path_);
        journal_path_ = std::move(other.journal_path_);
        journal_before_ = other.journal_before_;
    }
    return *this;
}

void background_run::signal(int sig) const {
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

void background_run::signal_group(int sig) const {
    if (pid_ > 0) {
        kill(-pid_, sig);
    }
}

run_result background_run::wait(int timeout_seconds) {
    run_result result;
    if (pid_ <= 0) {
        ADD_FAILURE() << "simserver: no background run to wait for";
        return result;
    }
    const pid_t pid = pid_;
    pid_ = 0;
    const bool ended = wait_for_end(pid, timeout_seconds);
    // The child is a zombie now, so its process group id cannot be reused:
    // end whatever it left running (a tool still in the background).
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        std::cerr << "simserver: killed the run after " << timeout_seconds << " seconds\n";
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    // A log that is a device (/dev/full, say) is not read: it has no end.
    std::error_code error;
    result.log = std::filesystem::is_regular_file(log_path_, error) ? read_file(log_path_) : "";
    const std::string journal_all = read_file(journal_path_);
    if (journal_before_ <= journal_all.size()) {
        result.journal = journal_all.substr(journal_before_);
    }
    return result;
}

bool wait_for_path(const std::string& path, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace simserver
