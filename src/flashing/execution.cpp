// vorex -- the execution half of flashing one adapter: hfi1_eprom twice and
// opatmmtool once, each in a child process, then the read-back of the
// version and the flash history record, with the terminating signals held and
// a logind lock holding off shutdown from the first step to the end of the
// sequence. It never refuses: the plan has made every check.
#include <signal.h>
#include <string.h>

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "flashing/flashing.h"
#include "flashing/image_recheck.h"
#include "flashing/read_back.h"
#include "os/process.h"
#include "os/shutdown_inhibitor.h"
#include "rarud_OPA.h"

namespace flashing {
namespace {

/// The exit status by which the process seam reports a death by signal N:
/// 128 + N, as a shell does.
constexpr int k_signal_status_base = 128;

/// One step of the sequence: what the child announces, what it starts.
struct flash_step {
    std::string announcement;
    std::string program;
    std::vector<std::string> argv;
};

/// Whether this run has said that it flashes without a shutdown lock.
bool g_said_no_inhibitor = false;

std::array<flash_step, k_step_count> steps_of(const plan& p) {
    const std::string& resource = p.resource;
    const std::string& first = p.images[0].path;
    const std::string& second = p.images[1].path;
    const std::string& third = p.images[2].path;
    return {{
        {fmt_text("Command Executed: %s %s %s %s\n", "./nic_fw/hfi1_eprom -d", resource.c_str(),
                  "-w -o", first.c_str()),
         p.eprom,
         {"hfi1_eprom", "-d", resource, "-w", "-o", first}},
        {fmt_text("Command Executed: %s %s %s %s\n", "./nic_fw/hfi1_eprom -d", resource.c_str(),
                  "-w -b", second.c_str()),
         p.eprom,
         {"hfi1_eprom", "-d", resource, "-w", "-b", second}},
        {fmt_text("Command Executed: %s %s %s %s %s\n", "./nic_fw/opatmmtool -v -h",
                  p.hfi_number.c_str(), "-f", third.c_str(), "update"),
         p.tmmtool,
         {"opatmmtool", "-v", "-h", p.hfi_number, "-f", third, "update"}},
    }};
}

/// Runs one step and records how it ended.
step_record run_step(int number, const flash_step& step, const std::string& image_sum) {
    step_record record;
    record.step = number;
    record.tool = step.program;
    record.sha256 = image_sum;
    const auto started = std::chrono::steady_clock::now();
    const process::program_end end = process::run_program(step.announcement, step.program, step.argv);
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    record.exit_status = end.exit_status;
    record.signal = end.signal;
    return record;
}

/// "exit status 5" or "killed by signal 9 (SIGKILL)".
std::string how_it_ended(const step_record& record) {
    if (!record.signal) {
        return fmt_text("exit status %d", record.exit_status.value_or(1));
    }
    const char* name = sigabbrev_np(*record.signal);
    return name != nullptr ? fmt_text("killed by signal %d (SIG%s)", *record.signal, name)
                           : fmt_text("killed by signal %d", *record.signal);
}

/// The image of step k (0-based) summed again by its path. On a change:
/// one "[ERROR]    " line naming the image, the adapter and both sums, and
/// the reason for the outcome; nullopt when it is as the plan checked it.
std::optional<std::string> changed_image(const plan& p, size_t k, const char* when,
                                         std::string& sum) {
    const planned_image& image = p.images[k];
    const image_recheck now = recheck_image(image.path, image.file, image.digest);
    sum = now.sha256;
    if (!now.change) {
        return std::nullopt;
    }
    const std::string planned = image.digest.sha256.empty() ? "none" : image.digest.sha256;
    const std::string found = now.sha256.empty() ? "none" : now.sha256;
    log_event(pevent_fout, tag_error,
              fmt_text("Image file %s of %s changed %s step %zu: it %s; SHA-256 %s when "
                       "checked, %s now\n",
                       image.path.c_str(), p.adapter.c_str(), when, k + 1, now.change->c_str(),
                       planned.c_str(), found.c_str()));
    return fmt_text("image file %s changed %s step %zu (%s)", image.path.c_str(), when, k + 1,
                    now.change->c_str());
}

/// Before anything is written: the three images as the steps will read
/// them. The sum of each (for its step's record) in sums; the reason when
/// one is no longer what the plan checked.
std::optional<std::string> changed_before_first_step(const plan& p,
                                                     std::array<std::string, k_step_count>& sums) {
    std::optional<std::string> reason;
    for (size_t k = 0; k < k_step_count; ++k) {
        std::optional<std::string> change = changed_image(p, k, "before", sums[k]);
        if (change && !reason) {
            reason = std::move(change);
        }
    }
    return reason;
}

/// The adapter counts as failed at step number: its failing tool, or the
/// image it was handed, is named; the adapter may hold a partly written image.
void fail_at(const plan& p, outcome& result, int number, const std::string& what) {
    g_iFlag |= run_failed;
    log_event(pevent_fout, tag_error, fmt_text("Firmware Upgrade failed\n %s\n", ""));
    log_event(pevent_fout, tag_error,
              fmt_text("Firmware Upgrade of %s failed at step %d of %zu, %s; the "
                       "adapter may hold a partly written image\n",
                       p.adapter.c_str(), number, k_step_count, what.c_str()));
    result.result = result_kind::failed;
    result.failed_step = number;
}

/// The three steps in order; the first failing one, or the first image that
/// changed before or during its step, ends the sequence. sums: the images'
/// sums taken right before step 1.
void run_steps(const plan& p, outcome& result, const std::array<std::string, k_step_count>& sums) {
    const std::array<flash_step, k_step_count> steps = steps_of(p);
    for (size_t k = 0; k < k_step_count; ++k) {
        const int number = static_cast<int>(k) + 1;
        std::string before = sums[k];
        if (k > 0) {
            if (std::optional<std::string> change = changed_image(p, k, "before", before)) {
                result.reason = std::move(*change);
                fail_at(p, result, number, "its image changed before it");
                return;
            }
        }
        const step_record& record = result.steps.emplace_back(run_step(number, steps[k], before));
        if (!record.succeeded()) {
            fail_at(p, result, number, record.tool + ": " + how_it_ended(record));
            return;
        }
        g_iFlag |= run_flashed;
        print_message(
            fmt_text("Firmware Flashed:\tSUCCESS  for interface %s\n\n", p.address.c_str()));
        log_event(pevent_fout, tag_info, fmt_text("MAC %-12s Upgrade SUCCESS\n", p.mac.c_str()));
        std::string after;
        if (std::optional<std::string> change = changed_image(p, k, "during", after)) {
            result.reason = std::move(*change);
            fail_at(p, result, number, "its image changed while it ran");
            return;
        }
    }
    result.result = result_kind::whole;
}

/// After three good steps: is the version the adapter gives now the one the
/// entry says it wrote? Unreadable or another: the adapter counts as failed.
void read_back(const plan& p, outcome& result) {
    const read_back_result found = read_back_version(p.eprom, p.resource);
    result.read_back = found.version;
    if (found.version) {
        uint32_t major = 0, minor = 0, release = 0;
        uint32_t want_major = 0, want_minor = 0, want_release = 0;
        parseversions(found.version->c_str(), &major, &minor, &release);
        parseversions(p.to_version.c_str(), &want_major, &want_minor, &want_release);
        if (is_same_fw(major, minor, release, want_major, want_minor, want_release)) {
            return;
        }
    }
    g_iFlag |= run_failed;
    result.result = result_kind::written;
    const std::string read = found.version ? "version " + *found.version + " read back"
                                           : "no version read back (" + found.why_none + ")";
    log_event(pevent_fout, tag_error,
              fmt_text("Firmware read-back of %s after its three steps: %s, %s expected\n",
                       p.adapter.c_str(), read.c_str(), p.to_version.c_str()));
}

}  // namespace

int32_t outcome::status() const {
    switch (result) {
        case result_kind::whole:
            return 0;
        case result_kind::refused:
        case result_kind::written:
            return 1;
        case result_kind::failed:
            break;
    }
    for (const step_record& record : steps) {
        if (!record.succeeded()) {
            return record.signal ? k_signal_status_base + *record.signal
                                 : record.exit_status.value_or(1);
        }
    }
    // Every step that ran succeeded: its image changed.
    return 1;
}

outcome refused(const plan& p) {
    outcome result;
    result.result = result_kind::refused;
    result.reason = p.refusal;
    result.began = std::time(nullptr);
    // As after a sequence: a signal cannot cut the record short.
    process::signal_hold hold(" received: the run will stop once the flash history record of " +
                              p.adapter + " is written\n");
    record_in_history(p, result);
    result.held_signal = hold.release();
    return result;
}

outcome execute_plan(const plan& p) {
    shutdown_inhibitor::lock shutdown_lock =
        shutdown_inhibitor::lock::take("vorex is writing the firmware of " + p.adapter);
    if (!shutdown_lock.held() && !g_said_no_inhibitor) {
        g_said_no_inhibitor = true;
        log_event(pevent_fout, tag_warning,
                  fmt_text("No shutdown inhibitor lock (%s); flashing goes on without one\n",
                           shutdown_lock.failure().c_str()));
    }
    process::signal_hold hold(" received: the run will stop once the flashing steps of " +
                              p.adapter + " are done\n");
    outcome result;
    result.began = std::time(nullptr);
    std::array<std::string, k_step_count> sums;
    if (std::optional<std::string> change = changed_before_first_step(p, sums)) {
        // Nothing is written: the adapter is refused as a plan is.
        g_iFlag |= run_failed;
        log_event(pevent_fout, tag_error,
                  fmt_text("Firmware Upgrade not started for %s: %s\n", p.adapter.c_str(),
                           change->c_str()));
        result.result = result_kind::refused;
        result.reason = std::move(*change);
    } else {
        // A run cut off from here on (SIGKILL, a power cut) leaves this line last.
        record_begun(p, result.began);
        run_steps(p, result, sums);
        if (result.result == result_kind::whole) {
            read_back(p, result);
        }
    }
    // Still inside the hold: a signal that came during the steps ends the
    // run only after the adapter's record is whole.
    record_in_history(p, result);
    result.held_signal = hold.release();
    shutdown_lock.release();
    return result;
}

}  // namespace flashing
