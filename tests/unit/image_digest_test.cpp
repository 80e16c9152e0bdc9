// The image sum: equal to sha256sum's of the same file, taken without moving
// the descriptor, and a descriptor that cannot be read says why.
#include "flashing/image_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

/// sha256sum's sum of the file at path (its first word).
std::string sha256sum_of(const fs::path& path) {
    // popen hands the line to a shell, so the path is quoted to stay one argument.
    FILE* pipe = popen(("sha256sum " + support::sh_quote(path.string())).c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    const std::string out = support::read_pipe(pipe);
    pclose(pipe);
    // The sum ends at the first space; with no space, find gives npos and the whole output is
    // returned.
    return out.substr(0, out.find(' '));
}

// Gives each test an empty directory. SetUp clears it first because TearDown leaves it in place
// after a failure, for inspection.
class ImageDigest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }
    const fs::path dir_ = support::per_test_dir("unit-image-digest");
};

TEST_F(ImageDigest, SumsEqualSha256sumAndTheDescriptorStaysWhereItWas) {
    // Sizes around the read chunk of 64 KiB, and an empty file.
    constexpr size_t k_sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 7};
    std::mt19937 random(20);
    // The last size, 196615, is three full chunks and a short one of 7 bytes. The fixed seed makes
    // the same bytes on every run, so a failure can be repeated.
    for (size_t size : k_sizes) {
        SCOPED_TRACE(size);
        const fs::path path = dir_ / ("image-" + std::to_string(size) + ".bin");
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the file is opened below.
        std::ofstream(path, std::ios::binary) << bytes;

        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Starting at 1 catches two mistakes: summing from the current position would miss the
        // first byte, and rewinding would leave the position at 0. An empty file has no byte to
        // skip.
        const off_t position = size > 0 ? 1 : 0;
        ASSERT_EQ(lseek(fd, position, SEEK_SET), position);
        const image_digest digest = sha256_of_descriptor(fd);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), position);
        close(fd);

        EXPECT_EQ(digest.failure, "");
        EXPECT_EQ(digest.size, size);
        EXPECT_EQ(digest.sha256.size(), 64u);
        EXPECT_EQ(digest.sha256, sha256sum_of(path));
    }
}

TEST_F(ImageDigest, ADescriptorThatCannotBeReadGivesNoSum) {
    const fs::path path = dir_ / "image.bin";
    std::ofstream(path) << "bytes";
    // The descriptor is valid but not open for reading, so read fails with EBADF, the same error
    // that -1 gives below.
    const int write_only = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    const image_digest digest = sha256_of_descriptor(write_only);
    close(write_only);
    EXPECT_EQ(digest.failure, "cannot read it (Bad file descriptor)");
    EXPECT_EQ(digest.sha256, "");

    EXPECT_EQ(sha256_of_descriptor(-1).failure, "cannot read it (Bad file descriptor)");
}

}  // namespace
