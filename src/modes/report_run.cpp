// vorex -- the -u mode's run: each device of a loaded report checked, looked
// up in the catalogue and handed to the flashing sequence.
#include <optional>
#include <string>
#include <vector>

#include "flashing/flashing.h"
#include "modes/report_checks.h"
#include "modes/report_upgrade.h"
#include "os/run_lock.h"

namespace {

/// How one report device ended, for the two closing rules.
struct device_result {
    bool error = false;      ///< counts for the error count of the closing rule
    bool not_whole = false;  ///< the report asked to flash it, and it was not flashed whole
};

/// How the messages name device i: by its address once it is one, else by
/// its place in the report (what stands there may be anything).
std::string device_name(const nic_info& nic, int32_t i) {
    return is_pci_address(nic.pbus_info) ? *nic.pbus_info : fmt_text("%d", i + 1);
}

/// A device the report asks to flash that is not flashed: one "[ERROR]    "
/// line, and its flash history record.
device_result refuse(int32_t i, const std::string& why) {
    log_event(pevent_fout, tag_error,
              fmt_text("read_discovery_report: device %s %s, not flashed\n",
                       device_name(g_ninfo[static_cast<size_t>(i)], i).c_str(), why.c_str()));
    flashing::carry_out(flashing::refused_plan(static_cast<uint32_t>(i), why));
    return {true, true};
}

/// Is the function at the device's address the one the report describes?
/// Why not, when it is not.
std::optional<std::string> identity_problem(const nic_info& nic, const std::string& card_type) {
    // The address becomes a path under sysfs handed to a flashing tool.
    if (!is_pci_address(nic.pbus_info)) {
        return "has no valid PCI address (" + report_checks::loggable(nic.pbus_info.value_or("")) +
               ")";
    }
    if (std::optional<std::string> mismatch = report_checks::identity_mismatch(nic)) {
        return mismatch;
    }
    return report_checks::card_type_mismatch(nic, card_type);
}

/// Gives the record the images of the chosen catalogue entry, and the
/// version it writes, which the read-back after the steps must find (an
/// entry without a rom value has version 0.0.0).
void take_entry(nic_info& nic, const XMLFW_INFO& images) {
    // The entry's own name, which the flash history gives: the report's
    // product_id is the name of the card type's first entry.
    nic.pxmlName[0] = images.pxmlName;
    nic.pxmlFwImage[0] = images.pxmlFwImage;
    nic.pxmlFwImageIOPA2[0] = images.pxmlFwImage2;
    nic.pxmlFwImageIOPA3[0] = images.pxmlFwImage3;
    nic.pFwPath = images.pxmlFwImage;
    uint32_t rom_major = 0;
    parseversions(images.pxmlRom ? images.pxmlRom->c_str() : nullptr, &rom_major, &nic.uFwROMmin[0],
                  &nic.uFwROMrel[0]);
    nic.uFwROMmaj[0] = static_cast<int32_t>(rom_major);
    nic.fw_rom_known[0] = images.pxmlRom.has_value();
}

/// Checks one device, looks it up in the catalogue and hands it to the
/// flashing sequence with the images of the entry its report offers. Every
/// refusal comes before the first step, with one "[ERROR]    " line.
device_result handle_report_device(int32_t i, std::vector<XMLFW_INFO>& matches) {
    nic_info& nic = g_ninfo[static_cast<size_t>(i)];
    const std::string& card_type = firmware_id[static_cast<size_t>(i)];
    const bool wanted = (nic.flags & nic_to_flash) != 0;
    const std::string key =
        adapter_key(nic.ven_id, nic.dev_id, nic.sub_ven_id, nic.sub_dev_id, card_type);
    if (wanted) {
        if (const std::optional<std::string> problem = identity_problem(nic, card_type)) {
            return refuse(i, *problem);
        }
    }
    // No catalogue key can be that long: no match.
    const bool too_long = card_type.size() > k_firmware_id_max;
    matches.assign(static_cast<size_t>(k_max_fw_entries), XMLFW_INFO{});
    if (too_long || read_NIC_FW_xml_file(key.c_str(), matches) != 1) {
        if (!wanted) {
            return {true, false};
        }
        return refuse(i, too_long ? "has a firmware_id too long for any catalogue entry"
                                  : "has no catalogue entry for " + report_checks::loggable(key));
    }

    // The entry of the version the report offers, which the administrator
    // reviewed; not simply the first of the card type's entries.
    size_t chosen = 0;
    if (wanted) {
        const std::string offered = nic.poffered_version.value_or("");
        const std::optional<size_t> entry =
            report_checks::offered_entry(matches, nic.fw_count, offered);
        if (!entry) {
            return refuse(i, offered.empty()
                                 ? std::string("is offered no version by the report")
                                 : "is offered version " + report_checks::loggable(offered) +
                                       ", which no catalogue entry for it has");
        }
        chosen = *entry;
    }
    take_entry(nic, matches[chosen]);

    const bool failed_before = (g_iFlag & run_failed) != 0;
    const int32_t result = do_update_firmware(static_cast<uint32_t>(i));
    const bool failed_now = !failed_before && (g_iFlag & run_failed) != 0;
    // run_failed stays set for the rest of the run: every later device counts.
    return {(g_iFlag & run_failed) != 0, wanted && (result != 0 || failed_now)};
}

}  // namespace

int32_t flash_report_devices(int32_t deviceCnt) {
    std::vector<XMLFW_INFO> matches;
    int32_t errors = 0;
    int32_t to_flash = 0;
    int32_t not_flashed = 0;
    read_discovery = 1;
    nic_count = 0;
    const int32_t records = static_cast<int32_t>(g_ninfo.size());
    for (int32_t i = 0; i < deviceCnt && i < records; ++i, ++nic_count) {
        if ((g_ninfo[static_cast<size_t>(i)].flags & nic_to_flash) != 0) {
            ++to_flash;
        }
        const device_result result = handle_report_device(i, matches);
        errors += result.error ? 1 : 0;
        not_flashed += result.not_whole ? 1 : 0;
    }

    if (errors >= deviceCnt) {
        log_event(pevent_fout, tag_error, "read_discovery_report: Error at read_NIC_FW_xml_file\n");
        return 2;
    }
    if (not_flashed > 0) {
        // A run that left any adapter it was asked to flash unwritten or
        // partly written has failed, however many others it flashed.
        log_event(pevent_fout, tag_error,
                  fmt_text("read_discovery_report: %d of %d devices to flash were not flashed\n",
                           not_flashed, to_flash));
        return 2;
    }
    return 0;
}

int32_t run_report_upgrade(const std::string& path) {
    int32_t deviceCnt = 0;
    if (load_discovery_report(path, deviceCnt) != 0) {
        return 2;
    }
    return flash_report_devices(deviceCnt);
}

void reset_report_globals() {
    g_ninfo.clear();
    firmware_id.clear();
    bus_info.clear();
    read_discovery = 0;
    nic_count = 0;
    sub_dev_id_new.clear();
    sub_ven_id_new.clear();
    g_iFlag &= ~(run_failed | run_flashed | run_notice_logged);
}

int32_t read_discovery_report() {
    silent = 2;
    open_event_log();
    if (const int32_t busy = run_lock::acquire(run_lock::kind::exclusive); busy != 0) {
        return busy;
    }
    return run_report_upgrade(g_XMLDiscoveryReport);
}
