// vorex -- the bytes a flashing step is handed, summed again by the image's
// path right before and right after the step: the tools open the image by
// its name, so an image emptied, cut short, appended to or replaced since
// the plan checked it would be written unseen.
#pragma once

#include <optional>
#include <string>

#include "flashing/image_check.h"
#include "flashing/image_digest.h"

/// What the image at its path is now, beside what the plan found.
struct image_recheck {
    /// The SHA-256 of what the path names now; empty when none could be taken.
    std::string sha256;
    /// How it differs from the checked file ("a new file by that name",
    /// "10 bytes, 20 when checked", "cannot be read (...)", "other bytes");
    /// nullopt when it is the file the plan checked, with the same bytes.
    std::optional<std::string> change;
};

/// Opens path as check_image does (a regular file, symbolic links
/// followed, as the tools follow them), compares its file system, inode
/// and size with checked and its SHA-256 with planned. When the plan could
/// take no sum (planned.failure set), the sums are not compared.
image_recheck recheck_image(const std::string& path, const image_file& checked,
                            const image_digest& planned);
