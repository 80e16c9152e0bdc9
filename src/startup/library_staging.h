// vorex -- the staging directories of the start-up library copies: each one
// made inside its library directory and locked while its run copies, and the
// ones that runs killed outright left behind removed by a later run.
#pragma once

#include <string>
#include <vector>

namespace library_copies {

/// The name of a staging directory, as mkdtemp(3) completes it.
inline constexpr char k_staging_pattern[] = ".vorex-XXXXXX";

/// A staging directory younger than this (by its mtime) is never taken for
/// a killed run's: it may be a live run's between its mkdtemp and its flock.
inline constexpr long k_stale_after_seconds = 2;

/// One line on standard output about the copies into target_dir:
/// "vorex: library copy into DIR: WHAT".
void say(const std::string& target_dir, const std::string& what);

/// A staging directory of this run, flock'ed (exclusively) through a
/// descriptor of its own from just after it was made until it is removed,
/// so that no other run takes it for a killed run's.
class staging_dir {
  public:
    /// Makes target_dir + k_staging_pattern and locks it; made() is false
    /// (after one line that says why) when it cannot be made. A lock that
    /// cannot be taken leaves it unlocked, and the copies go on.
    explicit staging_dir(const std::string& target_dir);
    /// Removes the directory with what is left in it (staged files that
    /// were not put in place), then lets go of the lock; says so when it
    /// cannot be removed.
    ~staging_dir();
    staging_dir(const staging_dir&) = delete;
    staging_dir& operator=(const staging_dir&) = delete;

    bool made() const { return !path_.empty(); }
    /// The directory's path, without a trailing '/'.
    const std::string& path() const { return path_; }

  private:
    std::string target_dir_;
    std::string path_;
    int fd_ = -1;
};

/// Removes from target_dir the staging directories that earlier runs left
/// there when they were killed outright: only the directories (never a
/// link) named by k_staging_pattern, owned by the user this run is, at
/// least k_stale_after_seconds old and whose lock this run can take (a run
/// copying beside this one, as a -c next to a -d does, keeps its own).
/// Only regular files are removed from one (unlinkat, through its
/// descriptor); one that holds anything else is left as it is, with one
/// line that says so.
void remove_stale_staging(const std::string& target_dir);

/// The names of the entries of dir, without "." and "..", sorted.
std::vector<std::string> entries_of(const std::string& dir);

}  // namespace library_copies
