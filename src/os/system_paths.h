// vorex -- every absolute system path of the program, and the simulation root.
//
// With VOREX_SYSROOT unset or empty every path is the real one. With it set to
// an absolute directory, each system path below is put under that directory,
// so that a run sees a recorded or simulated server and nothing of this
// machine. Paths relative to the package directory are never prefixed.
#pragma once

#include <optional>
#include <string>

namespace system_paths {

/// Reads VOREX_SYSROOT once. Returns the reason when the value is refused.
std::optional<std::string> init_from_environment();
/// Sets the root directly (tests); an empty text means no root. Not validated.
void set_root_for_testing(const std::string& root);

/// The simulation root, empty when none is set.
const std::string& root();
bool simulated();

std::string sys_bus_pci();      ///< the PCI library's sysfs tree: /sys/bus/pci
std::string pci_devices_dir();  ///< /sys/bus/pci/devices
std::string pci_ids_file();     ///< the ID database under a root: /usr/share/misc/pci.ids
std::string lspci();            ///< /sbin/lspci, else /usr/sbin/lspci, else /usr/bin/lspci
std::string cp();               ///< /usr/bin/cp
std::string lib64_dir();        ///< /usr/lib64/
std::string lib_dir();          ///< /usr/lib/
std::string tmp_dir();          ///< /tmp
/// The D-Bus address of the system bus: DBUS_SYSTEM_BUS_ADDRESS when it is
/// set and not empty (as every D-Bus client honours it), else the socket
/// /run/dbus/system_bus_socket, under the root like every system path.
std::string system_bus_address();
/// /run/vorex: root's alone (/run is), made 0755 by the run that needs it
std::string lock_dir();
std::string lock_file();        ///< /run/vorex/vorex.lock: one vorex run per server
std::string history_dir();      ///< /var/lib/vorex
std::string history_file();     ///< /var/lib/vorex/history.jsonl: one JSON line per adapter flashed
inline constexpr char k_dev_null[] = "/dev/null";  ///< never prefixed
/// The kernel's random source, where getrandom(2) is missing; never prefixed.
inline constexpr char k_dev_urandom[] = "/dev/urandom";
/// The kernel's table of file locks: the processes of this machine, so never
/// prefixed (a simulated server's lock file is a real file with real locks).
inline constexpr char k_proc_locks[] = "/proc/locks";

}  // namespace system_paths
