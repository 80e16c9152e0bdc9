// vorex -- the start-up copies of the libpsm2 libraries the vendor tools need
// into the system library directories, each file replaced by a rename.
#pragma once

#include <string>
#include <vector>

namespace library_copies {

/// The files the start-up copies: a pattern that vorex expands itself
/// (process::expand_pattern); with no match, cp is handed the pattern as it
/// is and says that it cannot find it.
inline constexpr char k_library_pattern[] = "./nic_fw/libpsm2.so*";

/// Copies files into target_dir (which ends in '/') without writing any
/// file there in place: one cp child (started without a shell, the file
/// names passed as they are) copies them into a private staging
/// directory that is made inside target_dir (.vorex-XXXXXX, locked by
/// this run while it lives; see library_staging.h, which also removes the
/// ones runs killed outright left there before), then each staged file is
/// flushed to disk and renamed over its final name (the directory synced
/// after it), so that a power cut leaves the old library or the new one,
/// never an empty file, and so that a process that has the old file mapped
/// (a vendor tool of another run, mid-step) keeps the old inode and never
/// sees it truncated. A final name that is a symbolic link (libpsm2.so.2 ->
/// libpsm2.so.2.2, as distributions install libraries) stays a link: the
/// regular file it names is replaced the same way, through a temporary
/// file in that file's own directory; a link that names no file (dangling,
/// or a loop) is left as it is, with one line that says why. A replaced
/// file's mode and owner are kept. The staging directory is removed, also
/// when cp failed. cp's error output reaches standard output and its
/// normal output is discarded; vorex's own failures (no staging directory,
/// a rename) are one line each on standard output too. Nothing here stops
/// the run. meanwhile, when given, runs while cp does
/// (process::run_command).
void copy_into(const std::vector<std::string>& files, const std::string& target_dir,
               void (*meanwhile)() = nullptr);

}  // namespace library_copies
