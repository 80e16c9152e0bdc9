// vorex -- an adapter's flash history record, made from its plan and what
// became of it.
#include <optional>
#include <string>

#include "flashing/flashing.h"
#include "history/flash_history.h"
#include "rarud_OPA.h"

namespace flashing {
namespace {

/// A text of the plan for the record: null when the plan does not know it.
std::optional<std::string> known(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

flash_history::outcome result_of(result_kind kind) {
    switch (kind) {
        case result_kind::whole:
            return flash_history::outcome::whole;
        case result_kind::written:
            return flash_history::outcome::written;
        case result_kind::failed:
            return flash_history::outcome::failed;
        case result_kind::refused:
            break;
    }
    return flash_history::outcome::refused;
}

/// The tool's own name: "./nic_fw/hfi1_eprom" is "hfi1_eprom".
std::string tool_name(const std::string& program) {
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

flash_history::record history_record(const plan& p, const outcome& result) {
    flash_history::record rec = flash_history::new_record(g_iFlag);
    rec.time = flash_history::utc_time_text(result.began);
    rec.address = known(p.address);
    rec.vendor = p.ids.vendor;
    rec.device = p.ids.device;
    rec.subsystem_vendor = p.ids.subsystem_vendor;
    rec.subsystem_device = p.ids.subsystem_device;
    rec.card_type = known(p.card_type);
    rec.mac = known(p.mac);
    if (p.hfi_unit) {
        rec.hfi = *p.hfi_unit + 1;
    }
    rec.entry = known(p.entry_name);
    rec.from = known(p.from_version);
    rec.to = known(p.to_version);
    for (const planned_image& image : p.images) {
        if (image.name.empty()) {
            break;  // refused before the entry's names were read
        }
        flash_history::image& file = rec.images.emplace_back();
        file.name = image.name;
        if (image.digest.failure.empty() && !image.digest.sha256.empty()) {
            file.size = image.digest.size;
            file.sha256 = image.digest.sha256;
        } else if (image.file.is_open()) {
            file.size = image.file.size();
        }
    }
    for (const step_record& step : result.steps) {
        rec.steps.push_back(
            {tool_name(step.tool), step.exit_status, step.signal, std::nullopt, step.seconds});
    }
    rec.result = result_of(result.result);
    rec.read_back = result.read_back;
    if (result.result == result_kind::failed) {
        rec.failed_step = static_cast<uint32_t>(result.failed_step);
    }
    rec.reason = known(result.reason);
    return rec;
}

void record_in_history(const plan& p, const outcome& result) {
    flash_history::append_history_record_or_warn(history_record(p, result));
}

}  // namespace flashing
