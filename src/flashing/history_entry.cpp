// vorex -- what is said of an adapter a run meant to flash, made from its
// plan and what became of it: its flash history lines and its journal entry.
#include <optional>
#include <string>

#include "flashing/flashing.h"
#include "os/system_journal.h"
#include "history/flash_history.h"
#include "rarud_OPA.h"

namespace flashing {
namespace {

/// A text of the plan for the record: null when the plan does not know it.
std::optional<std::string> known(const std::string& value) {
    // An empty text counts as absent. history_record also passes the outcome's reason and each
    // step's sum through here, so a step without a sum is recorded as null, not as "".
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// Maps to the history's own enum. That enum also has begun, which no result_kind gives:
// record_begun sets it itself.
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
    // A program given without a slash is returned whole.
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

struct journal_form {
    const char* result;
    const char* message_id;
    int priority;
};

// Keeps the result word, message id and priority of a kind together. A refusal is only a warning
// because no step ran; written and failed are errors because the adapter has been touched.
journal_form journal_form_of(result_kind kind) {
    switch (kind) {
        case result_kind::whole:
            return {"whole", system_journal::k_id_whole, system_journal::k_priority_info};
        case result_kind::written:
            return {"written", system_journal::k_id_written, system_journal::k_priority_error};
        case result_kind::failed:
            return {"failed", system_journal::k_id_failed, system_journal::k_priority_error};
        case result_kind::refused:
            break;
    }
    return {"refused", system_journal::k_id_refused, system_journal::k_priority_warning};
}

/// One journal entry for the adapter's outcome.
void tell_journal(const plan& p, const outcome& result) {
    const journal_form form = journal_form_of(result.result);
    // Unlike the history record, texts the plan does not know go out here as empty values, for
    // instance VOREX_TO of a plan refused early.
    std::vector<system_journal::field> fields = {
        {"VOREX_ADDRESS", p.address},
        {"VOREX_RESULT", form.result},
        {"VOREX_FROM", p.from_version},
        {"VOREX_TO", p.to_version},
        {"VOREX_RUN", flash_history::run_id()},
    };
    std::string message;
    switch (result.result) {
        case result_kind::whole:
            message = "firmware " + p.to_version + " written to " + p.adapter;
            break;
        case result_kind::written:
            message = "firmware " + p.to_version + " written to " + p.adapter +
                      ", but the version read back is " + result.read_back.value_or("none");
            break;
        case result_kind::failed: {
            fields.emplace_back("VOREX_STEP", std::to_string(result.failed_step));
            // The last step that ran need not be the one that failed. If image 2 changes before
            // step 2, failed_step is 2 but the last record is step 1 with exit status 0; if it
            // changes during step 2, the last record is step 2 and succeeded. Neither has a
            // failing tool status to report, so both leave VOREX_TOOL_STATUS out.
            const step_record* last = result.steps.empty() ? nullptr : &result.steps.back();
            if (last != nullptr && !last->succeeded() && last->step == result.failed_step) {
                fields.emplace_back("VOREX_TOOL_STATUS",
                                    last->signal ? "signal " + std::to_string(*last->signal)
                                                 : std::to_string(last->exit_status.value_or(1)));
            }
            // The reason is set only when an image changed; after a tool failure it is empty and
            // the status field carries the cause.
            message = "firmware upgrade of " + p.adapter + " failed at step " +
                      std::to_string(result.failed_step) +
                      (result.reason.empty() ? std::string() : ": " + result.reason) +
                      "; the adapter may hold a partly written image";
            break;
        }
        case result_kind::refused:
            message = "firmware upgrade of " + p.adapter + " not started: " + result.reason;
            break;
    }
    system_journal::send(message, form.message_id, form.priority, fields);
}

}  // namespace

// Reads g_iFlag at the time of the call, so run_failed and run_flashed must be set before it, as
// run_steps, fail_at and read_back do.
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
    // Tests whether a unit is known, not its value: unit 0 is valid and is recorded as 1, the
    // number opatmmtool -h is given.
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
        // Size and sum come from the same digest when it succeeded. Without a sum, an open
        // descriptor still gives the size; failing that, the name stands alone.
        if (image.digest.failure.empty() && !image.digest.sha256.empty()) {
            file.size = image.digest.size;
            file.sha256 = image.digest.sha256;
        } else if (image.file.is_open()) {
            file.size = image.file.size();
        }
    }
    for (const step_record& step : result.steps) {
        // The step number is not passed on: steps run from 1 without gaps, so the position in the
        // list gives it.
        rec.steps.push_back({tool_name(step.tool), step.exit_status, step.signal, std::nullopt,
                             step.seconds, known(step.sha256)});
    }
    rec.result = result_of(result.result);
    rec.read_back = result.read_back;
    // In other outcomes failed_step is 0, which must not be recorded as a step.
    if (result.result == result_kind::failed) {
        rec.failed_step = static_cast<uint32_t>(result.failed_step);
    }
    rec.reason = known(result.reason);
    return rec;
}

// Both callers run this inside their signal hold, so a terminating signal cannot come between the
// history line and the journal entry.
void record_in_history(const plan& p, const outcome& result) {
    flash_history::append_history_record_or_warn(history_record(p, result));
    tell_journal(p, result);
}

void report_run_end(int status) {
    system_journal::send("vorex run ended with exit status " + std::to_string(status),
                         system_journal::k_id_run_end,
                         status == 0 ? system_journal::k_priority_info
                                     : system_journal::k_priority_warning,
                         {{"VOREX_RUN", flash_history::run_id()},
                          {"VOREX_STATUS", std::to_string(status)}});
}

// A fresh outcome has no steps and defaults to refused, so the result must be overwritten or the
// line would read as a refusal. The final record takes the same began, so both lines carry the
// same time.
void record_begun(const plan& p, std::time_t began) {
    outcome beginning;
    beginning.began = began;
    flash_history::record rec = history_record(p, beginning);
    rec.result = flash_history::outcome::begun;
    rec.reason.reset();
    flash_history::append_history_record_or_warn(rec);
}

}  // namespace flashing
