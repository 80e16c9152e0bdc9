// vorex -- the logind inhibitor lock, through sd-bus of libsystemd, which is
// loaded only when a lock is first asked for.
#include "os/shutdown_inhibitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "os/dynamic_library.h"
#include "os/system_paths.h"
#include "rarud_OPA.h"

namespace shutdown_inhibitor {
namespace {

constexpr char k_service[] = "org.freedesktop.login1";
constexpr char k_object[] = "/org/freedesktop/login1";
constexpr char k_interface[] = "org.freedesktop.login1.Manager";
constexpr char k_what[] = "shutdown:sleep";
constexpr char k_who[] = "vorex";
constexpr char k_mode[] = "block";
/// How long logind may take to answer: a hung one must not hold the run up
/// for long, nor is a lock it has not granted a reason to stop.
constexpr uint64_t k_call_timeout_usec = 10ULL * 1000 * 1000;
/// The shared library of sd-bus, by its soname.
constexpr char k_library[] = "libsystemd.so.0";
constexpr char k_unix_path_prefix[] = "unix:path=";

std::string reason_of(const char* step, int negative_errno) {
    return std::string(step) + ": " + std::strerror(-negative_errno);
}

/// The sd-bus functions the lock uses, looked up in the library at run
/// time: every start of vorex would otherwise pay for loading libsystemd
/// and what it pulls in, though only a flashing sequence talks to logind.
/// Each pointer has the type of the declaration in <systemd/sd-bus.h>.
struct sd_bus_api {
    decltype(&sd_bus_new) bus_new = nullptr;
    decltype(&sd_bus_set_address) set_address = nullptr;
    decltype(&sd_bus_set_bus_client) set_bus_client = nullptr;
    decltype(&sd_bus_negotiate_fds) negotiate_fds = nullptr;
    decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout = nullptr;
    decltype(&sd_bus_start) start = nullptr;
    decltype(&sd_bus_call_method) call_method = nullptr;
    decltype(&sd_bus_message_read) message_read = nullptr;
    decltype(&sd_bus_message_unref) message_unref = nullptr;
    decltype(&sd_bus_error_free) error_free = nullptr;
    decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
    /// Why the library or one of its functions could not be had (empty
    /// when every pointer is set).
    std::string failure;
};

sd_bus_api load_sd_bus() {
    sd_bus_api api;
    // The library stays loaded for the rest of the process: a later
    // sequence uses it again.
    void* library = dynamic_library::open(k_library, api.failure);
    if (library == nullptr) {
        return api;
    }
    const auto look_up = [&](const char* name, auto& target) {
        return dynamic_library::look_up(library, k_library, name, target, api.failure);
    };
    const bool complete =
        look_up("sd_bus_new", api.bus_new) && look_up("sd_bus_set_address", api.set_address) &&
        look_up("sd_bus_set_bus_client", api.set_bus_client) &&
        look_up("sd_bus_negotiate_fds", api.negotiate_fds) &&
        look_up("sd_bus_set_method_call_timeout", api.set_method_call_timeout) &&
        look_up("sd_bus_start", api.start) && look_up("sd_bus_call_method", api.call_method) &&
        look_up("sd_bus_message_read", api.message_read) &&
        look_up("sd_bus_message_unref", api.message_unref) &&
        look_up("sd_bus_error_free", api.error_free) &&
        look_up("sd_bus_flush_close_unref", api.flush_close_unref);
    if (!complete) {
        sd_bus_api incomplete;
        incomplete.failure = std::move(api.failure);
        return incomplete;
    }
    return api;
}

/// The library's functions, loaded at the first call (once per process,
/// whether that load worked or not).
const sd_bus_api& loaded_sd_bus() {
    static const sd_bus_api api = load_sd_bus();
    return api;
}

/// The socket path of a plain "unix:path=P" address (P with its %xx
/// escapes undone); nothing for any other address form, which is left to
/// sd-bus to read.
std::optional<std::string> plain_unix_path(const std::string& address) {
    const size_t prefix = sizeof(k_unix_path_prefix) - 1;
    if (address.compare(0, prefix, k_unix_path_prefix) != 0 || address.size() == prefix) {
        return std::nullopt;
    }
    std::string path;
    for (size_t i = prefix; i < address.size(); ++i) {
        const char c = address[i];
        if (c == ',' || c == ';') {
            return std::nullopt;  // more keys, or more addresses
        }
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        const int high = i + 2 < address.size() ? hex_digit_value(address[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit_value(address[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) {
            return std::nullopt;  // a broken escape, or a NUL byte
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return path;
}

/// Owns a bus connection for the length of one request.
struct bus_connection {
    const sd_bus_api& api;
    sd_bus* bus = nullptr;
    ~bus_connection() { api.flush_close_unref(bus); }
};

/// A replacement of the logind request, or null for the real one.
lock_taker g_taker = nullptr;

}  // namespace
lock::~lock() {
    release();
}

lock::lock(lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), failure_(std::move(other.failure_)) {}

lock& lock::operator=(lock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

void lock::release() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

lock lock::not_held(std::string reason) {
    lock result;
    result.failure_ = std::move(reason);
    return result;
}

lock lock::take(const std::string& why) {
    return g_taker != nullptr ? g_taker(why) : take_from_logind(why);
}

lock_taker set_lock_taker(lock_taker taker) {
    lock_taker previous = g_taker;
    g_taker = taker;
    return previous;
}

lock lock::take_from_logind(const std::string& why) {
    const std::string address = system_paths::system_bus_address();
    // Where the bus is a socket that is not there, nothing can answer:
    // say so without loading the library.
    if (const std::optional<std::string> path = plain_unix_path(address)) {
        struct stat status {};
        if (stat(path->c_str(), &status) != 0) {
            const int error = errno;
            return not_held(reason_of(("no system bus at " + address).c_str(), -error));
        }
        if (!S_ISSOCK(status.st_mode)) {
            return not_held("no system bus at " + address + ": not a socket");
        }
    }
    const sd_bus_api& api = loaded_sd_bus();
    if (!api.failure.empty()) {
        return not_held(api.failure);
    }

    bus_connection connection{api};
    int r = api.bus_new(&connection.bus);
    if (r < 0) {
        return not_held(reason_of("cannot create a bus connection", r));
    }
    if ((r = api.set_address(connection.bus, address.c_str())) < 0 ||
        (r = api.set_bus_client(connection.bus, 1)) < 0 ||
        (r = api.negotiate_fds(connection.bus, 1)) < 0 ||
        (r = api.set_method_call_timeout(connection.bus, k_call_timeout_usec)) < 0) {
        return not_held(reason_of("cannot set up the bus connection", r));
    }
    if ((r = api.start(connection.bus)) < 0) {
        return not_held(reason_of(("no system bus at " + address).c_str(), r));
    }

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = api.call_method(connection.bus, k_service, k_object, k_interface, "Inhibit", &error, &reply,
                        "ssss", k_what, k_who, why.c_str(), k_mode);
    if (r < 0) {
        lock refused = not_held(std::string("logind did not grant the lock: ") +
                                (error.message != nullptr ? error.message : std::strerror(-r)));
        api.error_free(&error);
        return refused;
    }
    lock result;
    int fd = -1;
    r = api.message_read(reply, "h", &fd);
    if (r < 0 || fd < 0) {
        result.failure_ = reason_of("logind's answer holds no descriptor", r < 0 ? r : -EBADMSG);
    } else {
        // The message owns its descriptor and closes it with the message: keep
        // a copy above the standard descriptors, without close-on-exec (see
        // take()).
        const int copy = fcntl(fd, F_DUPFD, 3);
        if (copy < 0) {
            result.failure_ = reason_of("cannot keep the lock's descriptor", -errno);
        } else {
            result.fd_ = copy;
        }
    }
    api.message_unref(reply);
    return result;
}

}  // namespace shutdown_inhibitor
