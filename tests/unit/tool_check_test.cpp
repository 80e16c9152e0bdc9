// The check of a flashing tool: what it calls absent, not a regular file, not
// executable or unresolvable, and what it accepts (as root, for whom a file
// without any execute bit is not executable).
#include "flashing/tool_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A link is judged by what it points to, so it gets the same answer as its target. A name with no
// entry at all "is absent", while a link whose target is gone "cannot be resolved".
TEST(ToolCheck, NamesWhatKeepsAToolFromRunningAndAcceptsExecutablesAndLinksToThem) {
    const fs::path dir = support::per_test_dir("unit-tool-check");
    // A failed earlier run leaves its directory behind, and create_symlink throws if the link
    // already exists.
    fs::remove_all(dir);
    fs::create_directories(dir / "a-directory");
    std::ofstream(dir / "tool") << "#!/bin/sh\n";
    fs::permissions(dir / "tool", fs::perms::owner_all);
    std::ofstream(dir / "group-only") << "#!/bin/sh\n";
    // Root may execute a file if any execute bit is set, so the group's bit is enough although the
    // owner has none.
    fs::permissions(dir / "group-only", fs::perms::group_exec | fs::perms::owner_read);
    std::ofstream(dir / "plain") << "#!/bin/sh\n";
    fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
    // Link targets are relative and resolve from the link's own directory.
    fs::create_symlink("tool", dir / "link");
    fs::create_symlink("plain", dir / "link-to-plain");
    fs::create_symlink("gone", dir / "dangling");
    fs::create_symlink("a-directory", dir / "link-to-directory");

    struct check_case {
        const char* name;
        std::optional<std::string> problem;
    };
    const check_case cases[] = {
        {"tool", std::nullopt},
        {"link", std::nullopt},
        {"group-only", std::nullopt},
        {"plain", "is not executable (Permission denied)"},
        {"link-to-plain", "is not executable (Permission denied)"},
        {"nowhere", "is absent"},
        {"a-directory", "is not a regular file"},
        {"link-to-directory", "is not a regular file"},
        {"dangling", "cannot be resolved (No such file or directory)"},
        {"tool/inner", "cannot be resolved (Not a directory)"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool_problem((dir / c.name).string()), c.problem);
    }
    // After a failure the files stay for inspection.
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(dir);
    }
}

}  // namespace
