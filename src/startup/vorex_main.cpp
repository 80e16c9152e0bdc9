// vorex -- the conductor of a run: the lock of the command line's mode, the
// start-up commands, the screen, parse and checks, the banner and the one
// mode it dispatches to.
#include <optional>
#include <string>
#include <vector>

#include "flashing/flashing.h"
#include "flashing/image_digest.h"
#include "inventory/catalogue.h"
#include "os/process.h"
#include "os/run_lock.h"
#include "os/system_paths.h"
#include "rarud_OPA.h"
#include "startup/library_copies.h"

namespace {

constexpr char k_trial_tool[] = "./nic_fw/opatmmtool";  // the start-up trial run, no arguments

/// The lock the mode of an accepted command line takes; nullopt for the
/// command lines that end before a mode.
std::optional<run_lock::kind> lock_for_command_line(int argc, char** pargv) {
    const std::optional<int32_t> bits = accepted_option_bits(argc, pargv);
    if (!bits) {
        return std::nullopt;
    }
    // As dispatch_mode picks the mode: -c and -d read, the others flash.
    return (*bits & (opt_show_current | opt_discovery)) != 0 ? run_lock::kind::shared
                                                             : run_lock::kind::exclusive;
}

}  // namespace

void run_startup_commands(bool may_flash) {
    // The copies' results do not matter; the vendor tools need the libraries.
    const std::vector<std::string> libraries =
        process::expand_pattern(library_copies::k_library_pattern);
    // A signal while they run waits for both copies and the removal of their
    // staging directories, then ends the run (no flashing has begun: the
    // only hold alive).
    process::signal_hold hold(" received: the run will stop once the library copies are done\n");
    // A run that may flash readies the images' checksum while the first cp
    // runs, rather than before its first adapter's step 1.
    library_copies::copy_into(libraries, system_paths::lib64_dir(),
                              may_flash ? prepare_sha256 : nullptr);
    library_copies::copy_into(libraries, system_paths::lib_dir());
    if (const int sig = hold.release()) {
        process::end_by_signal(sig);
    }
    // Its error output reaches standard output, its output is discarded; a
    // program that cannot be found gives 127 as a shell did.
    const int status = process::run_command(
        {k_trial_tool, {k_trial_tool}, process::output::discard, process::output::vorex_stdout});
    if (status == -1) {
        std::puts("opatmmtool failed....check the driver installation\n");
    } else if (((status >> 8) & 0xff) == 127) {
        std::puts("opatmmtool command is not found\n");
    }
}

int dispatch_mode() {
    if ((g_iFlag & opt_show_current) != 0) {
        return show_current();
    }
    if ((g_iFlag & opt_discovery) != 0) {
        return discover_HW();
    }
    if ((g_iFlag & opt_use_report) != 0) {
        return read_discovery_report();
    }
    return fwupg();
}

int vorex_main(int argc, char** pargv) {
    // The catalogue is read while the start-up commands run; the run goes
    // on single-threaded once both are done.
    // The lock of an accepted command line's mode comes first: a run that
    // another run keeps out must not even run the start-up commands (their
    // tool trial and library copies reach the adapters and the tools of the
    // run that holds it). It is said once the mode has opened the log.
    bool refused = false;
    const std::optional<run_lock::kind> lock = lock_for_command_line(argc, pargv);
    if (lock) {
        refused = run_lock::take_quietly(*lock) != 0;
    }
    catalogue_index::prefetch(g_XMLFwFile);
    if (!refused) {
        run_startup_commands(lock == run_lock::kind::exclusive);
    }
    catalogue_index::settle();
    int screen = verify_cmd_line_options(argc, pargv);
    if (screen == k_screen_special_form) {
        return 0;
    }
    if (screen != k_screen_go_on) {
        usage();
        return 1;
    }
    int parsed = parse_cmd_line_options(argc, pargv);
    if (parsed >= 0) {
        return parsed;
    }
    print_banner();
    if (check_option_combinations() != 0) {
        return 1;
    }
    const int status = dispatch_mode();
    flashing::report_run_end(status);
    return status;
}
