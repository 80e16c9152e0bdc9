// vorex -- the check of the two flashing tools before an adapter's first step.
#pragma once

#include <optional>
#include <string>

/// What keeps the tool at path from being run, as words that follow the path
/// in a log line ("is absent", "is not a regular file", "is not executable
/// (...)", "cannot be resolved (...)"); nullopt when the path resolves to a
/// regular file that this process may execute (access X_OK on the resolved
/// path, so a symbolic link is judged by what it points to). A tool that
/// could not be started at step 3 would leave two new images beside an old
/// third file: both tools are checked before step 1.
std::optional<std::string> tool_problem(const std::string& path);
