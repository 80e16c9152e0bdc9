// vorex -- the logind inhibitor lock, through sd-bus of libsystemd.
#include "shutdown_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "system_paths.h"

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

std::string reason_of(const char* step, int negative_errno) {
    return std::string(step) + ": " + std::strerror(-negative_errno);
}

/// Owns a bus connection for the length of one request.
struct bus_connection {
    sd_bus* bus = nullptr;
    ~bus_connection() { sd_bus_flush_close_unref(bus); }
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
    lock result;
    bus_connection connection;
    const std::string address = system_paths::system_bus_address();
    int r = sd_bus_new(&connection.bus);
    if (r < 0) {
        result.failure_ = reason_of("cannot create a bus connection", r);
        return result;
    }
    if ((r = sd_bus_set_address(connection.bus, address.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(connection.bus, 1)) < 0 ||
        (r = sd_bus_negotiate_fds(connection.bus, 1)) < 0 ||
        (r = sd_bus_set_method_call_timeout(connection.bus, k_call_timeout_usec)) < 0) {
        result.failure_ = reason_of("cannot set up the bus connection", r);
        return result;
    }
    if ((r = sd_bus_start(connection.bus)) < 0) {
        result.failure_ = reason_of(("no system bus at " + address).c_str(), r);
        return result;
    }

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(connection.bus, k_service, k_object, k_interface, "Inhibit", &error,
                           &reply, "ssss", k_what, k_who, why.c_str(), k_mode);
    if (r < 0) {
        result.failure_ = std::string("logind did not grant the lock: ") +
                          (error.message != nullptr ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return result;
    }
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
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
    sd_bus_message_unref(reply);
    return result;
}

}  // namespace shutdown_inhibitor
