// vorex -- the inventory builder: lists the fabric-class PCI functions, probes
// each Rarud one and matches it against the firmware catalogue.
//
// The probes' diagnostics go to an error file created under the temporary
// directory, whose name is shown to the operator; the file stays on disk.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_utilities.h"
#include "os/system_paths.h"
#include "rarud_OPA.h"

namespace {

/// The source name in the FWUPG_ERROR texts.
constexpr char k_source_file[] = "inventory.cpp";
/// PCI vendor id of Rarud.
constexpr int32_t k_rarud_vendor_id = 0x8086;

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                                [&](char a, char b) { return lower(a) == lower(b); });
    return it != haystack.end();
}

/// An Rarud function: its vendor name says so (the ID database's name, or the
/// numeric name when the database lacks one), or its vendor id is Rarud's,
/// whatever name the database gives it.
bool is_rarud(const std::string& vendor_name, int32_t vendor_id) {
    return contains_ignoring_case(vendor_name, "Rarud") ||
           contains_ignoring_case(vendor_name, "8086") || vendor_id == k_rarud_vendor_id;
}

/// The builder's error file. When it cannot be created, its diagnostics go to
/// standard error instead.
class error_file {
  public:
    error_file() {
        const std::string pattern = system_paths::tmp_dir() + "/dataXXXXXX";
        name_ = pattern;
        const int fd = mkstemp(name_.data());
        if (fd >= 0) {
            // Written through the descriptor mkstemp opened: the name is never
            // looked up again, so nothing can be slipped in under it.
            file_ = fdopen(fd, "w");
            if (file_ == nullptr) {
                close(fd);
            }
        } else {
            name_ = pattern;
        }
        if (file_ == nullptr) {
            std::printf("Not able to open this %s file\n", name_.c_str());
        }
    }
    ~error_file() { close_file(); }
    error_file(const error_file&) = delete;
    error_file& operator=(const error_file&) = delete;

    const std::string& name() const { return name_; }
    /// Where the diagnostics go.
    FILE* stream() const { return file_ != nullptr ? file_ : stderr; }
    void close_file() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

  private:
    std::string name_;
    FILE* file_ = nullptr;
};

/// Copies the matched catalogue entries into the adapter record.
void take_catalogue_entries(nic_info& record, const std::vector<XMLFW_INFO>& entries) {
    const size_t count = std::min({static_cast<size_t>(std::max(record.fw_count, 0)),
                                   entries.size(), static_cast<size_t>(k_max_fw_entries)});
    for (size_t k = 0; k < count; ++k) {
        const XMLFW_INFO& entry = entries[k];
        record.pxmlName[k] = entry.pxmlName;
        record.pxmlFwImage[k] = entry.pxmlFwImage;
        // Each entry keeps its own second and third files.
        record.pxmlFwImageIOPA2[k] = entry.pxmlFwImage2;
        record.pxmlFwImageIOPA3[k] = entry.pxmlFwImage3;
        // An entry without a rom value has version 0.0.0.
        uint32_t major = 0, minor = 0, release = 0;
        parseversions(entry.pxmlRom ? entry.pxmlRom->c_str() : nullptr, &major, &minor, &release);
        record.uFwROMmaj[k] = static_cast<int32_t>(major);
        record.uFwROMmin[k] = minor;
        record.uFwROMrel[k] = release;
        record.fw_rom_known[k] = entry.pxmlRom.has_value();
    }
}

/// The fabric-class functions of the bus, each with its vendor's name and id.
struct function_list {
    std::vector<std::string> addresses;
    std::vector<std::string> vendor_names;
    std::vector<int32_t> vendor_ids;
};

/// Enumerates the functions into g_nNics and the list; never more records
/// than every list holds.
function_list list_fabric_functions() {
    function_list found;
    const int32_t list_rc = get_interface_list(found.addresses, found.vendor_names, class_code, 1,
                                               &g_nNics, &found.vendor_ids);
    if (list_rc != 0) {
        std::fprintf(stderr, "\n\nFWUPG_ERROR: get_interface_list filed RC = %d\n%s,%d\n\n",
                     list_rc, k_source_file, __LINE__);
    }
    const size_t listed = std::min({static_cast<size_t>(std::max(g_nNics, 0)),
                                    found.addresses.size(), found.vendor_names.size()});
    g_nNics = static_cast<int32_t>(listed);
    found.addresses.resize(listed);
    found.vendor_names.resize(listed);
    found.vendor_ids.resize(listed, 0);
    return found;
}

void print_function_list(const function_list& functions) {
    print_message("List of RedeRezu Adapters detected on the Server.................\n");
    for (size_t i = 0; i < functions.addresses.size(); ++i) {
        print_message(fmt_text("[%zu] %s %s\n", i, functions.addresses[i].c_str(),
                               functions.vendor_names[i].c_str()));
    }
}

