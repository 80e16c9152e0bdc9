// vorex -- PCI enumeration, sysfs identifiers and the two adapter probes.
#include "common/common_utilities.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/sysfs_id.h"
#include "os/process.h"
#include "os/system_paths.h"

extern "C" {
#include <pci/pci.h>
}

namespace {

constexpr char k_source_file[] = "common_utilities.cpp";

/// What every pci_fill_info call asks for: identity, base addresses, class.
constexpr int k_pci_fill_flags = PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_CLASS;
/// Size of the buffer handed to pci_lookup_name.
constexpr int k_lookup_buffer_size = 1024;
/// Domain, bus and slot of an address text ("0000:81:00"): functions of one
/// device share them.
constexpr size_t k_device_prefix_chars = 10;

// Bounds of the parts of an address text.
constexpr long k_max_domain = 0xffff;
constexpr long k_max_bus = 0xff;
constexpr long k_max_slot = 31;
constexpr long k_max_function = 7;

// The probes.
constexpr char k_firmware_tool[] = "./nic_fw/hfi1_eprom";
constexpr char k_version_search[] = "loader file version";
/// The version characters start after the search text and one separator.
constexpr size_t k_version_start = sizeof k_version_search - 1 + 1;
constexpr char k_subsystem_search[] = "Subsystem";
/// The listing's line is a tab, "Subsystem" and a colon; the ids follow.
constexpr size_t k_subsystem_start = sizeof k_subsystem_search - 1 + 1;
constexpr size_t k_card_type_chars = 4;

std::string cut_to(std::string value, size_t limit) {
    if (value.size() > limit) {
        value.resize(limit);
    }
    return value;
}

/// "%04x:%02x:%02x.%d" of a device record, cut to a list slot.
std::string address_text(const pci_dev* dev) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04x:%02x:%02x.%d", static_cast<unsigned>(dev->domain),
                  static_cast<unsigned>(dev->bus), static_cast<unsigned>(dev->dev),
                  static_cast<int>(dev->func));
    return cut_to(buffer, k_name_slot_chars);
}

std::string four_hex_digits(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04x", value);
    return buffer;
}

/// Reads a part as the C library's hexadecimal conversion does: optional
/// blanks, sign and "0x", then the leading hex digits; anything after them is
/// ignored, and a part without digits reads as 0. Overflow saturates, beyond
/// every bound.
long read_hex(std::string_view part) {
    const std::string copy(part);
    return std::strtol(copy.c_str(), nullptr, 16);
}

/// Reads one part of an address into field. An empty part or "*" leaves the
/// field as it was. False when the value is beyond max.
bool read_address_part(std::string_view part, long max, int& field) {
    if (part.empty() || part == "*") {
        return true;
    }
    const long value = read_hex(part);
    if (value < 0 || value > max) {
        return false;
    }
    field = static_cast<int>(value);
    return true;
}

/// A piece of tool output as a C line buffer holds it: up to its first NUL.
std::string_view as_c_line(const std::string& piece) {
    return std::string_view(piece.data(), std::strlen(piece.c_str()));
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                                [](char a, char b) {
                                    return std::tolower(static_cast<unsigned char>(a)) ==
                                           std::tolower(static_cast<unsigned char>(b));
                                });
    return it != haystack.end();
}

/// '.', '/' and the digits: the codes above '-' up to '9'.
bool is_version_char(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code > '-' && code <= '9';
}

/// Only hex digits, ':' and '.': an address, which may become a path below
/// sysfs and an argument of a tool (no "/" or ".." to name another file, no
/// leading "-" to read as an option).
bool is_safe_address(const char* address) {
    if (address == nullptr || address[0] == '\0') {
        return false;
    }
    for (const char* p = address; *p != '\0'; ++p) {
        if (hex_digit_value(*p) < 0 && *p != ':' && *p != '.') {
            return false;
        }
    }
    return true;
}

