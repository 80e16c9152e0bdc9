// vorex -- the command line: argument screen, option parse, combination
// checks, usage text and banner.
#include "startup/command_line.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rarud_OPA.h"

namespace {

constexpr size_t k_banner_rule = 98;  // '#' characters of each banner rule

/// Turns a slash form into its dash form ("/d" becomes "-d") when text is one of forms.
void replace_slash_form(std::string& text, std::initializer_list<const char*> forms) {
    for (const char* form : forms) {
        if (text == form) {
            text[0] = '-';
            return;
        }
    }
}

bool is_option_like(const std::string& text) {
    return text.find('-') != std::string::npos && text.size() > 1;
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

}  // namespace

namespace command_line {

screening screen_arguments(int argc, const char* const* pargv) {
    screening found;
    for (int i = 0; i < argc; ++i) {
        found.arguments.emplace_back(pargv[i]);
    }
    std::vector<std::string>& args = found.arguments;
    if (argc < 1 || argc > 4) {
        found.result = k_screen_reject;
        return found;
    }
    if (argc == 4) {
        const bool special = args[1].find("eth") != std::string::npos && args[2] == "-bootenable" &&
                             (args[3] == "rom" || args[3] == "iscsi" || args[3] == "disabled");
        found.result = special ? k_screen_special_form : k_screen_reject;
        return found;
    }
    if (argc == 2) {
        replace_slash_form(args[1], {"/d", "/u", "/s", "/F"});
        if (!is_option_like(args[1])) {
            found.result = k_screen_reject;
            return found;
        }
        found.report = g_XMLDiscoveryReportDefault;
    } else if (argc == 3) {
        // Two arguments: "/F" is recognised in the second place only.
        replace_slash_form(args[1], {"/d", "/u", "/s"});
        replace_slash_form(args[2], {"/F"});
        // A cut path would name another file.
        if (!is_option_like(args[1]) || args[2].size() > k_report_path_max) {
            found.result = k_screen_reject;
            return found;
        }
        found.report = args[2];
    }
    found.result = k_screen_go_on;
    return found;
}

option_reading read_options(const std::vector<std::string>& arguments, bool quiet) {
    // getopt may reorder the vector it is given: it gets a copy.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    option_reading found;
    const int saved_opterr = opterr;
    if (quiet) {
        opterr = 0;
    }
    // 0, not 1: glibc then also forgets a half-read group such as "-hs".
    optind = 0;
    int option;
    while ((option = getopt(static_cast<int>(texts.size()), argv.data(), k_option_string)) != -1) {
        if (option == 'h') {
            found.help = true;
            break;
        }
        const std::optional<int32_t> bit = option_bit(option);
        if (!bit) {
            found.unknown = option;
            break;
        }
        found.bits |= *bit;
    }
    opterr = saved_opterr;
    return found;
}

}  // namespace command_line

std::optional<int32_t> accepted_option_bits(int argc, char** pargv) {
    const command_line::screening screen = command_line::screen_arguments(argc, pargv);
    if (screen.result != k_screen_go_on) {
        return std::nullopt;
    }
    const command_line::option_reading options = command_line::read_options(screen.arguments, true);
    if (options.help || options.unknown || !combination_accepted(options.bits)) {
        return std::nullopt;
    }
    return options.bits;
}

int verify_cmd_line_options(int argc, char** pargv) {
    const command_line::screening screen = command_line::screen_arguments(argc, pargv);
    // The slash forms are replaced in place: the parse reads the dash forms.
    for (size_t i = 1; i < screen.arguments.size(); ++i) {
        if (screen.arguments[i] != pargv[i]) {
            pargv[i][0] = screen.arguments[i][0];
        }
    }
    if (screen.report) {
        g_XMLDiscoveryReport = *screen.report;
    }
    return screen.result;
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
    const command_line::option_reading options = command_line::read_options(
        std::vector<std::string>(pargv, pargv + std::max(argc, 0)), false);
    g_iFlag |= options.bits;
    if ((options.bits & opt_silent) != 0) {
        silent = 2;
    }
    if (options.help) {
        usage();
        return 1;
    }
    if (options.unknown) {
        print_message(fmt_text("Unknown command line option: %c\n", *options.unknown));
        usage();
        return 1;
    }
    return -1;
}

void print_banner() {
    std::string rule(k_banner_rule, '#');
    std::string first = "\n" + rule + "\n";
    std::string last = rule + "\n\n";
    std::fwrite(first.data(), 1, first.size(), stdout);
    std::printf("%s\n",
                "Quorvane\nRarud Corporation - Rede-Rezu host fabric adapter firmware update");
    std::fwrite(last.data(), 1, last.size(), stdout);
}

int check_option_combinations() {
    if (!combination_accepted(g_iFlag)) {
        usage();
        return 1;
    }
    return 0;
}
