// vorex -- finds the hfi1 unit of a PCI function in sysfs, so that the third
// flashing step reaches the adapter that steps 1 and 2 wrote, whatever other
// fabric functions or report entries stand in front of it.
#include "flashing/hfi_unit.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/system_paths.h"

namespace {

constexpr char k_unit_prefix[] = "hfi1_";
constexpr size_t k_unit_prefix_chars = sizeof k_unit_prefix - 1;
/// Far above any unit a server holds; keeps N + 1 within every integer.
constexpr unsigned long k_max_unit = 99999;

/// N of "hfi1_N", or nullopt for any other name.
std::optional<unsigned> unit_of(const std::string& name) {
    if (name.compare(0, k_unit_prefix_chars, k_unit_prefix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(k_unit_prefix_chars);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    unsigned long unit = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        unit = unit * 10 + static_cast<unsigned long>(c - '0');
        if (unit > k_max_unit) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(unit);
}

struct dir_closer {
    DIR* dir;
    ~dir_closer() {
        if (dir != nullptr) {
            closedir(dir);
        }
    }
};

}  // namespace

std::optional<unsigned> find_hfi_unit(const std::string& address, std::string& why) {
    const std::string path = system_paths::pci_devices_dir() + "/" + address + "/infiniband";
    dir_closer listing{opendir(path.c_str())};
    if (listing.dir == nullptr) {
        const int error = errno;
        why = error == ENOENT ? "no RDMA device of the hfi1 driver (" + path +
                                    " is absent: is the driver bound?)"
                              : path + " cannot be read (" + std::strerror(error) + ")";
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::optional<unsigned> found;
    while (dirent* entry = readdir(listing.dir)) {
        const std::string name = entry->d_name;
        if (const std::optional<unsigned> unit = unit_of(name)) {
            names.push_back(name);
            found = unit;
        }
    }
    if (names.empty()) {
        why = "no RDMA device of the hfi1 driver in " + path + " (is the driver bound?)";
        return std::nullopt;
    }
    if (names.size() > 1) {
        why = "several RDMA devices of the hfi1 driver in " + path + " (" + names[0] + ", " +
              names[1] + ")";
        return std::nullopt;
    }
    return found;
}
