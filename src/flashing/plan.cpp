// vorex -- the plan half of flashing one adapter: the choice of its catalogue
// entry and every check that must pass before its first step (resource file,
// the three images, both tools, the HFI unit). Nothing here writes the
// adapter; every refusal of an adapter is made here. The images' sums for
// the flash history are taken here too, from the descriptors checked.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "flashing/flashing.h"
#include "flashing/hfi_unit.h"
#include "flashing/tool_check.h"
#include "rarud_OPA.h"

namespace flashing {
namespace {

/// Longest image path the flashing step hands on (its buffers hold 1000
/// characters): a longer one would be cut and name another file.
constexpr size_t k_image_path_max = 999;
/// Longest resource path, for the same reason (buffer of 4096 characters).
constexpr size_t k_resource_path_max = 4095;

constexpr const char* k_image_ordinals[k_step_count] = {"first", "second", "third"};

const char* text_or_empty(const text& value) {
    return value ? value->c_str() : "";
}

/// The catalogue entry whose version text equals the last row of ver_buf.
std::optional<int> chosen_entry(const nic_info& nic, int count) {
    if (count <= 0 || ver_buf.size() < static_cast<size_t>(count)) {
        return std::nullopt;
    }
    const std::string& newest = ver_buf[static_cast<size_t>(count) - 1];
    for (int i = 0; i < count; ++i) {
        if (version_text(static_cast<uint32_t>(nic.uFwROMmaj[i]), nic.uFwROMmin[i],
                         nic.uFwROMrel[i]) == newest) {
            return i;
        }
    }
    return std::nullopt;
}

/// Logs why the adapter is not flashed, marks the run as failed, and keeps
/// the reason in the plan.
void note_refusal(plan& p, const std::string& reason) {
    log_event(
        pevent_fout, tag_error,
        fmt_text("Firmware Upgrade not started for %s: %s\n", p.adapter.c_str(), reason.c_str()));
    g_iFlag |= run_failed;
    p.refusal = reason;
}

/// What is wrong with the adapter's resource file, nullopt when it is there.
std::optional<std::string> resource_problem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        return "resource file " + path +
               (error == ENOENT ? " is absent"
                                : fmt_text(" cannot be read (%s)", std::strerror(error)));
    }
    if (!S_ISREG(info.st_mode)) {
        return "resource file " + path + " is not a regular file";
    }
    return std::nullopt;
}

/// The upgrade run's part of the plan: the entry, the notice, the selection
/// line and the compact MAC. False when the chosen version matches no entry.
bool choose_in_upgrade_run(uint32_t uNicIdx, nic_info& nic, int count, plan& p) {
    const std::optional<int> chosen = chosen_entry(nic, count);
    if (!chosen) {
        print_message(
            "You have not entered the right Index for firmware version "
            "....................\n");
        return false;
    }
    p.entry = *chosen;
    if (uNicIdx < fw_number.size()) {
        fw_number[uNicIdx] = p.entry;
    }
    if ((g_iFlag & run_notice_logged) == 0) {
        g_iFlag |= run_notice_logged;
        log_event(pevent_fout, tag_info,
                  "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n");
    }
    log_event(pevent_fout, tag_info,
              fmt_text("\nSelecting %s MAC: %-12s \n", text_or_empty(nic.pxmlName[p.entry]),
                       text_or_empty(nic.pcurrent_mac)));
    nic.pcurrent_mac = format_mac(text_or_empty(nic.pcurrent_mac));
    return true;
}

/// What the record says of the adapter itself, in every plan: address, the
/// name messages give it, ids, card type, MAC text and running version.
void describe(const nic_info& nic, plan& p) {
    p.address = nic.pbus_info.value_or("");
    p.adapter =
        nic.pbus_info ? "interface " + *nic.pbus_info : fmt_text("HFI %llu", p.index + 1ULL);
    p.ids = {static_cast<unsigned>(nic.ven_id), static_cast<unsigned>(nic.dev_id),
             static_cast<unsigned>(nic.sub_ven_id), static_cast<unsigned>(nic.sub_dev_id)};
    p.card_type = read_discovery != 0 && p.index < firmware_id.size() ? firmware_id[p.index]
                                                                      : nic.dev_type.value_or("");
    p.mac = nic.pcurrent_mac.value_or("");
    p.from_version = version_text(nic.uCurROMmaj, nic.uCurROMmin, nic.uCurROMrel);
}

