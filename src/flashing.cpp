// vorex -- the flashing sequence of one adapter: the choice of its catalogue
// entry, then hfi1_eprom twice and opatmmtool once, each in a child process.
//
// The outcome travels in the run-state bits run_flashed and run_failed of
// g_iFlag; the first failing step ends the sequence for the adapter.
//
// Nothing may leave an adapter half-written or written with images of two
// entries: the three files are checked before the first step and come from
// one catalogue entry; from the first step to the end of the sequence the
// terminating signals are held and a logind lock holds off shutdown; a held
// signal ends the run once the sequence is over.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_check.h"
#include "process.h"
#include "rarud_OPA.h"
#include "shutdown_inhibitor.h"
#include "system_paths.h"

namespace {

/// Longest image path the flashing step hands on (its buffers hold 1000
/// characters): a longer one would be cut and name another file.
constexpr size_t k_image_path_max = 999;
/// Longest resource path, for the same reason (buffer of 4096 characters).
constexpr size_t k_resource_path_max = 4095;

/// Character positions of the six digit pairs in xx:xx:xx:xx:xx:xx.
constexpr size_t k_mac_digit_positions[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16};

const char* text_or_empty(const text& value) {
    return value ? value->c_str() : "";
}

/// One step of the sequence: what the child announces, what it starts.
struct flash_step {
    std::string announcement;
    std::string program;
    std::vector<std::string> argv;
};

/// Whether this run has said that it flashes without a shutdown lock.
bool g_said_no_inhibitor = false;

std::string adapter_name(uint32_t uNicIdx, const nic_info& nic) {
    return nic.pbus_info ? "interface " + *nic.pbus_info : fmt_text("HFI %llu", uNicIdx + 1ULL);
}

/// Logs why an adapter is not flashed and marks the run as failed.
int refuse(uint32_t uNicIdx, const nic_info& nic, const std::string& reason) {
    std::string adapter = adapter_name(uNicIdx, nic);
    log_event(
        pevent_fout, tag_error,
        fmt_text("Firmware Upgrade not started for %s: %s\n", adapter.c_str(), reason.c_str()));
    g_iFlag |= run_failed;
    return 1;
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

/// The three steps in order; the first failing one ends the sequence.
int32_t run_steps(const nic_info& nic, const flash_step (&steps)[3]) {
    for (const flash_step& step : steps) {
        int result = process::run_program(step.announcement, step.program, step.argv);
        if (result != 0) {
            g_iFlag |= run_failed;
            log_event(pevent_fout, tag_error,
                               fmt_text("Firmware Upgrade failed\n %s\n", ""));
            return result;
        }
        g_iFlag |= run_flashed;
        print_message(
            fmt_text("Firmware Flashed:\tSUCCESS  for interface %s\n\n", nic.pbus_info->c_str()));
        log_event(
            pevent_fout, tag_info,
            fmt_text("MAC %-12s Upgrade SUCCESS\n", text_or_empty(nic.pcurrent_mac)));
    }
    return 0;
}

}  // namespace

const std::string& format_mac(const char* pStrTok) {
    static std::string compact;
    compact.clear();
    if (pStrTok == nullptr) {
        return compact;
    }
    const std::string_view mac(pStrTok);
    for (size_t position : k_mac_digit_positions) {
        if (position >= mac.size()) {
            break;
        }
        compact.push_back(mac[position]);
    }
    return compact;
}

int32_t do_update_firmware(uint32_t uNicIdx) {
    if (uNicIdx >= g_ninfo.size()) {
        return 0;
    }
    nic_info& nic = g_ninfo[uNicIdx];
    if ((nic.flags & nic_to_flash) == 0) {
        return 0;
    }
    if (nic.fw_count <= 0) {
        print_message("Quitting......................as nothing found in repository\n");
        return 0;
    }
    const int count = std::min(nic.fw_count, k_max_fw_entries);

    int image_index = 0;
    if (read_discovery == 0) {
        std::optional<int> chosen = chosen_entry(nic, count);
        if (!chosen) {
            print_message(
                "You have not entered the right Index for firmware version "
                "....................\n");
            return 0;
        }
        image_index = *chosen;
        if (uNicIdx < fw_number.size()) {
            fw_number[uNicIdx] = image_index;
        }
        if ((g_iFlag & run_notice_logged) == 0) {
            g_iFlag |= run_notice_logged;
            log_event(
                pevent_fout, tag_info,
                "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n");
        }
        log_event(
            pevent_fout, tag_info,
            fmt_text("\nSelecting %s MAC: %-12s \n", text_or_empty(nic.pxmlName[image_index]),
                     text_or_empty(nic.pcurrent_mac)));
        nic.pcurrent_mac = format_mac(text_or_empty(nic.pcurrent_mac));
    }

    if (!nic.pbus_info) {
        return refuse(uNicIdx, nic, "no PCI address");
    }
    const std::string resource =
        system_paths::pci_devices_dir() + "/" + *nic.pbus_info + "/resource0";
    if (resource.size() > k_resource_path_max) {
        return refuse(uNicIdx, nic, "resource path too long");
    }

    // The three files of one entry: the chosen one (upgrade run) or the
    // first (report-driven run).
    const text* names[] = {&nic.pxmlFwImage[image_index], &nic.pxmlFwImageIOPA2[image_index],
                           &nic.pxmlFwImageIOPA3[image_index]};
    const char* ordinals[] = {"first", "second", "third"};
    std::string images[3];
    for (size_t k = 0; k < 3; ++k) {
        if (!*names[k]) {
            return refuse(uNicIdx, nic, fmt_text("no %s image name", ordinals[k]));
        }
        images[k] = std::string(g_FwDir) + **names[k];
        if (images[k].size() > k_image_path_max) {
            return refuse(uNicIdx, nic, fmt_text("%s image path too long", ordinals[k]));
        }
    }
    // All three, before any step: a step that fails for want of its file
    // would leave the adapter half-written.
    for (const std::string& image : images) {
        if (std::optional<std::string> problem = image_problem(image)) {
            return refuse(uNicIdx, nic, "image file " + image + " " + *problem);
        }
    }
    const std::string hfi_number = std::to_string(uNicIdx + 1ULL);

    const std::string eprom = std::string(g_FwDir) + "hfi1_eprom";
    const std::string tmmtool = std::string(g_FwDir) + "opatmmtool";
    const flash_step steps[] = {
        {fmt_text("Command Executed: %s %s %s %s\n", "./nic_fw/hfi1_eprom -d", resource.c_str(),
                  "-w -o", images[0].c_str()),
         eprom,
         {"hfi1_eprom", "-d", resource, "-w", "-o", images[0]}},
        {fmt_text("Command Executed: %s %s %s %s\n", "./nic_fw/hfi1_eprom -d", resource.c_str(),
                  "-w -b", images[1].c_str()),
         eprom,
         {"hfi1_eprom", "-d", resource, "-w", "-b", images[1]}},
        {fmt_text("Command Executed: %s %s %s %s %s\n", "./nic_fw/opatmmtool -v -h",
                  hfi_number.c_str(), "-f", images[2].c_str(), "update"),
         tmmtool,
         {"opatmmtool", "-v", "-h", hfi_number, "-f", images[2], "update"}},
    };

    const std::string adapter = adapter_name(uNicIdx, nic);
    shutdown_inhibitor::lock shutdown_lock =
        shutdown_inhibitor::lock::take("vorex is writing the firmware of " + adapter);
    if (!shutdown_lock.held() && !g_said_no_inhibitor) {
        g_said_no_inhibitor = true;
        log_event(pevent_fout, tag_warning,
                           fmt_text("No shutdown inhibitor lock (%s); flashing goes on without "
                                    "one\n",
                                    shutdown_lock.failure().c_str()));
    }
    process::signal_hold hold(" received: the run will stop once the flashing steps of " + adapter +
                              " are done\n");
    const int32_t result = run_steps(nic, steps);
    const int held = hold.release();
    shutdown_lock.release();
    if (held != 0) {
        log_event(pevent_fout, tag_warning,
                           fmt_text("%s received: the run stopped after the flashing sequence of "
                                    "%s; no further adapter is flashed\n",
                                    process::signal_name(held).c_str(), adapter.c_str()));
        process::end_by_signal(held);
    }
    return result;
}
