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
#include "rarud_OPA.h"
#include "os/system_paths.h"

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
    }
}

}  // namespace

int32_t build_NIC_list() {
    std::vector<XMLFW_INFO> catalogue_entries(k_max_fw_entries);

    std::vector<std::string> addresses;
    std::vector<std::string> vendor_names;
    std::vector<int32_t> vendor_ids;
    const int32_t list_rc =
        get_interface_list(addresses, vendor_names, class_code, 1, &g_nNics, &vendor_ids);
    if (list_rc != 0) {
        std::fprintf(stderr, "\n\nFWUPG_ERROR: get_interface_list filed RC = %d\n%s,%d\n\n",
                     list_rc, k_source_file, __LINE__);
    }
    // Never more records than the lists hold.
    const size_t listed = std::min(
        {static_cast<size_t>(std::max(g_nNics, 0)), addresses.size(), vendor_names.size()});
    g_nNics = static_cast<int32_t>(listed);
    vendor_ids.resize(listed, 0);

    fw_number.assign(listed, 0);

    print_message("List of RedeRezu Adapters detected on the Server.................\n");
    for (size_t i = 0; i < listed; ++i) {
        print_message(fmt_text("[%zu] %s %s\n", i, addresses[i].c_str(), vendor_names[i].c_str()));
    }

    g_ninfo.assign(listed, nic_info{});

    error_file errors;
    print_message(fmt_text(
        "\nIf Device Type or FW_Version is not found for some interfaces, please check %s\n\n",
        errors.name().c_str()));

    int32_t dev_type_fw_count = 0;
    nic_count = 0;
    for (size_t i = 0; i < listed; ++i, ++nic_count) {
        nic_info& record = g_ninfo[i];
        record.fw_count = 0;
        const std::string& address = addresses[i];
        const char* paddress = address.c_str();

        if (!is_rarud(vendor_names[i], vendor_ids[i])) {
            print_message(fmt_text("Interface %s is not Rarud OPA one.\n", paddress));
            continue;
        }
        ++g_nFabricPorts;

        text firmware_version;
        const int32_t version_rc = get_firmware_version(paddress, &firmware_version);
        if (version_rc != 0) {
            std::fprintf(errors.stream(),
                         "\n\nFWUPG_ERROR: get_firmware_info filed RC = %d\n%s,%d\n\n", version_rc,
                         k_source_file, __LINE__);
        }
        text card_type;
        const int32_t card_rc = get_card_type(paddress, &card_type);
        if (card_rc != 0) {
            std::fprintf(errors.stream(),
                         "\n\nFWUPG_ERROR: get_firmware_info filed RC = %d\n%s,%d\n\n", card_rc,
                         k_source_file, __LINE__);
        }
        if (card_type) {
            record.dev_type = card_type;
        }

        // The texts decide, not the probes' results: an empty text is present.
        if (!firmware_version || !card_type) {
            std::fprintf(errors.stream(),
                         "\n\nFWUPG_ERROR: Sub device ID or FW_Version is not found for %s "
                         "interface\n",
                         paddress);
            ++dev_type_fw_count;
            continue;
        }

        print_message(fmt_text(
            "\nRarud OPA Card info for %s = FW_VERSION %s, BUS_INFO %s, Sub_Device_ID %s\n\n",
            paddress, firmware_version->c_str(), paddress, card_type->c_str()));
        record.pinterfacename = address;
        record.pbus_info = address;
        record.pfirmware_ver = firmware_version;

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

        const std::string pciIdString = fmt_text(
            "%04X-%04X-%04X-%04X-%s", static_cast<unsigned>(ven), static_cast<unsigned>(dev),
            static_cast<unsigned>(sub_ven), static_cast<unsigned>(sub_dev), card_type->c_str());
        sub_dev_id_new = fmt_text("%04X", static_cast<unsigned>(sub_dev));
        sub_ven_id_new = fmt_text("%04X", static_cast<unsigned>(sub_ven));

        catalogue_entries.assign(k_max_fw_entries, XMLFW_INFO{});
        if (read_NIC_FW_xml_file(pciIdString.c_str(), catalogue_entries) == 1) {
            take_catalogue_entries(record, catalogue_entries);
        } else {
            log_event(pevent_fout, tag_error,
                               fmt_text("For %s no matching firmware file in XML\n", paddress));
        }

        parseversions(record.pfirmware_ver->c_str(), &record.uCurROMmaj, &record.uCurROMmin,
                      &record.uCurROMrel);
        record.flags |= nic_fw_known;
    }

    errors.close_file();

    int32_t result = 0;
    if (g_nFabricPorts == dev_type_fw_count) {
        result = 2;
    }
    if (g_nFabricPorts == 0) {
        result = 1;
    }
    return result;
}
