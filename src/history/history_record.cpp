// vorex -- the flash history's record: the run's id, its times, and its one
// line of JSON (nlohmann/json).
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "history/flash_history.h"
#include "rarud_OPA.h"
#include "os/system_paths.h"

#ifndef VOREX_VERSION
#error "the build defines VOREX_VERSION"
#endif

namespace flash_history {
namespace {

/// Random bytes of a run id: 128 bits.
constexpr size_t k_run_id_bytes = 16;
/// Room for "YYYY-MM-DDTHH:MM:SSZ" and its end.
constexpr size_t k_utc_text_size = 32;
/// Step times are written to the millisecond.
constexpr double k_milliseconds = 1000.0;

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

using json = nlohmann::ordered_json;

template <typename Value>
json or_null(const std::optional<Value>& value) {
    return value ? json(*value) : json(nullptr);
}

json hex_id_or_null(const std::optional<uint32_t>& id) {
    return id ? json(fmt_text("%04x", *id)) : json(nullptr);
}

const char* outcome_name(outcome result) {
    switch (result) {
        case outcome::whole:
            return "whole";
        case outcome::written:
            return "written";
        case outcome::failed:
            return "failed";
        case outcome::refused:
            break;
    }
    return "refused";
}

json step_json(const step& s) {
    json out;
    out["tool"] = s.tool;
    if (s.signal) {
        out["signal"] = *s.signal;
    } else {
        out["exit_status"] = or_null(s.exit_status);
    }
    if (s.error) {
        out["error"] = *s.error;
    }
    out["seconds"] = std::round(s.seconds * k_milliseconds) / k_milliseconds;
    return out;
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

std::string json_line(const record& rec) {
    const auto text_or_null = [](const std::string& value) {
        return value.empty() ? json(nullptr) : json(value);
    };
    json out;
    out["time"] = text_or_null(rec.time);
    out["run"] = rec.run;
    out["vorex"] = rec.vorex;
    out["mode"] = rec.mode;
    out["package_dir"] = text_or_null(rec.package_dir);
    out["address"] = or_null(rec.address);
    out["vendor"] = hex_id_or_null(rec.vendor);
    out["device"] = hex_id_or_null(rec.device);
    out["subsystem_vendor"] = hex_id_or_null(rec.subsystem_vendor);
    out["subsystem_device"] = hex_id_or_null(rec.subsystem_device);
    out["card_type"] = or_null(rec.card_type);
    out["mac"] = or_null(rec.mac);
    out["hfi"] = or_null(rec.hfi);
    out["entry"] = or_null(rec.entry);
    out["from"] = or_null(rec.from);
    out["to"] = or_null(rec.to);
    out["images"] = json::array();
    for (const image& file : rec.images) {
        out["images"].push_back(json{
            {"name", file.name}, {"size", or_null(file.size)}, {"sha256", or_null(file.sha256)}});
    }
    out["steps"] = json::array();
    for (const step& s : rec.steps) {
        out["steps"].push_back(step_json(s));
    }
    out["result"] = outcome_name(rec.result);
    switch (rec.result) {
        case outcome::written:
            out["read_back"] = or_null(rec.read_back);
            break;
        case outcome::failed:
            out["failed_step"] = or_null(rec.failed_step);
            break;
        case outcome::refused:
            out["reason"] = or_null(rec.reason);
            break;
        case outcome::whole:
            break;
    }
    // No indent: one line (line ends inside texts are escaped). Bytes that
    // are not UTF-8 (a file name, a directory) are replaced, never thrown at.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace flash_history