/// The three files of the one entry, with the paths the tools are given.
std::optional<std::string> name_images(const nic_info& nic, size_t entry, plan& p) {
    const text* names[k_step_count] = {&nic.pxmlFwImage[entry], &nic.pxmlFwImageIOPA2[entry],
                                       &nic.pxmlFwImageIOPA3[entry]};
    for (size_t k = 0; k < k_step_count; ++k) {
        if (!*names[k]) {
            return fmt_text("no %s image name", k_image_ordinals[k]);
        }
        p.images[k].name = **names[k];
        p.images[k].path = std::string(g_FwDir) + p.images[k].name;
        if (p.images[k].path.size() > k_image_path_max) {
            return fmt_text("%s image path too long", k_image_ordinals[k]);
        }
    }
    return std::nullopt;
}

/// Each image checked and kept open, and the sum of the bytes the steps
/// will read taken from that descriptor, before any step runs.
std::optional<std::string> check_images(plan& p) {
    for (planned_image& image : p.images) {
        if (const std::optional<std::string> problem = check_image(image.path, image.file)) {
            return "image file " + image.path + " " + *problem;
        }
        image.digest = sha256_of_descriptor(image.file.fd());
        if (!image.digest.failure.empty()) {
            log_event(pevent_fout, tag_warning,
                      fmt_text("No SHA-256 of image file %s for the flash history: %s\n",
                               image.path.c_str(), image.digest.failure.c_str()));
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_tools(const plan& p) {
    for (const std::string* tool : {&p.eprom, &p.tmmtool}) {
        if (const std::optional<std::string> problem = tool_problem(*tool)) {
            return "tool " + *tool + " " + *problem;
        }
    }
    return std::nullopt;
}

/// Every check that must pass before the adapter's first step, in order;
/// the first one that fails says why. A step that fails for want of its
/// file or its program would leave the adapter half-written.
std::optional<std::string> check_before_first_step(const nic_info& nic, size_t entry, plan& p) {
    if (!nic.pbus_info) {
        return "no PCI address";
    }
    if (!nic.fw_rom_known[entry]) {
        // Written, it could never be read back against anything.
        return "catalogue entry " +
               (p.entry_name.empty() ? std::string("without a name") : "\"" + p.entry_name + "\"") +
               " has no rom version";
    }
    p.resource = resource_file(p.address);
    if (p.resource.size() > k_resource_path_max) {
        return "resource path too long";
    }
    if (std::optional<std::string> problem = name_images(nic, entry, p)) {
        return problem;
    }
    if (std::optional<std::string> problem = resource_problem(p.resource)) {
        return problem;
    }
    if (std::optional<std::string> problem = check_images(p)) {
        return problem;
    }
    if (std::optional<std::string> problem = check_tools(p)) {
        return problem;
    }
    // The third step names the adapter by its HFI unit, not by its place in
    // the inventory or the report.
    std::string why;
    p.hfi_unit = find_hfi_unit(p.address, why);
    if (!p.hfi_unit) {
        return why;
    }
    p.hfi_number = std::to_string(*p.hfi_unit + 1ULL);
    return std::nullopt;
}

}  // namespace

plan refused_plan(uint32_t uNicIdx, const std::string& reason) {
    plan p;
    p.index = uNicIdx;
    if (uNicIdx < g_ninfo.size()) {
        describe(g_ninfo[uNicIdx], p);
    }
    p.refusal = reason;
    return p;
}

std::optional<plan> plan_flashing(uint32_t uNicIdx) {
    if (uNicIdx >= g_ninfo.size()) {
        return std::nullopt;
    }
    nic_info& nic = g_ninfo[uNicIdx];
    if ((nic.flags & nic_to_flash) == 0) {
        return std::nullopt;
    }
    if (nic.fw_count <= 0) {
        print_message("Quitting......................as nothing found in repository\n");
        return std::nullopt;
    }
    const int count = std::min(nic.fw_count, k_max_fw_entries);

    plan p;
    p.index = uNicIdx;
    if (read_discovery == 0 && !choose_in_upgrade_run(uNicIdx, nic, count, p)) {
        return std::nullopt;
    }
    // The report-driven run flashes the entry the report's device was given
    // (element 0 of the record).
    const auto entry = static_cast<size_t>(p.entry);
    describe(nic, p);
    p.entry_name = nic.pxmlName[entry].value_or("");
    p.to_version = version_text(static_cast<uint32_t>(nic.uFwROMmaj[entry]), nic.uFwROMmin[entry],
                                nic.uFwROMrel[entry]);
    p.eprom = std::string(g_FwDir) + "hfi1_eprom";
    p.tmmtool = std::string(g_FwDir) + "opatmmtool";
    if (const std::optional<std::string> refusal = check_before_first_step(nic, entry, p)) {
        note_refusal(p, *refusal);
    }
    return p;
}

}  // namespace flashing
