// vorex -- the two halves of flashing one adapter: the plan, in which every
// check is made and nothing is written, and its execution, which never
// refuses.
//
// Each mode builds its adapters' records its own way (the decision of the
// upgrade run, the discovery report of -u); plan_flashing turns a record into
// a plan, or into a refusal with the reason, and execute_plan writes a ready
// plan. A refusal happens in the plan and only there: once the first step has
// begun, the adapter's sequence runs to its end.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/common_utilities.h"
#include "flashing/image_check.h"
#include "flashing/image_digest.h"
#include "history/flash_history.h"

namespace flashing {

/// Steps of one flashing: hfi1_eprom -o, hfi1_eprom -b, opatmmtool update.
inline constexpr size_t k_step_count = 3;

/// One of the three image files of a plan.
struct planned_image {
    std::string name;  ///< as the catalogue entry names it (fwFile1, 2, 3)
    std::string path;  ///< "./nic_fw/" + name, as the tool is given it
    /// The descriptor the image check opened (closed with the plan), and the
    /// size: what a checksum of the written image is taken from.
    image_file file;
    /// Its size and SHA-256, taken from that descriptor once the check has
    /// passed, for the flash history (failure set when there is no sum).
    image_digest digest;
};

/// Everything about one adapter's flashing that is known before its first
/// step. Filled as far as the checks went: a refused plan holds what was
/// learned up to the refusal.
struct plan {
    uint32_t index = 0;                ///< the adapter's record in g_ninfo
    std::string address;               ///< PCI address (empty when the record has none)
    std::string adapter;               ///< how messages name it: "interface ADDR"
    pci_ids ids;                       ///< vendor, device, subsystem vendor and device id
    std::string card_type;             ///< inventory: the probed card type; -u: firmware_id
    std::string mac;                   ///< MAC text as the success lines show it
    int entry = 0;                     ///< index of the chosen catalogue entry in the record
    std::string entry_name;            ///< its name
    std::string from_version;          ///< the version the adapter runs, "%d.%d.%d"
    std::string to_version;            ///< the entry's rom, "%d.%d.%d"
    std::string resource;              ///< <root>/sys/bus/pci/devices/ADDR/resource0
    std::optional<unsigned> hfi_unit;  ///< N of infiniband/hfi1_N
    std::string hfi_number;            ///< N + 1, as opatmmtool -h is given it
    std::string eprom;                 ///< ./nic_fw/hfi1_eprom
    std::string tmmtool;               ///< ./nic_fw/opatmmtool
    std::array<planned_image, k_step_count> images;
    /// Why the adapter is not flashed; empty for a plan that is ready.
    std::string refusal;

    bool ready() const { return refusal.empty(); }
};

/// How one step ended: by an exit status or by a signal.
struct step_record {
    int step = 0;                    ///< 1, 2 or 3
    std::string tool;                ///< the program started (./nic_fw/hfi1_eprom, ...)
    std::optional<int> exit_status;  ///< its exit status (1 when it could not be started)
    std::optional<int> signal;       ///< the signal that ended it
    double seconds = 0.0;            ///< how long it ran
    /// The SHA-256 of the image the step was handed, taken by its path
    /// right before it.
    std::string sha256;

    bool succeeded() const { return exit_status == 0; }
};

/// What became of an adapter a run meant to flash.
enum class result_kind {
    whole,    ///< every step succeeded and the read-back gave the entry's version
    written,  ///< every step succeeded, but the read-back gave another version or none
    failed,   ///< a step failed: failed_step says which
    refused,  ///< not flashed: reason says why; no step ran
};

struct outcome {
    result_kind result = result_kind::refused;
    int failed_step = 0;             ///< 1, 2 or 3 when failed
    /// refused: why; failed: why no further step ran when the tool did not
    /// fail (its image changed), else empty.
    std::string reason;
    std::vector<step_record> steps;  ///< the steps that ran, in order
    /// After three good steps: the version the adapter gave when asked again
    /// (nullopt when it gave none).
    std::optional<std::string> read_back;
    /// A terminating signal held during the sequence (0 for none): the run
    /// ends by it once the adapter's sequence is over.
    int held_signal = 0;
    /// When the adapter's execution began, or when it was refused.
    std::time_t began = 0;

    /// What do_update_firmware returns: 0 for a whole adapter, else non-zero
    /// (the failing step's status as the process seam reports it, 1 for a
    /// refusal or a read-back that disagrees).
    int32_t status() const;
};

/// The plan for record uNicIdx, nullopt when there is nothing to flash (the
/// record is not selected, has no catalogue entry, or, in the upgrade run,
/// the version chosen matches no entry; each prints as it always did). In
/// the upgrade run it chooses the entry (fw_number), logs the once-per-run
/// notice and the selection line, and compacts the MAC text. A refused plan
/// has logged its one "[ERROR]    " line and set run_failed.
std::optional<plan> plan_flashing(uint32_t uNicIdx);

/// A plan refused before plan_flashing was reached (-u's checks of a
/// report device): what the record says of the adapter and the reason,
/// without an entry or images. Logs nothing and sets no run-state bit: the
/// caller has said why.
plan refused_plan(uint32_t uNicIdx, const std::string& reason);

/// The outcome of a refused plan: nothing runs; its history record is
/// written with the terminating signals held.
outcome refused(const plan& p);

/// Writes the adapter of a ready plan: the shutdown inhibitor and the held
/// signals around the three steps, the read-back of the version and the
/// history record, the outcome bits run_flashed and run_failed, the success
/// and failure lines. Right before the first step all three images are
/// summed again by their paths, and each step's image right before and
/// right after it: an image that is no longer what the plan checked stops
/// the adapter there (refused before the first step, failed after it).
/// Refuses nothing else: the plan has made every other check.
outcome execute_plan(const plan& p);

/// Executes a ready plan or refuses a refused one, then ends the run by a
/// signal held meanwhile. Returns what do_update_firmware returns.
int32_t carry_out(const plan& p);

/// The flash history's record of an adapter: its plan and what became of it.
flash_history::record history_record(const plan& p, const outcome& result);

/// Appends history_record(p, result) to the flash history (a warning when it
/// cannot be written; the flashing goes on either way), and tells the
/// system journal what became of the adapter.
void record_in_history(const plan& p, const outcome& result);

/// Tells the system journal that the run ends with exit status status (one
/// entry, with the run's id).
void report_run_end(int status);

/// Appends the adapter's "begun" line (the plan's ids, images and sums, no
/// step), flushed to disk, right before its first step.
void record_begun(const plan& p, std::time_t began);

}  // namespace flashing
