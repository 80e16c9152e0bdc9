// vorex -- the flash history's record: the run's id, its time, its mode and
// what it says of the adapter.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "history/flash_history.h"
#include "os/system_paths.h"
#include "rarud_OPA.h"

#ifndef VOREX_VERSION
#error "the build defines VOREX_VERSION"
#endif

namespace flash_history {
namespace {

/// Random bytes of a run id: 128 bits.
constexpr size_t k_run_id_bytes = 16;
/// Room for "YYYY-MM-DDTHH:MM:SSZ" and its end.
constexpr size_t k_utc_text_size = 32;

/// Fills bytes from getrandom(2), else from /dev/urandom; false when neither
/// gives them all.
bool random_bytes(unsigned char (&bytes)[k_run_id_bytes]) {
    size_t have = 0;
    while (have < sizeof bytes) {
        // Never waits: a pool not yet ready goes to /dev/urandom, which does not.
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    if (have == sizeof bytes) {
        return true;
    }
    const int fd = open(system_paths::k_dev_urandom, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = read(fd, bytes + have, sizeof bytes - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    return have == sizeof bytes;
}

std::string make_run_id() {
    unsigned char bytes[k_run_id_bytes] = {};
    if (!random_bytes(bytes)) {
        // No random source at all: the time to the nanosecond and the
        // process id still tell this run from any other on the server.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const uint64_t parts[] = {
            static_cast<uint64_t>(now.tv_sec) ^ (static_cast<uint64_t>(getpid()) << 40),
            static_cast<uint64_t>(now.tv_nsec)};
        for (size_t i = 0; i < k_run_id_bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(parts[i / 8] >> (8 * (i % 8)));
        }
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id.push_back(k_hex[byte >> 4]);
        id.push_back(k_hex[byte & 0xf]);
    }
    return id;
}

std::string working_directory() {
    std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
    return path ? std::string(path.get()) : std::string();
}

}  // namespace

const std::string& run_id() {
    static const std::string id = make_run_id();
    return id;
}

const char* vorex_version() {
    return VOREX_VERSION;
}

std::string utc_time_text(std::time_t when) {
    std::tm parts{};
    char text[k_utc_text_size] = {};
    if (gmtime_r(&when, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::string();
    }
    return text;
}

std::string mode_of_options(int32_t options) {
    if ((options & opt_use_report) != 0) {
        return "-u";
    }
    if ((options & opt_silent) != 0) {
        return (options & opt_force) != 0 ? "-s -f" : "-s";
    }
    if ((options & opt_assume_yes) != 0) {
        return "-y";
    }
    return "interactive";
}

record new_record(int32_t options) {
    record rec;
    rec.time = utc_time_text(std::time(nullptr));
    rec.run = run_id();
    rec.vorex = vorex_version();
    rec.mode = mode_of_options(options);
    rec.package_dir = working_directory();
    return rec;
}

void describe_adapter(record& rec, const nic_info& nic) {
    rec.address = nic.pbus_info;
    rec.vendor = static_cast<uint32_t>(nic.ven_id);
    rec.device = static_cast<uint32_t>(nic.dev_id);
    rec.subsystem_vendor = static_cast<uint32_t>(nic.sub_ven_id);
    rec.subsystem_device = static_cast<uint32_t>(nic.sub_dev_id);
    rec.card_type = nic.dev_type;
    if (nic.pcurrent_mac && !nic.pcurrent_mac->empty()) {
        rec.mac = nic.pcurrent_mac;
    }
    rec.from = nic.pfirmware_ver;
}

}  // namespace flash_history
