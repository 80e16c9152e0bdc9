// vorex -- an image summed again by its path, beside what the plan checked.
#include "flashing/image_recheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rarud_OPA.h"

// Sums whatever the path names now, then reports only the first difference found: identity, then
// size, then bytes. The sum comes before the comparisons, so sha256 is filled even for a replaced
// or resized file.
image_recheck recheck_image(const std::string& path, const image_file& checked,
                            const image_digest& planned) {
    image_recheck found;
    // O_NONBLOCK keeps a FIFO put at this name from blocking the open before the S_ISREG test can
    // turn it down.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        found.change = std::string("cannot be read (") + std::strerror(errno) + ")";
        return found;
    }
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        // The text is built before close, which may overwrite errno.
        found.change = std::string("cannot be read (") + std::strerror(errno) + ")";
        close(fd);
        return found;
    }
    if (!S_ISREG(now.st_mode)) {
        found.change = "is not a regular file";
        close(fd);
        return found;
    }
    const image_digest digest = sha256_of_descriptor(fd);
    close(fd);
    found.sha256 = digest.sha256;
    // While checked holds its descriptor open, its inode number cannot be reused, so a match means
    // the same file.
    if (now.st_dev != checked.device() || now.st_ino != checked.inode()) {
        found.change = "is a new file by that name";
    } else if (static_cast<uint64_t>(now.st_size) != checked.size()) {
        found.change = fmt_text("has %llu bytes, %llu when checked",
                                static_cast<unsigned long long>(now.st_size),
                                static_cast<unsigned long long>(checked.size()));
    } else if (!digest.failure.empty() && planned.failure.empty()) {
        found.change = "cannot be summed (" + digest.failure + ")";
    } else if (planned.failure.empty() && digest.sha256 != planned.sha256) {
        found.change = "holds other bytes";
    }
    return found;
}
