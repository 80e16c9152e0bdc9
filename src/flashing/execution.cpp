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
step_record run_step(int number, const flash_step& step) {
    step_record record;
    record.step = number;
    record.tool = step.program;
    const auto started = std::chrono::steady_clock::now();
    const int status = process::run_program(step.announcement, step.program, step.argv);
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (status > k_signal_status_base && status < k_signal_status_base + NSIG) {
        record.signal = status - k_signal_status_base;
    } else {
        record.exit_status = status;
    }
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

/// The three steps in order; the first failing one ends the sequence.
void run_steps(const plan& p, outcome& result) {
    const std::array<flash_step, k_step_count> steps = steps_of(p);
    for (size_t k = 0; k < k_step_count; ++k) {
        const step_record& record =
            result.steps.emplace_back(run_step(static_cast<int>(k) + 1, steps[k]));
        if (!record.succeeded()) {
            g_iFlag |= run_failed;
            log_event(pevent_fout, tag_error, fmt_text("Firmware Upgrade failed\n %s\n", ""));
            log_event(pevent_fout, tag_error,
                      fmt_text("Firmware Upgrade of %s failed at step %d of %zu, %s: %s; the "
                               "adapter may hold a partly written image\n",
                               p.adapter.c_str(), record.step, k_step_count, record.tool.c_str(),
                               how_it_ended(record).c_str()));
            result.result = result_kind::failed;
            result.failed_step = record.step;
            return;
        }
        g_iFlag |= run_flashed;
        print_message(
            fmt_text("Firmware Flashed:\tSUCCESS  for interface %s\n\n", p.address.c_str()));
        log_event(pevent_fout, tag_info, fmt_text("MAC %-12s Upgrade SUCCESS\n", p.mac.c_str()));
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
    run_steps(p, result);
    if (result.result == result_kind::whole) {
        read_back(p, result);
    }
    // Still inside the hold: a signal that came during the steps ends the
    // run only after the adapter's record is whole.
    record_in_history(p, result);
    result.held_signal = hold.release();
    shutdown_lock.release();
    return result;
}

}  // namespace flashing
