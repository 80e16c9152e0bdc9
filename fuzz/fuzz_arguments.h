// Shared by the fuzz targets that work inside a scratch directory: libFuzzer's
// arguments are anchored where the run started, so that corpus directories
// and crash artifacts given relative to it still land there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_support {

/// Rewrites argc/argv (as LLVMFuzzerInitialize receives them): relative
/// corpus directories become absolute, and an -artifact_prefix of the
/// starting directory is added unless one was given.
inline void anchor_arguments(int* argc, char*** argv) {
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    const std::filesystem::path start = std::filesystem::current_path();
    bool has_artifact_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        if (i > 0 && !argument.empty() && argument[0] != '-' &&
            std::filesystem::path(argument).is_relative()) {
            argument = (start / argument).string();
        }
        has_artifact_prefix = has_artifact_prefix || argument.rfind("-artifact_prefix=", 0) == 0;
        arguments.push_back(argument);
    }
    if (!has_artifact_prefix) {
        arguments.push_back("-artifact_prefix=" + start.string() + "/");
    }
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    *argc = static_cast<int>(arguments.size());
    *argv = pointers.data();
}

}  // namespace fuzz_support
