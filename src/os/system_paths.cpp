// vorex -- every absolute system path, with the VOREX_SYSROOT prefix.
#include "os/system_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace system_paths {
namespace {

std::string g_root;      // the simulation root without trailing '/'
bool g_simulated = false;  // a root is set (also "/", whose prefix is empty)

bool is_allowed_root_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '/' || c == '+' || c == '-';
}

// Plain concatenation, so path must begin with '/': root "/srv/sim" and "/tmp" give
// "/srv/sim/tmp", and an empty root leaves path unchanged.
std::string under_root(const char* path) { return g_root + path; }

bool is_executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

// Returns the text of a refusal, or nullopt both when a root was set and when none is wanted. The
// state is cleared first and set only after every check, so a refused value leaves no root behind.
std::optional<std::string> init_from_environment() {
    g_root.clear();
    g_simulated = false;
    const char* value = std::getenv("VOREX_SYSROOT");
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    std::string root(value);
    if (root[0] != '/') {
        return "VOREX_SYSROOT must be an absolute path";
    }
    for (char c : root) {
        if (!is_allowed_root_char(c)) {
            // Only plain path characters: a value with blanks, quotes or
            // control characters is a mistake sooner than a directory meant.
            return "VOREX_SYSROOT may hold only letters, digits and . _ / + -";
        }
    }
    struct stat info {};
    // stat follows symbolic links, so a link to a directory is accepted as a root.
    if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return "VOREX_SYSROOT is not an existing directory: " + root;
    }
    // A root of "/" shrinks to the empty string here, hence the empty test before back() and the
    // separate g_simulated flag.
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    g_root = root;
    g_simulated = true;
    return std::nullopt;
}

// Makes none of the checks of init_from_environment; an empty root ends the simulation.
void set_root_for_testing(const std::string& root) {
    g_simulated = !root.empty();
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/') {
        g_root.pop_back();
    }
}

const std::string& root() { return g_root; }
bool simulated() { return g_simulated; }

std::string sys_bus_pci() { return under_root("/sys/bus/pci"); }
std::string pci_devices_dir() { return under_root("/sys/bus/pci/devices"); }
std::string pci_ids_file() { return under_root("/usr/share/misc/pci.ids"); }

// The first executable candidate under the root wins. When there is none, the first path is
// returned all the same, so a result does not prove that the tool exists.
std::string lspci() {
    // Debian-family systems install the listing tool in /usr/bin only.
    for (const char* candidate : {"/sbin/lspci", "/usr/sbin/lspci", "/usr/bin/lspci"}) {
        std::string path = under_root(candidate);
        if (is_executable(path)) {
            return path;
        }
    }
    return under_root("/sbin/lspci");
}

std::string cp() { return under_root("/usr/bin/cp"); }
// Keeps its trailing '/', unlike tmp_dir or lock_dir.
std::string lib64_dir() { return under_root("/usr/lib64/"); }
std::string lib_dir() { return under_root("/usr/lib/"); }
std::string tmp_dir() { return under_root("/tmp"); }
std::string lock_dir() { return under_root("/run/vorex"); }
// Must stay directly inside lock_dir: run_lock opens that directory and then only the last
// component of this path in it.
std::string lock_file() { return under_root("/run/vorex/vorex.lock"); }
std::string history_dir() { return under_root("/var/lib/vorex"); }
std::string history_file() { return under_root("/var/lib/vorex/history.jsonl"); }

// An address from the environment is returned as it stands, without the root prefix, even in a
// simulation.
std::string system_bus_address() {
    const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (given != nullptr && given[0] != '\0') {
        return given;
    }
    // A D-Bus address escapes every byte outside these as %xx ('+' of a
    // root, say).
    std::string address = "unix:path=";
    for (char c : under_root("/run/dbus/system_bus_socket")) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/' ||
                           c == '.';
        if (plain) {
            address.push_back(c);
        } else {
            static constexpr char k_hex[] = "0123456789abcdef";
            // char may be signed; without the cast a byte above 0x7f could give a negative index
            // into k_hex.
            const auto byte = static_cast<unsigned char>(c);
            address += '%';
            // High digit first: '+' is 0x2b and becomes "%2b", which plain_unix_path in the
            // shutdown inhibitor turns back.
            address.push_back(k_hex[byte >> 4]);
            address.push_back(k_hex[byte & 0xf]);
        }
    }
    return address;
}

}  // namespace system_paths
