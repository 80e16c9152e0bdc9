// vorex -- the one reader of the sysfs files that hold a PCI identifier, shared
// by the inventory (-d and the upgrade run) and the identity check of -u, so
// that -u reads every file exactly as -d did.
#include "common/sysfs_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/common_utilities.h"

namespace sysfs_id {
namespace {

/// Longest identifier file text taken in; the kernel writes seven bytes.
constexpr size_t k_file_text_max = 63;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

std::optional<unsigned> parse(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    size_t at = 0;
    unsigned value = 0;
    for (; at < text.size() && hex_digit_value(text[at]) >= 0; ++at) {
        value = value * 16 + static_cast<unsigned>(hex_digit_value(text[at]));
        if (value > k_max_id) {
            return std::nullopt;
        }
    }
    if (at == 0) {
        return std::nullopt;
    }
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    if (at < text.size() && text[at] == '\n') {
        ++at;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return value;
}

reading read_file(const std::string& path) {
    reading result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        result.open_error = errno;
        result.why = std::strerror(errno);
        return result;
    }
    char buffer[k_file_text_max + 1];
    size_t length = 0;
    bool failed = false;
    while (length < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    if (failed) {
        result.why = "cannot be read";
        return result;
    }
    if (length <= k_file_text_max) {
        result.value = parse(std::string_view(buffer, length));
    }
    if (!result.value) {
        result.why = "holds no identifier";
    }
    return result;
}

}  // namespace sysfs_id