/// The sysfs files of a PCI function that hold its four identifiers.
constexpr const char* k_pci_id_files[] = {"vendor", "device", "subsystem_vendor",
                                          "subsystem_device"};

}  // namespace

// ---------------------------------------------------------------------------
// PCI enumeration

namespace {

/// The library's access record, set up for this run: under a simulation
/// root the sysfs method on the root's tree only, the root's ID database and
/// no udev hwdb of this machine. Ends with the library's clean-up.
class pci_library {
  public:
    pci_library() : pacc_(pci_alloc()) {
        if (system_paths::simulated()) {
            pacc_->method = PCI_ACCESS_SYS_BUS_PCI;
            pci_set_param(pacc_, sysfs_param_, sysfs_path_.data());
            pci_set_name_list_path(pacc_, ids_path_.data(), 0);
            pci_set_param(pacc_, hwdb_param_, hwdb_off_);
        }
        pci_init(pacc_);
    }
    ~pci_library() { pci_cleanup(pacc_); }
    pci_library(const pci_library&) = delete;
    pci_library& operator=(const pci_library&) = delete;

    pci_access* access() const { return pacc_; }

  private:
    // The library keeps pointers to these texts: they outlive the access record.
    std::string sysfs_path_ = system_paths::sys_bus_pci();
    std::string ids_path_ = system_paths::pci_ids_file();
    char sysfs_param_[11] = "sysfs.path";
    char hwdb_param_[13] = "hwdb.disable";
    char hwdb_off_[2] = "1";
    pci_access* pacc_;
};

/// The address of every function of a listed class, sorted; the table has
/// no limit of its own, so that the first 100 in sort order are kept.
std::vector<std::string> class_functions(pci_access* pacc, const int32_t* pmatch_pattern,
                                         int pattern_count) {
    pci_scan_bus(pacc);
    std::vector<std::string> scan_table;
    for (pci_dev* dev = pacc->devices; dev != nullptr; dev = dev->next) {
        pci_fill_info(dev, k_pci_fill_flags);
        if (std::find(pmatch_pattern, pmatch_pattern + pattern_count, dev->device_class) !=
            pmatch_pattern + pattern_count) {
            scan_table.push_back(address_text(dev));
        }
    }
    std::sort(scan_table.begin(), scan_table.end(), [](const std::string& a, const std::string& b) {
        return cmp_pci_id_nums(&a, &b) < 0;
    });
    return scan_table;
}

/// The first function of each device: further functions of a device share
/// its first ten characters (domain, bus, slot).
std::vector<std::string> one_per_device(const std::vector<std::string>& sorted) {
    std::vector<std::string> kept;
    std::string previous;
    for (const std::string& entry : sorted) {
        if (strncasecmp(entry.c_str(), previous.c_str(), k_device_prefix_chars) != 0) {
            kept.push_back(entry);
            previous = entry;
        }
    }
    return kept;
}

/// The vendor's name from the ID database, or its id in four hex digits
/// when the database has none, whatever wording the library itself would use.
std::string vendor_name_of(pci_access* pacc, const pci_dev* dev) {
    char name_buffer[k_lookup_buffer_size];
    const char* name =
        pci_lookup_name(pacc, name_buffer, sizeof name_buffer,
                        PCI_LOOKUP_VENDOR | PCI_LOOKUP_NO_NUMBERS, dev->vendor_id, dev->device_id);
    return name != nullptr ? cut_to(name, k_name_slot_chars) : four_hex_digits(dev->vendor_id);
}

}  // namespace

