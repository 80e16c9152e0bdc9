// vorex -- files as the operating system gives them: writing everything,
// making directories with a mode, and replacing a file so that a power cut
// leaves either the old file or the new one, whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace file_io {

/// Writes all size bytes of data to fd, going on after EINTR and after a
/// short write. False when a write fails (errno says why) or writes nothing.
/// Async-signal-safe: the handler of a signal hold writes its notice with it.
bool write_all(int fd, const void* data, size_t size);

/// Creates each missing directory of path, parents first, each with mode
/// whatever the umask, and flushes the parent of each one it makes to disk
/// (sync_directory). Returns why the last one that could not be made was
/// not; nullopt when all are there (a directory that exists already is fine).
std::optional<std::string> make_directories(const std::string& path, mode_t mode);

/// The directory of path: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path);

/// Flushes a directory's entries to disk, so that a rename or a creation in
/// it survives a power cut. False when it cannot be opened or synced (some
/// file systems refuse fsync on a directory: what was renamed is in place
/// all the same).
bool sync_directory(const std::string& directory);

/// Replaces the file at path by contents: a temporary file beside it
/// (path + ".tmp.XXXXXX", given mode) is written, flushed to disk, closed and
/// renamed over path, then the directory is synced. Returns the reason on
/// failure ("cannot write the temporary file: No space left on device");
/// then path is untouched and no temporary file is left.
std::optional<std::string> replace_file(const std::string& path, std::string_view contents,
                                        mode_t mode);

/// Puts the file staged (written by someone else, a cp say) in place of
/// final_name: staged is flushed to disk, renamed over final_name, and
/// final_name's directory synced. Returns the reason on failure ("cannot
/// flush it to disk: ...", "cannot rename it: ..."); staged is then left
/// where it is, and final_name as it was.
std::optional<std::string> rename_durably(const std::string& staged, const std::string& final_name);

}  // namespace file_io