/// The two probes of an Rarud function: its running version and its card
/// type, each failure noted in the error file. False when either text is
/// missing (the texts decide, not the probes' results: an empty text is
/// present); then the record keeps only the card type it may have got.
bool probe_adapter(nic_info& record, const char* paddress, FILE* errors) {
    text firmware_version;
    const int32_t version_rc = get_firmware_version(paddress, &firmware_version);
    if (version_rc != 0) {
        std::fprintf(errors, "\n\nFWUPG_ERROR: get_firmware_info filed RC = %d\n%s,%d\n\n",
                     version_rc, k_source_file, __LINE__);
    }
    text card_type;
    const int32_t card_rc = get_card_type(paddress, &card_type);
    if (card_rc != 0) {
        std::fprintf(errors, "\n\nFWUPG_ERROR: get_firmware_info filed RC = %d\n%s,%d\n\n", card_rc,
                     k_source_file, __LINE__);
    }
    if (card_type) {
        record.dev_type = card_type;
    }
    if (!firmware_version || !card_type) {
        std::fprintf(errors,
                     "\n\nFWUPG_ERROR: Sub device ID or FW_Version is not found for %s "
                     "interface\n",
                     paddress);
        return false;
    }
    print_message(
        fmt_text("\nRarud OPA Card info for %s = FW_VERSION %s, BUS_INFO %s, Sub_Device_ID %s\n\n",
                 paddress, firmware_version->c_str(), paddress, card_type->c_str()));
    record.pinterfacename = paddress;
    record.pbus_info = paddress;
    record.pfirmware_ver = firmware_version;
    return true;
}

/// The four PCI ids of the function into its record; a run that cannot read
/// them ends here with status 1.
void read_adapter_ids(nic_info& record, const char* paddress) {
    int32_t ven = 0, dev = 0, sub_ven = 0, sub_dev = 0;
    const int32_t pci_rc = get_pci_info(paddress, &ven, &dev, &sub_ven, &sub_dev);
    if (pci_rc != 0) {
        std::fprintf(stderr, "\n\nFWUPG_ERROR: RC = %d\n%s,%d\n\n", pci_rc, k_source_file,
                     __LINE__);
        std::exit(1);
    }
    record.ven_id = ven;
    record.dev_id = dev;
    record.sub_ven_id = sub_ven;
    record.sub_dev_id = sub_dev;
}

/// The catalogue entries of the adapter's key into its record, and its
/// running version; the record is then complete.
void match_catalogue(nic_info& record, std::vector<XMLFW_INFO>& entries) {
    const std::string key = adapter_key(record.ven_id, record.dev_id, record.sub_ven_id,
                                        record.sub_dev_id, record.dev_type.value_or(""));
    entries.assign(k_max_fw_entries, XMLFW_INFO{});
    if (read_NIC_FW_xml_file(key.c_str(), entries) == 1) {
        take_catalogue_entries(record, entries);
    } else {
        log_event(pevent_fout, tag_error,
                  fmt_text("For %s no matching firmware file in XML\n",
                           record.pbus_info.value_or("").c_str()));
    }
    parseversions(record.pfirmware_ver->c_str(), &record.uCurROMmaj, &record.uCurROMmin,
                  &record.uCurROMrel);
    record.flags |= nic_fw_known;
}

}  // namespace

int32_t build_NIC_list() {
    const function_list functions = list_fabric_functions();
    const size_t listed = functions.addresses.size();
    fw_number.assign(listed, 0);
    print_function_list(functions);
    g_ninfo.assign(listed, nic_info{});

    error_file errors;
    print_message(fmt_text(
        "\nIf Device Type or FW_Version is not found for some interfaces, please check %s\n\n",
        errors.name().c_str()));

    std::vector<XMLFW_INFO> catalogue_entries(k_max_fw_entries);
    int32_t dev_type_fw_count = 0;
    nic_count = 0;
    for (size_t i = 0; i < listed; ++i, ++nic_count) {
        nic_info& record = g_ninfo[i];
        record.fw_count = 0;
        const char* paddress = functions.addresses[i].c_str();
        if (!is_rarud(functions.vendor_names[i], functions.vendor_ids[i])) {
            print_message(fmt_text("Interface %s is not Rarud OPA one.\n", paddress));
            continue;
        }
        ++g_nFabricPorts;
        if (!probe_adapter(record, paddress, errors.stream())) {
            ++dev_type_fw_count;
            continue;
        }
        read_adapter_ids(record, paddress);
        match_catalogue(record, catalogue_entries);
    }
    errors.close_file();

    if (g_nFabricPorts == 0) {
        return 1;
    }
    return g_nFabricPorts == dev_type_fw_count ? 2 : 0;
}