int32_t get_interface_list(std::vector<std::string>& pppif, std::vector<std::string>& vendor_name,
                           const int32_t* pmatch_pattern, int pattern_count, int32_t* pif_count,
                           std::vector<int32_t>* vendor_ids) {
    pppif.clear();
    vendor_name.clear();
    if (vendor_ids != nullptr) {
        vendor_ids->clear();
    }
    const pci_library library;
    pci_access* pacc = library.access();
    pci_filter filter{};
    pci_filter_init(pacc, &filter);

    int32_t listed = 0;
    int left_out = 0;
    for (const std::string& entry :
         one_per_device(class_functions(pacc, pmatch_pattern, pattern_count))) {
        if (pci_filter_parse_pciid(&filter, entry.c_str()) != nullptr) {
            continue;
        }
        if (listed == k_max_interfaces) {
            ++left_out;
            continue;
        }
        pci_dev* dev = pci_get_dev(pacc, filter.domain, filter.bus, filter.slot, filter.func);
        if (dev == nullptr) {
            continue;
        }
        pci_fill_info(dev, k_pci_fill_flags);
        pppif.push_back(address_text(dev));
        vendor_name.push_back(vendor_name_of(pacc, dev));
        if (vendor_ids != nullptr) {
            vendor_ids->push_back(dev->vendor_id);
        }
        pci_free_dev(dev);
        ++listed;
    }

    if (left_out > 0) {
        std::fprintf(stderr,
                     "ERROR: %d PCI functions of the fabric class beyond the first 100 were left "
                     "out\n",
                     left_out);
    }
    if (pif_count != nullptr) {
        *pif_count = listed;
    }
    if (listed == 0) {
        std::fputs("NO Interface Found\n", stdout);
        return 1;
    }
    return 0;
}

const char* pci_filter_parse_pciid(struct pci_filter* f, const char* str) {
    const std::string_view text(str != nullptr ? str : "");
    const size_t first_colon = text.find(':');
    const size_t last_colon = text.rfind(':');
    const size_t first_dot = text.find('.');

    // Domain: the part before the first colon, all of it, so that a domain
    // beyond four digits is refused rather than read as another domain.
    if (!read_address_part(text.substr(0, first_colon), k_max_domain, f->domain)) {
        return "Invalid domain number";
    }

    std::string_view bus;
    if (first_colon != std::string_view::npos) {
        const std::string_view rest = text.substr(first_colon + 1);
        bus = rest.substr(0, std::min(rest.find(':'), size_t{2}));
    }
    if (!read_address_part(bus, k_max_bus, f->bus)) {
        return "Invalid bus number";
    }

    if (last_colon == std::string_view::npos || first_dot == std::string_view::npos) {
        return "Invalid input. Either colon or dot missing!";
    }

    std::string_view slot;
    if (first_dot > last_colon) {
        slot = text.substr(last_colon + 1, std::min(first_dot - last_colon - 1, size_t{2}));
    }
    if (!read_address_part(slot, k_max_slot, f->slot)) {
        return "Invalid slot number";
    }

    if (!read_address_part(text.substr(first_dot + 1), k_max_function, f->func)) {
        return "Invalid function number";
    }
    return nullptr;
}

int32_t cmp_pci_id_nums(const void* pci_id1, const void* pci_id2) {
    const auto* a = static_cast<const std::string*>(pci_id1);
    const auto* b = static_cast<const std::string*>(pci_id2);
    return strcasecmp(a->c_str(), b->c_str());
}

int32_t get_pci_info(const char* pbus_info, int32_t* ppci_ven, int32_t* ppci_dev,
                     int32_t* ppci_sub_ven, int32_t* ppci_sub_dev) {
    if (pbus_info == nullptr || pbus_info[0] == '\0') {
        return 1;
    }
    unsigned values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        const std::string path =
            system_paths::pci_devices_dir() + "/" + pbus_info + "/" + k_pci_id_files[i];
        const sysfs_id::reading read = sysfs_id::read_file(path);
        if (read.open_error != 0) {
            std::fprintf(stderr, "ERROR: could not open %s (errno=%d), %s,%d\n", path.c_str(),
                         read.open_error, k_source_file, __LINE__);
            return 1;
        }
        // A value that cannot be read stays 0, and -u refuses the device.
        values[i] = read.value.value_or(0);
    }
    *ppci_ven = static_cast<int32_t>(values[0]);
    *ppci_dev = static_cast<int32_t>(values[1]);
    *ppci_sub_ven = static_cast<int32_t>(values[2]);
    *ppci_sub_dev = static_cast<int32_t>(values[3]);
    return 0;
}

