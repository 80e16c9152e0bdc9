// vorex -- the server's lock file: created safely, locked with flock(2),
// never waited for.
#include "os/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "os/file_io.h"
#include "os/process.h"
#include "os/system_paths.h"
#include "rarud_OPA.h"

namespace run_lock {
namespace {

constexpr mode_t k_lock_file_mode = 0644;
constexpr mode_t k_lock_dir_mode = 0755;
/// Tries to open the file when it vanishes between the two opens.
constexpr int k_open_attempts = 3;

int g_lock_fd = -1;               // the locked descriptor of this process
kind g_lock_kind = kind::shared;  // what g_lock_fd holds
/// Why this run may not have the lock, until a mode says so (acquire).
std::optional<std::string> g_refusal;

/// Opens the lock file, creating it when it is missing. The lock directory
/// may be writable by everyone (it is on many systems): a symbolic link or
/// another kind of file put there is never followed, changed or waited on.
/// Returns the descriptor, or -1 with the reason in why.
int open_lock_file(const std::string& path, std::string& why) {
    constexpr int k_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < k_open_attempts; ++attempt) {
        int fd = open(path.c_str(), k_flags | O_CREAT | O_EXCL, k_lock_file_mode);
        if (fd >= 0) {
            fchmod(fd, k_lock_file_mode);  // whatever the umask took away
        } else if (errno == EEXIST) {
            fd = open(path.c_str(), k_flags);
            if (fd < 0 && errno == ENOENT) {
                continue;  // removed in between: create it again
            }
        }
        if (fd < 0) {
            why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
            return -1;
        }
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            why = "it is not a regular file";
            close(fd);
            return -1;
        }
        return fd;
    }
    why = "it keeps disappearing";
    return -1;
}

/// Reads a whole small file; empty when it cannot be read.
std::string read_small_file(const char* path) {
    std::string content;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return content;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.append(buffer, n);
    }
    std::fclose(file);
    return content;
}

int32_t refuse(const std::string& text) {
    std::fprintf(stderr, "FWUPG_ERROR: %s\n", text.c_str());
    std::fflush(stderr);
    log_event(pevent_fout, tag_error, text + "\n");
    return k_status_busy;
}

}  // namespace

std::optional<long> lock_holder(const std::string& proc_locks, dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:56789 0 EOF"; a waiter's line
    // has "->" after the number and is passed over.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(device), minor(device),
                  static_cast<unsigned long long>(inode));
    std::istringstream lines(proc_locks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        if (kind == "->") {
            continue;
        }
        fields >> mode >> access >> pid >> file;
        if (file != wanted) {
            continue;
        }
        char* end = nullptr;
        const long holder = std::strtol(pid.c_str(), &end, 10);
        if (end != pid.c_str() && *end == '\0' && holder > 0) {
            return holder;
        }
    }
    return std::nullopt;
}

namespace {

/// Takes the lock without a word; the refusal's text when it cannot.
std::optional<std::string> take(kind wanted) {
    const std::string path = system_paths::lock_file();
    // An error shows when the file is opened.
    file_io::make_directories(system_paths::lock_dir(), k_lock_dir_mode);
    std::string why;
    const int fd = open_lock_file(path, why);
    if (fd < 0) {
        return fmt_text("cannot use the lock file %s: %s; nothing was done", path.c_str(),
                        why.c_str());
    }
    const int operation = (wanted == kind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int error = errno;
        std::string text;
        if (error == EWOULDBLOCK) {
            std::string holder;
            struct stat info {};
            if (fstat(fd, &info) == 0) {
                if (auto pid = lock_holder(read_small_file(system_paths::k_proc_locks), info.st_dev,
                                           info.st_ino)) {
                    holder = fmt_text(", taken by process %ld", *pid);
                }
            }
            text = fmt_text(
                "another vorex run is using the adapters (lock file %s%s); nothing was done, "
                "try again when it has ended",
                path.c_str(), holder.c_str());
        } else {
            text = fmt_text("cannot lock %s: %s; nothing was done", path.c_str(),
                            std::strerror(error));
        }
        close(fd);
        return text;
    }
    g_lock_fd = fd;
    g_lock_kind = wanted;
    // A flashing tool keeps the lock while it runs, even when vorex itself
    // is killed: no other run may start on the adapter it writes.
    process::inherit_in_flashing_children(fd);
    return std::nullopt;
}

}  // namespace

int32_t take_quietly(kind wanted) {
    if (g_refusal) {
        return k_status_busy;
    }
    if (g_lock_fd >= 0) {
        if (g_lock_kind == wanted) {
            return 0;
        }
        // Held, but of the other kind: changed without waiting, or given up.
        release_for_testing();
    }
    g_refusal = take(wanted);
    return g_refusal ? k_status_busy : 0;
}

int32_t acquire(kind wanted) {
    if (take_quietly(wanted) == 0) {
        return 0;
    }
    return refuse(*g_refusal);
}

int descriptor() {
    return g_lock_fd;
}

void release_for_testing() {
    g_refusal.reset();
    if (g_lock_fd >= 0) {
        process::inherit_in_flashing_children(-1);
        close(g_lock_fd);
        g_lock_fd = -1;
    }
}

}  // namespace run_lock
