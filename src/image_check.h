// vorex -- the check of an adapter's image files before its first flashing
// step.
#pragma once

#include <optional>
#include <string>

/// What is wrong with the image file at path, as words that follow the
/// path in a log line ("is absent", "is empty", "is not a regular file",
/// "is unreadable (...)"); nullopt for a readable regular file of at least
/// one byte (a symbolic link to one is fine). Nothing but a regular file is
/// ever opened, so a device or a FIFO named by a catalogue is not touched.
std::optional<std::string> image_problem(const std::string& path);
