// vorex -- the read-back of an adapter's version after its three steps.
#pragma once

#include <optional>
#include <string>

/// What the read-back found: the version text (nullopt when none could be
/// read) and, when none, why.
struct read_back_result {
    std::optional<std::string> version;
    std::string why_none;  ///< "exit status 3", "no version line", ...
};

/// Asks the adapter behind resource for its version as the version probe
/// does ("<tool> -d <resource> -V -o", the output read the same way), but
/// started as a flashing step is: without a shell and with the held signals
/// ignored, so that a Ctrl-C meant for vorex cannot cut it short. Its
/// standard output goes to a file in memory, its standard error to the
/// console. A tool that ends other than by exit 0 reads as no version.
read_back_result read_back_version(const std::string& tool, const std::string& resource);