std::optional<pci_ids> read_pci_ids(const std::string& address, std::string& why) {
    unsigned values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        const std::string path =
            system_paths::pci_devices_dir() + "/" + address + "/" + k_pci_id_files[i];
        const sysfs_id::reading read = sysfs_id::read_file(path);
        if (!read.value) {
            why = path + ": " + read.why;
            return std::nullopt;
        }
        values[i] = *read.value;
    }
    return pci_ids{values[0], values[1], values[2], values[3]};
}

// ---------------------------------------------------------------------------
// Adapter probes

std::string resource_file(const std::string& address) {
    return system_paths::pci_devices_dir() + "/" + address + "/resource0";
}

int32_t get_firmware_version(const char* pbus_info, text* ppfw) {
    // Each adapter is asked by its own resource file: without one the tool
    // answers for whichever adapter it reads by default. The address becomes
    // that file's path, so it is an address or nothing runs.
    if (!is_safe_address(pbus_info)) {
        return 1;
    }
    // Standard output through the pipe; standard error reaches the console.
    process::command_pipe pipe({k_firmware_tool,
                                {k_firmware_tool, "-d", resource_file(pbus_info), "-V", "-o"},
                                process::output::into_pipe,
                                process::output::inherit});
    if (!pipe.is_open()) {
        std::fputs("\n ERROR during fetching the firmware version via hfi1_eprom\n\n", stderr);
        return 1;
    }
    const int32_t result = scan_firmware_version(pipe.stream(), ppfw);
    pipe.finish();
    return result;
}

int32_t get_card_type(const char* pif, text* dev_type) {
    if (!is_safe_address(pif)) {
        return 1;
    }
    // Standard output and error through the one pipe, as "2>&1" gave them.
    const std::string lspci = system_paths::lspci();
    process::command_pipe pipe(
        {lspci, {lspci, "-nv", "-s", pif}, process::output::into_pipe, process::output::into_pipe});
    if (!pipe.is_open()) {
        std::fputs("\n ERROR to find the card type of given bus id\n\n", stderr);
        return 1;
    }
    const int32_t result = scan_card_type(pipe.stream(), dev_type);
    pipe.finish();
    return result;
}

int32_t scan_firmware_version(FILE* stream, text* ppfw) {
    std::string piece;
    while (process::read_piece(stream, piece)) {
        const std::string_view line = as_c_line(piece);
        if (!contains_ignoring_case(line, k_version_search)) {
            continue;
        }
        std::string version;
        for (size_t i = k_version_start; i < line.size(); ++i) {
            if (version.size() == k_version_text_chars) {
                break;
            }
            if (is_version_char(line[i])) {
                version.push_back(line[i]);
            }
        }
        const bool found = !version.empty();
        *ppfw = std::move(version);
        return found ? 0 : 1;
    }
    return 1;
}

int32_t scan_card_type(FILE* stream, text* dev_type) {
    std::string piece;
    while (process::read_piece(stream, piece)) {
        const std::string_view line = as_c_line(piece);
        if (line.find(k_subsystem_search) == std::string_view::npos) {
            continue;
        }
        std::string cleaned;
        for (size_t i = k_subsystem_start; i < line.size(); ++i) {
            if (line[i] != ' ') {
                cleaned.push_back(line[i]);
            }
        }
        // The last copied character is normally the line end.
        if (!cleaned.empty()) {
            cleaned.pop_back();
        }
        const size_t colon = cleaned.rfind(':');
        std::string card_type = colon == std::string::npos ? cleaned : cleaned.substr(colon + 1);
        if (card_type.size() > k_card_type_chars) {
            card_type.erase(0, card_type.size() - k_card_type_chars);
        }
        *dev_type = std::move(card_type);
        return cleaned.empty() ? 1 : 0;
    }
    return 1;
}
