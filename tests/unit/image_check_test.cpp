// The image check: what it calls absent, empty, not a regular file or
// unreadable, and what it accepts (as root, so mode bits cannot make a file
// unreadable: a dangling link or a path through a file does).
#include "image_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(ImageCheck, NamesWhatIsWrongAndAcceptsReadableFilesAndLinksToThem) {
    const fs::path dir = support::per_test_dir("unit-image-check");
    fs::remove_all(dir);
    fs::create_directories(dir / "a-directory");
    std::ofstream(dir / "image.bin") << "bytes";
    std::ofstream(dir / "empty.bin");
    fs::create_symlink("image.bin", dir / "link.bin");
    fs::create_symlink("nowhere.bin", dir / "dangling.bin");
    fs::create_symlink("a-directory", dir / "link-to-directory");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct check_case {
        const char* name;
        std::optional<std::string> problem;
    };
    const check_case cases[] = {
        {"image.bin", std::nullopt},
        {"link.bin", std::nullopt},
        {"nowhere.bin", "is absent"},
        {"empty.bin", "is empty"},
        {"a-directory", "is not a regular file"},
        {"link-to-directory", "is not a regular file"},
        {"fifo", "is not a regular file"},
        {"dangling.bin", "is unreadable (No such file or directory)"},
        {"image.bin/inner.bin", "is unreadable (Not a directory)"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(image_problem((dir / c.name).string()), c.problem);
    }
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(dir);
    }
}

}  // namespace
