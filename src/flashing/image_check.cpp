// vorex -- image files are checked before an adapter's first step, so that a
// missing or empty file never leaves the adapter half-written; the descriptor
// of a checked file stays with the flashing plan.
#include "flashing/image_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

std::string unreadable(int error) {
    return std::string("is unreadable (") + std::strerror(error) + ")";
}

}  // namespace

image_file::~image_file() {
    reset();
}

image_file::image_file(image_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      device_(std::exchange(other.device_, 0)),
      inode_(std::exchange(other.inode_, 0)) {}

image_file& image_file::operator=(image_file&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        device_ = std::exchange(other.device_, 0);
        inode_ = std::exchange(other.inode_, 0);
    }
    return *this;
}

void image_file::reset() {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    size_ = 0;
    device_ = 0;
    inode_ = 0;
}

std::optional<std::string> check_image(const std::string& path, image_file& file) {
    file.reset();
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
    image_file opened;
    opened.fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened.fd_ < 0) {
        return unreadable(errno);
    }
    // Checked again on what was opened: the name may have been replaced.
    struct stat held {};
    if (fstat(opened.fd_, &held) != 0) {
        return unreadable(errno);
    }
    if (!S_ISREG(held.st_mode)) {
        return std::string("is not a regular file");
    }
    char byte = 0;
    ssize_t n;
    while ((n = pread(opened.fd_, &byte, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        return unreadable(errno);
    }
    if (n == 0) {
        return std::string("is empty");
    }
    opened.size_ = static_cast<std::uint64_t>(held.st_size);
    opened.device_ = held.st_dev;
    opened.inode_ = held.st_ino;
    file = std::move(opened);
    return std::nullopt;
}

std::optional<std::string> image_problem(const std::string& path) {
    image_file file;
    return check_image(path, file);
}
