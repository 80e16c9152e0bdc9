// vorex -- a systemd-logind inhibitor lock that holds off shutdown and sleep
// while an adapter is written.
#pragma once

#include <string>

namespace shutdown_inhibitor {

/// A block-mode lock on shutdown and sleep, taken from logind over the
/// system bus. Closing its descriptor releases it; logind then lets a
/// shutdown that waited go ahead.
class lock {
  public:
    lock() = default;
    /// Adopts a descriptor that holds a lock (a fake one in tests).
    explicit lock(int fd) : fd_(fd) {}
    /// A lock that is not held, for this reason.
    static lock not_held(std::string reason);
    /// Releases the lock when it is held.
    ~lock();
    lock(lock&& other) noexcept;
    lock& operator=(lock&& other) noexcept;
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;

    bool held() const { return fd_ >= 0; }
    /// Why the lock is not held (empty when it is).
    const std::string& failure() const { return failure_; }
    /// Closes the descriptor now.
    void release();

    /// Asks logind (org.freedesktop.login1.Manager.Inhibit on the bus of
    /// system_paths::system_bus_address) for "shutdown:sleep", who "vorex",
    /// the given why, mode "block". libsystemd is loaded at the first request
    /// that reaches for the bus (a plain "unix:path=" address whose socket is
    /// not there is refused before). Never throws; a lock that could not be
    /// taken says why in failure(). The descriptor is inherited by the
    /// flashing tools, so that a vorex killed mid-step leaves the lock held
    /// until the tool has finished writing.
    static lock take(const std::string& why);

  private:
    static lock take_from_logind(const std::string& why);

    int fd_ = -1;
    std::string failure_;
};

/// The function lock::take hands its work to; replaceable so that in-process
/// tests and fuzz targets never reach a system bus.
using lock_taker = lock (*)(const std::string& why);
/// Installs a taker (null restores the real one) and returns the previous one.
lock_taker set_lock_taker(lock_taker taker);

}  // namespace shutdown_inhibitor
