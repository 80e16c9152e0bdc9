// vorex -- the server's lock file: created safely, locked with flock(2),
// never waited for.
#include "os/run_lock.h"

#include <fcntl.h>
#include <pwd.h>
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

constexpr mode_t k_lock_file_mode = 0600;
constexpr mode_t k_lock_dir_mode = 0755;
/// Tries to open the file when it vanishes between the two opens.
constexpr int k_open_attempts = 3;

int g_lock_fd = -1;               // the locked descriptor of this process
kind g_lock_kind = kind::shared;  // what g_lock_fd holds
/// Why this run may not have the lock, until a mode says so (acquire).
std::optional<std::string> g_refusal;

/// "uid 0 (root)", or "uid 1234" for a user this machine does not name.
std::string user_text(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    std::string text = fmt_text("uid %lu", static_cast<unsigned long>(uid));
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        text += fmt_text(" (%s)", found->pw_name);
    }
    return text;
}

std::string owner_and_mode(const struct stat& info) {
    return fmt_text("belongs to %s and has mode %04o", user_text(info.st_uid).c_str(),
                    static_cast<unsigned>(info.st_mode & 07777));
}

/// Opens the lock directory, never through a symbolic link, and checks that
/// only the user this run is (root on a server) can add, remove or rename a
/// lock file in it. Returns the descriptor, or -1 with the reason in why.
int open_lock_directory(const std::string& dir, std::string& why) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        const bool is_link = lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        why = is_link ? "its directory " + dir + " is a symbolic link" : std::strerror(error);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        why = std::strerror(errno);
    } else if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Another user could swap the file under a run that holds it.
        why = "its directory " + dir + " " + owner_and_mode(info) + "; it must belong to " +
              user_text(geteuid()) + " and be writable by no one else";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

/// Checks the opened lock file: a regular file of this run's user, made
/// 0600 before it is locked, so that no other user can open it (flock takes
/// a shared lock through a read-only descriptor). Empty when it is fit.
std::string unfit_lock_file(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (info.st_uid != geteuid()) {
        return "it " + owner_and_mode(info) + "; it must belong to " + user_text(geteuid());
    }
    if ((info.st_mode & 07777) != k_lock_file_mode && fchmod(fd, k_lock_file_mode) != 0) {
        return fmt_text("its mode %04o cannot be made %04o: %s",
                        static_cast<unsigned>(info.st_mode & 07777),
                        static_cast<unsigned>(k_lock_file_mode), std::strerror(errno));
    }
    return {};
}

/// Opens the lock file name in the lock directory dir_fd, creating it when
/// it is missing; a symbolic link or another kind of file put there is never
/// followed, changed or waited on. Returns the descriptor, or -1 with the
/// reason in why.
int open_lock_file(int dir_fd, const std::string& name, std::string& why) {
    constexpr int k_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < k_open_attempts; ++attempt) {
        int fd = openat(dir_fd, name.c_str(), k_flags | O_CREAT | O_EXCL, k_lock_file_mode);
        if (fd < 0 && errno == EEXIST) {
            fd = openat(dir_fd, name.c_str(), k_flags);
            if (fd < 0 && errno == ENOENT) {
                continue;  // removed in between: create it again
            }
        }
        if (fd < 0) {
            why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
            return -1;
        }
        // A new file too: whatever the umask took away.
        why = unfit_lock_file(fd);
        if (!why.empty()) {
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
    const std::string dir = system_paths::lock_dir();
    // An error shows when the directory is opened.
    file_io::make_directories(dir, k_lock_dir_mode);
    std::string why;
    const int dir_fd = open_lock_directory(dir, why);
    const int fd = dir_fd < 0 ? -1 : open_lock_file(dir_fd, path.substr(path.rfind('/') + 1), why);
    if (dir_fd >= 0) {
        close(dir_fd);
    }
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
