// vorex -- the command line read without a side effect: what the argument
// screen and the option parse find, for the run's conductor to learn its
// mode's lock before anything is done, and for the screen and the parse
// themselves (rarud_OPA.h), which then set what they found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace command_line {

/// What the argument screen finds of a command line.
struct screening {
    int result = 0;  ///< k_screen_go_on, k_screen_reject or k_screen_special_form
    /// The arguments from argv[0] on, the slash forms turned into dash forms.
    std::vector<std::string> arguments;
    /// The discovery report path the command line gives, when the screen sets one.
    std::optional<std::string> report;
};

/// The argument screen on a copy of the arguments: nothing is changed.
screening screen_arguments(int argc, const char* const* pargv);

/// What the option parse finds, up to the first -h or unknown option.
struct option_reading {
    int32_t bits = 0;            ///< the g_iFlag bits of the options before it
    bool help = false;           ///< -h came
    std::optional<int> unknown;  ///< getopt's answer for an option that is no option of vorex
};

/// Reads the options of arguments (argv[0] first) with getopt, on a copy.
/// quiet: getopt says nothing of an unknown option.
option_reading read_options(const std::vector<std::string>& arguments, bool quiet);

}  // namespace command_line
