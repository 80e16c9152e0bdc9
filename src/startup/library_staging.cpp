// vorex -- the staging directories of the library copies: made and locked,
// removed, and those of killed runs removed by a later run.
#include "startup/library_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace library_copies {
namespace {

constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The names in the directory open at dir_fd, without "." and "..", sorted;
/// dir_fd stays open and its own.
std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    const int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR* stream = own < 0 ? nullptr : fdopendir(own);
    if (stream == nullptr) {
        if (own >= 0) {
            close(own);
        }
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

/// Whether name is what mkdtemp makes of k_staging_pattern.
bool is_staging_name(const std::string& name) {
    const std::string pattern = k_staging_pattern;
    const size_t fixed = pattern.find('X');
    if (name.size() != pattern.size() || name.compare(0, fixed, pattern, 0, fixed) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<long>(fixed), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Empties and removes the stale staging directory name of the directory
/// dir_fd, open and locked at fd.
void remove_stale(const std::string& target_dir, int dir_fd, const std::string& name, int fd) {
    const std::vector<std::string> inside = names_in(fd);
    for (const std::string& entry : inside) {
        struct stat info {};
        if (fstatat(fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            // Not what a copy leaves: nothing of it is touched, nothing
            // followed or entered.
            say(target_dir, "the staging directory " + name +
                                " of an earlier run is left as it is: " + entry +
                                " in it is not a regular file");
            return;
        }
    }
    for (const std::string& entry : inside) {
        unlinkat(fd, entry.c_str(), 0);
    }
    struct stat opened {};
    struct stat named {};
    // Still the directory that was emptied under that name.
    if (fstat(fd, &opened) == 0 &&
        fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named) && unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        say(target_dir,
            "cannot remove " + target_dir + name + " of an earlier run: " + std::strerror(errno));
    }
}

}  // namespace

void say(const std::string& target_dir, const std::string& what) {
    std::printf("vorex: library copy into %s: %s\n", target_dir.c_str(), what.c_str());
}

std::vector<std::string> entries_of(const std::string& dir) {
    const int fd = open(dir.c_str(), k_dir_flags);
    if (fd < 0) {
        return {};
    }
    std::vector<std::string> names = names_in(fd);
    close(fd);
    return names;
}

staging_dir::staging_dir(const std::string& target_dir) : target_dir_(target_dir) {
    std::string path = target_dir + k_staging_pattern;
    if (mkdtemp(path.data()) == nullptr) {
        say(target_dir, std::string("cannot make a staging directory: ") + std::strerror(errno));
        return;
    }
    path_ = path;
    // Not inherited by cp: the lock is this run's alone, and ends with it.
    fd_ = open(path_.c_str(), k_dir_flags);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

staging_dir::~staging_dir() {
    if (!made()) {
        return;
    }
    for (const std::string& name : entries_of(path_)) {
        std::remove((path_ + "/" + name).c_str());
    }
    if (rmdir(path_.c_str()) != 0) {
        say(target_dir_, "cannot remove " + path_ + ": " + std::strerror(errno));
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void remove_stale_staging(const std::string& target_dir) {
    const int dir_fd = open(target_dir.c_str(), k_dir_flags);
    if (dir_fd < 0) {
        return;  // cp says what is wrong with the directory
    }
    const time_t now = std::time(nullptr);
    for (const std::string& name : names_in(dir_fd)) {
        struct stat info {};
        if (!is_staging_name(name) ||
            fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
            now - info.st_mtime < k_stale_after_seconds) {
            continue;
        }
        const int fd = openat(dir_fd, name.c_str(), k_dir_flags);
        struct stat opened {};
        if (fd < 0) {
            continue;
        }
        // The one that was looked at, and no run holds it.
        if (fstat(fd, &opened) == 0 && same_file(info, opened) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_stale(target_dir, dir_fd, name, fd);
        }
        close(fd);
    }
    close(dir_fd);
}

}  // namespace library_copies
