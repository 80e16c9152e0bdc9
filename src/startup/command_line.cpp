// vorex -- start-up commands, argument screen, option parse, banner, checks, dispatch.
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "inventory/catalogue.h"
#include "flashing/image_digest.h"
#include "startup/library_copies.h"
#include "os/process.h"
#include "rarud_OPA.h"
#include "os/run_lock.h"
#include "os/system_paths.h"

namespace {

constexpr size_t k_banner_rule = 98;  // '#' characters of each banner rule
constexpr char k_trial_tool[] = "./nic_fw/opatmmtool";  // the start-up trial run, no arguments

/// Overwrites a slash form in place ("/d" becomes "-d") when text is one of forms.
void replace_slash_form(char* text, std::initializer_list<const char*> forms) {
    for (const char* form : forms) {
        if (std::strcmp(text, form) == 0) {
            text[0] = '-';
            return;
        }
    }
}

bool is_option_like(const char* text) {
    return std::strchr(text, '-') != nullptr && std::strlen(text) > 1;
}

struct combination_rule {
    int32_t option;
    int32_t rejected_with;
};

// Each option set with the options that must not come with it, tested in order.
constexpr combination_rule k_combination_rules[] = {
    {opt_silent, opt_show_current | opt_p | opt_assume_yes | opt_discovery},
    {opt_force, opt_show_current | opt_p | opt_assume_yes | opt_discovery | opt_use_report},
    {opt_assume_yes, opt_show_current | opt_force | opt_p | opt_discovery | opt_use_report},
    {opt_p, opt_show_current | opt_silent | opt_force | opt_discovery | opt_use_report},
    {opt_show_current,
     opt_silent | opt_force | opt_p | opt_assume_yes | opt_discovery | opt_use_report},
    {opt_discovery,
     opt_show_current | opt_silent | opt_force | opt_p | opt_assume_yes | opt_use_report},
    {opt_use_report, opt_show_current | opt_force | opt_p | opt_assume_yes | opt_discovery},
};

constexpr char k_option_string[] = "hcsFfipydu:";

/// The g_iFlag bit of an option letter that getopt returned; 0 for -i,
/// which is accepted and does nothing; nullopt for -h and for anything that
/// is no option of vorex (getopt's '?').
std::optional<int32_t> option_bit(int option) {
    switch (option) {
        case 'c':
            return opt_show_current;
        case 's':
            return opt_silent;
        case 'F':
        case 'f':
            return opt_force;
        case 'i':
            return 0;
        case 'p':
            return opt_p;
        case 'y':
            return opt_assume_yes;
        case 'd':
            return opt_discovery;
        case 'u':
            // The value is required but unused: the report path comes from
            // the argument screen.
            return opt_use_report;
        default:
            return std::nullopt;
    }
}

bool combination_accepted(int32_t bits) {
    for (const combination_rule& rule : k_combination_rules) {
        if ((bits & rule.option) != 0 && (bits & rule.rejected_with) != 0) {
            return false;
        }
    }
    return true;
}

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

std::optional<int32_t> accepted_option_bits(int argc, char** pargv) {
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i) {
        texts.emplace_back(pargv[i]);
    }
    std::vector<char*> copy;
    for (std::string& text : texts) {
        copy.push_back(text.data());
    }
    copy.push_back(nullptr);

    const std::string report = g_XMLDiscoveryReport;
    const int screen = verify_cmd_line_options(argc, copy.data());
    g_XMLDiscoveryReport = report;
    if (screen != k_screen_go_on) {
        return std::nullopt;
    }
    const int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    std::optional<int32_t> bits = 0;
    int option;
    while (bits && (option = getopt(argc, copy.data(), k_option_string)) != -1) {
        const std::optional<int32_t> bit = option == 'h' ? std::nullopt : option_bit(option);
        bits = bit ? std::optional<int32_t>(*bits | *bit) : std::nullopt;
    }
    opterr = saved_opterr;
    optind = 0;
    if (!bits || !combination_accepted(*bits)) {
        return std::nullopt;
    }
    return bits;
}

void run_startup_commands(bool may_flash) {
    // The copies' results do not matter; the vendor tools need the libraries.
    const std::vector<std::string> libraries =
        process::expand_pattern(library_copies::k_library_pattern);
    // A run that may flash readies the images' checksum while the first cp
    // runs, rather than before its first adapter's step 1.
    library_copies::copy_into(libraries, system_paths::lib64_dir(),
                              may_flash ? prepare_sha256 : nullptr);
    library_copies::copy_into(libraries, system_paths::lib_dir());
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

int verify_cmd_line_options(int argc, char** pargv) {
    if (argc < 1 || argc > 4) {
        return k_screen_reject;
    }
    if (argc == 4) {
        bool special = std::strstr(pargv[1], "eth") != nullptr &&
                       std::strcmp(pargv[2], "-bootenable") == 0 &&
                       (std::strcmp(pargv[3], "rom") == 0 || std::strcmp(pargv[3], "iscsi") == 0 ||
                        std::strcmp(pargv[3], "disabled") == 0);
        return special ? k_screen_special_form : k_screen_reject;
    }
    if (argc == 1) {
        return k_screen_go_on;
    }
    if (argc == 2) {
        replace_slash_form(pargv[1], {"/d", "/u", "/s", "/F"});
        if (!is_option_like(pargv[1])) {
            return k_screen_reject;
        }
        g_XMLDiscoveryReport = g_XMLDiscoveryReportDefault;
        return k_screen_go_on;
    }
    // Two arguments: "/F" is recognised in the second place only.
    replace_slash_form(pargv[1], {"/d", "/u", "/s"});
    replace_slash_form(pargv[2], {"/F"});
    if (!is_option_like(pargv[1])) {
        return k_screen_reject;
    }
    if (std::strlen(pargv[2]) > k_report_path_max) {
        // A cut path would name another file.
        return k_screen_reject;
    }
    g_XMLDiscoveryReport = pargv[2];
    return k_screen_go_on;
}

void usage() {
    print_message("USAGE: vorex [ -s ] [ -s [ -f ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n");
    print_message("\t With no option, interactively upgrade firmware. \n");
    print_message("\t -s  Silently upgrade firmware.\n");
    print_message("\t -y  Assume default response for all prompts.\n");
    print_message("\t -d  Generates NIC Discovery xml file for currently installed version.\n");
    print_message("\t -c  Display currently installed firmware information.\n");
    print_message("\t -h  Display this help menu.\n");
}

int parse_cmd_line_options(int argc, char** pargv) {
    // 0, not 1: glibc then also forgets a half-read group such as "-hs".
    optind = 0;
    int option;
    while ((option = getopt(argc, pargv, k_option_string)) != -1) {
        if (option == 'h') {
            usage();
            return 1;
        }
        const std::optional<int32_t> bit = option_bit(option);
        if (!bit) {
            print_message(fmt_text("Unknown command line option: %c\n", option));
            usage();
            return 1;
        }
        g_iFlag |= *bit;
        if (option == 's') {
            silent = 2;
        }
    }
    return -1;
}

void print_banner() {
    std::string rule(k_banner_rule, '#');
    std::string first = "\n" + rule + "\n";
    std::string last = rule + "\n\n";
    std::fwrite(first.data(), 1, first.size(), stdout);
    std::printf("%s\n", "Quorvane\nRarud Corporation - Rede-Rezu host fabric adapter firmware update");
    std::fwrite(last.data(), 1, last.size(), stdout);
}

int check_option_combinations() {
    if (!combination_accepted(g_iFlag)) {
        usage();
        return 1;
    }
    return 0;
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
    return dispatch_mode();
}
