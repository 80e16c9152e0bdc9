// vorex -- fwupg, the upgrade run: every inventory entry through the decision
// and the flashing sequence, then one closing message and the exit status.
#include <cstdio>

#include "os/run_lock.h"
#include "rarud_OPA.h"

namespace {

/// Exit status of a run the operator cancelled (or whose input ended) at a prompt.
constexpr int32_t k_status_cancelled = 3;
/// Exit status of a silent run that found nothing newer for any adapter.
constexpr int32_t k_status_nothing_newer = 1;
/// Exit status of a run in which a flashing step failed.
constexpr int32_t k_status_failed = 2;

void release_inventory() {
    g_ninfo.clear();
    fw_number.clear();
}

}  // namespace

int32_t fwupg() {
    open_event_log();
    if (const int32_t busy = run_lock::acquire(run_lock::kind::exclusive); busy != 0) {
        return busy;
    }

    int32_t built = build_NIC_list();
    if (built != 0) {
        print_message("\nNIC firmware update did not complete.  Check log for errors. \n");
        release_inventory();
        std::fflush(pevent_fout);
        return built;
    }

    for (uint32_t uIdx = 0; uIdx < static_cast<uint32_t>(g_nNics) && uIdx < g_ninfo.size();
         ++uIdx) {
        if ((g_iFlag & run_no_more_prompts) == 0) {
            select_firmware(uIdx);
        }
        if ((g_iFlag & run_cancelled) != 0) {
            print_message("\nFirmware upgrade cancelled by User \n");
            return k_status_cancelled;
        }
        if (fw_invalid == 1) {
            fw_invalid = 0;
            continue;
        }
        do_update_firmware(uIdx);
    }

    if (fw_invalid_count == g_nFabricPorts) {
        return k_status_nothing_newer;
    }
    if ((g_iFlag & run_failed) != 0) {
        print_message("\nNIC firmware update completed with errors. \n");
        return k_status_failed;
    }
    if ((g_iFlag & run_flashed) != 0) {
        print_message("\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
        return 0;
    }
    release_inventory();
    std::fflush(pevent_fout);
    return 0;
}
