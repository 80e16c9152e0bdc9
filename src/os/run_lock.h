// vorex -- one run per server: the lock file every mode takes before it
// looks at the adapters.
//
// The modes that flash hold it exclusively; -c and -d hold it shared, so that
// read-only runs may overlap each other but never a flashing run. The lock is
// never waited for: a run that cannot have it does nothing and ends with
// k_status_busy, which tells an orchestrator to try again later.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace run_lock {

/// Exit status of a run refused because another run holds the lock (or the
/// lock file cannot be used): nothing was done, the run may be tried again.
inline constexpr int32_t k_status_busy = 4;

enum class kind { shared, exclusive };

/// Takes the server's lock, system_paths::lock_file(), creating its directory
/// (mode 0755) and the file (mode 0600) when they are missing, and says
/// nothing. Never waits. The directory must belong to the user the run is
/// (geteuid: root on a server, the rehearsing user under a simulation root)
/// and be writable by no one else, the file must belong to that user too
/// (any other mode of it is made 0600 before it is locked, so that no other
/// user can open it and hold the lock); anything else found there is a
/// refusal that names it with its owner and mode. Returns 0 when the lock
/// is held (also when this run already holds it), else k_status_busy; a
/// refusal is kept for acquire to say. The run takes it so before its
/// start-up commands, so that a run refused by the lock changes nothing on
/// the server.
int32_t take_quietly(kind wanted);

/// take_quietly, then, when the lock is refused (now or before), writes one
/// "FWUPG_ERROR: " line on standard error, logs the same as an "[ERROR]    "
/// line and returns k_status_busy. Each mode calls it once the event log is
/// open. The lock lasts until the process ends, and longer in a flashing
/// child that inherited it.
int32_t acquire(kind wanted);

/// The locked descriptor, -1 when none is held. It is close-on-exec; only
/// the flashing children are given it.
int descriptor();

/// Closes the descriptor, and so the lock, and forgets a refusal (tests).
void release_for_testing();

/// The process that holds a lock on the file of that device and inode,
/// read from the text of /proc/locks; nullopt when the table names none.
std::optional<long> lock_holder(const std::string& proc_locks, dev_t device, ino_t inode);

}  // namespace run_lock
