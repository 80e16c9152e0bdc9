// The image check: what it calls absent, empty, not a regular file or
// unreadable, and what it accepts (as root, so mode bits cannot make a file
// unreadable: a dangling link or a path through a file does).
#include "flashing/image_check.h"

#include <fcntl.h>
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

TEST(ImageCheck, KeepsTheCheckedFileOpenUntilItsHolderDies) {
    const fs::path dir = support::per_test_dir("unit-image-check-kept");
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "image.bin") << "bytes";
    int fd = -1;
    {
        image_file held;
        ASSERT_EQ(check_image((dir / "image.bin").string(), held), std::nullopt);
        ASSERT_TRUE(held.is_open());
        EXPECT_EQ(held.size(), 5u);
        // The file that was checked, read from the start, even after its
        // name has gone.
        fs::remove(dir / "image.bin");
        char bytes[8] = {};
        EXPECT_EQ(pread(held.fd(), bytes, sizeof bytes, 0), 5);
        EXPECT_STREQ(bytes, "bytes");
        fd = held.fd();
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "no tool inherits it";

        // A moved file goes with its holder; a refused one holds nothing.
        image_file moved = std::move(held);
        EXPECT_FALSE(held.is_open());
        EXPECT_EQ(moved.fd(), fd);
        image_file refused;
        EXPECT_EQ(check_image((dir / "image.bin").string(), refused), "is absent");
        EXPECT_FALSE(refused.is_open());
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed with its holder";
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(dir);
    }
}

}  // namespace
