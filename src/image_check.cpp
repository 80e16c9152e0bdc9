// vorex -- image files are checked before an adapter's first step, so that a
// missing or empty file never leaves the adapter half-written.
#include "image_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string unreadable(int error) {
    return std::string("is unreadable (") + std::strerror(error) + ")";
}

/// Closes a descriptor at the end of the check.
struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

std::optional<std::string> image_problem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(path.c_str(), &link) != 0) {
            return std::string("is absent");
        }
        // A dangling symbolic link, a path through a regular file, a loop.
        return unreadable(error);
    }
    if (!S_ISREG(info.st_mode)) {
        return std::string("is not a regular file");
    }
    if (info.st_size == 0) {
        return std::string("is empty");
    }
    descriptor file;
    file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        return unreadable(errno);
    }
    // Checked again on what was opened: the name may have been replaced.
    struct stat opened {};
    if (fstat(file.fd, &opened) != 0) {
        return unreadable(errno);
    }
    if (!S_ISREG(opened.st_mode)) {
        return std::string("is not a regular file");
    }
    char byte = 0;
    ssize_t n;
    while ((n = pread(file.fd, &byte, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        return unreadable(errno);
    }
    if (n == 0) {
        return std::string("is empty");
    }
    return std::nullopt;
}
