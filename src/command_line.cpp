// vorex -- start-up commands, argument screen, option parse, banner, checks, dispatch.
#include <unistd.h>

#include <cstring>

#include "catalogue_index.h"
#include "process.h"
#include "rarud_OPA.h"
#include "system_paths.h"

namespace {

constexpr size_t k_banner_rule = 98;  // '#' characters of each banner rule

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

}  // namespace

void run_startup_commands() {
    // The copies' results do not matter; the vendor tools need the libraries.
    process::shell_status(system_paths::cp() + " ./nic_fw/libpsm2.so* " + system_paths::lib64_dir() +
                          " 2>&1 > " + system_paths::k_dev_null);
    process::shell_status(system_paths::cp() + " ./nic_fw/libpsm2.so* " + system_paths::lib_dir() +
                          " 2>&1 > " + system_paths::k_dev_null);
    int status = process::shell_status(std::string("./nic_fw/opatmmtool 2>&1 > ") +
                                       system_paths::k_dev_null);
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
    while ((option = getopt(argc, pargv, "hcsFfipydu:")) != -1) {
        switch (option) {
            case 'h':
                usage();
                return 1;
            case 'c':
                g_iFlag |= opt_show_current;
                break;
            case 's':
                g_iFlag |= opt_silent;
                silent = 2;
                break;
            case 'F':
            case 'f':
                g_iFlag |= opt_force;
                break;
            case 'i':
                // Accepted for compatibility; it does nothing.
                break;
            case 'p':
                g_iFlag |= opt_p;
                break;
            case 'y':
                g_iFlag |= opt_assume_yes;
                break;
            case 'd':
                g_iFlag |= opt_discovery;
                break;
            case 'u':
                // The value is required but unused: the report path comes
                // from the argument screen.
                g_iFlag |= opt_use_report;
                break;
            default:
                print_message(fmt_text("Unknown command line option: %c\n", option));
                usage();
                return 1;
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
    for (const combination_rule& rule : k_combination_rules) {
        if ((g_iFlag & rule.option) != 0 && (g_iFlag & rule.rejected_with) != 0) {
            usage();
            return 1;
        }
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
    catalogue_index::prefetch(g_XMLFwFile);
    run_startup_commands();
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
