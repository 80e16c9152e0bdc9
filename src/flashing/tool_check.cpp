// vorex -- the flashing tools are checked before an adapter's first step, so
// that a missing or unusable one never leaves the adapter half-written.
#include "flashing/tool_check.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct free_deleter {
    void operator()(char* p) const { free(p); }
};

std::string with_error(const char* words, int error) {
    return std::string(words) + " (" + std::strerror(error) + ")";
}

}  // namespace

std::optional<std::string> tool_problem(const std::string& path) {
    const std::unique_ptr<char, free_deleter> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(path.c_str(), &link) != 0) {
            return std::string("is absent");
        }
        // A dangling symbolic link, a path through a regular file, a loop.
        return with_error("cannot be resolved", error);
    }
    struct stat info {};
    if (stat(resolved.get(), &info) != 0) {
        return with_error("cannot be resolved", errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return std::string("is not a regular file");
    }
    if (access(resolved.get(), X_OK) != 0) {
        return with_error("is not executable", errno);
    }
    return std::nullopt;
}
