// vorex -- writing everything, directories with a mode, durable replacement.
#include "os/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace file_io {
namespace {

// The error number is a parameter because replace_file reports one it saved before its own close
// and unlink calls could change errno.
std::string because(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

/// Flushes the file at path to disk through a descriptor of its own.
bool sync_file(const std::string& path) {
    // With O_NOFOLLOW a symbolic link as the last path component fails to open, so rename_durably
    // stops there instead of flushing the link's target.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    // close may overwrite errno, and rename_durably reads it after a false return to word its
    // reason.
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

}  // namespace

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 makes no progress and would otherwise loop forever; errno is not
        // set in that case.
        if (n <= 0) {
            return false;
        }
        // After a short write the rest follows: of 10 bytes with 4 taken, the next call gets the
        // last 6.
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> make_directories(const std::string& path, mode_t mode) {
    std::optional<std::string> problem;
    // Starting at 1 skips the root slash: "/a/b" gives "/a", then the whole path once no slash is
    // left.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (part.empty()) {
            // A trailing slash: nothing more to make.
        } else if (mkdir(part.c_str(), mode) == 0) {
            chmod(part.c_str(), mode);  // what the umask took away
            // Its entry in the parent, so that a power cut cannot take the
            // directory away with what is written into it afterwards.
            sync_directory(directory_of(part));
        } else if (errno != EEXIST) {
            // The loop goes on after a failure, so a later one replaces this reason.
            problem = "cannot create the directory " + part + " (" + std::strerror(errno) + ")";
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    return problem;
}

std::string directory_of(const std::string& path) {
    // "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_directory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

std::optional<std::string> replace_file(const std::string& path, std::string_view contents,
                                        mode_t mode) {
    // Being in the same directory keeps both names on one file system, which rename needs.
    std::string temporary = path + ".tmp.XXXXXX";
    // mkstemp fills in the X's in place, so temporary holds the real name for the later rename and
    // unlink.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return because("cannot create a temporary file beside it", errno);
    }
    // mkstemp makes the file for its owner only.
    fchmod(fd, mode);

    const char* step = nullptr;
    if (!write_all(fd, contents.data(), contents.size())) {
        step = "cannot write the temporary file";
    } else if (fsync(fd) != 0) {
        step = "cannot flush the temporary file to disk";
    }
    // Saved before close can change it; it only counts when step is set.
    int error = errno;
    if (close(fd) != 0 && step == nullptr) {
        step = "cannot close the temporary file";
        error = errno;
    }
    // Renaming only after a successful flush keeps a power cut from leaving path with partial
    // contents.
    if (step == nullptr && std::rename(temporary.c_str(), path.c_str()) != 0) {
        step = "cannot rename the temporary file over it";
        error = errno;
    }
    if (step != nullptr) {
        unlink(temporary.c_str());
        return because(step, error);
    }
    // The result is ignored because the new file is already in place, while a returned reason
    // promises that path is untouched.
    sync_directory(directory_of(path));
    return std::nullopt;
}

std::optional<std::string> rename_durably(const std::string& staged,
                                          const std::string& final_name) {
    if (!sync_file(staged)) {
        return because("cannot flush it to disk", errno);
    }
    if (std::rename(staged.c_str(), final_name.c_str()) != 0) {
        return because("cannot rename it", errno);
    }
    sync_directory(directory_of(final_name));
    return std::nullopt;
}

}  // namespace file_io
