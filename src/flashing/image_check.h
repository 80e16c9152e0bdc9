// vorex -- the check of an adapter's image files before its first flashing
// step, and the descriptor each checked image keeps open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

/// An image file the check opened: its descriptor (read-only, close-on-exec)
/// and its size at the check. Closed when the object dies, so a flashing plan
/// that holds its images closes them with it. Move-only.
class image_file {
  public:
    image_file() = default;
    ~image_file();
    image_file(image_file&& other) noexcept;
    image_file& operator=(image_file&& other) noexcept;
    image_file(const image_file&) = delete;
    image_file& operator=(const image_file&) = delete;

    bool is_open() const { return fd_ >= 0; }
    /// The descriptor, -1 when no file is held. Read it with pread: the file
    /// offset is left at 0 for whoever reads it whole (a checksum, say).
    int fd() const { return fd_; }
    /// Bytes the file held when it was checked.
    std::uint64_t size() const { return size_; }
    /// The file system and inode of the file that was checked: a name that
    /// has come to stand for another file since shows by them.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

  private:
    friend std::optional<std::string> check_image(const std::string& path, image_file& file);
    void reset();

    int fd_ = -1;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

/// Checks the image file at path. What is wrong with it, as words that follow
/// the path in a log line ("is absent", "is empty", "is not a regular file",
/// "is unreadable (...)"); nullopt for a readable regular file of at least
/// one byte (a symbolic link to one is fine), which file then holds open.
/// Nothing but a regular file is ever opened, so a device or a FIFO named by
/// a catalogue is not touched. On a problem file holds nothing.
std::optional<std::string> check_image(const std::string& path, image_file& file);

/// check_image without keeping the file.
std::optional<std::string> image_problem(const std::string& path);
