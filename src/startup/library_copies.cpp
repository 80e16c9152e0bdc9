// vorex -- the start-up library copies: staged beside their final names and
// renamed over them, never written in place; a final name that is a
// symbolic link keeps it, and the file it names is replaced.
#include "startup/library_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/file_io.h"
#include "os/process.h"
#include "os/system_paths.h"
#include "startup/library_staging.h"

namespace library_copies {
namespace {

/// Links followed from a final name before it counts as a loop (the
/// kernel's own limit).
constexpr int k_max_link_hops = 40;

/// Gives the file open at fd the mode and owner of the file it replaces
/// (old), as cp writing into that file would have kept them (a library made
/// unreadable by the umask of this run would stop every other user's
/// programs).
void keep_mode_and_owner(int fd, const struct stat& old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not the owner's to give (vorex not run as root): the mode still is.
    }
    fchmod(fd, old.st_mode & 07777);
}

void keep_mode_and_owner(const std::string& staged, const std::string& final_name) {
    struct stat old {};
    if (stat(final_name.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return;
    }
    const int fd = open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        keep_mode_and_owner(fd, old);
        close(fd);
    }
}

/// The regular file that the symbolic link link_path names, following
/// links from one to the next (an absolute one inside the simulation root,
/// as the server itself would read it); the reason on the other side when
/// there is none.
struct link_end {
    std::string file;
    std::string problem;
};

link_end follow_links(const std::string& link_path) {
    std::string current = link_path;
    for (int hop = 0; hop <= k_max_link_hops; ++hop) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                return {{}, "it is a symbolic link to a file that does not exist"};
            }
            return {{}, "it is a symbolic link to " + current + ": " + std::strerror(errno)};
        }
        if (S_ISREG(info.st_mode)) {
            return {current, {}};
        }
        if (!S_ISLNK(info.st_mode)) {
            return {{}, "it is a symbolic link to " + current + ", which is not a regular file"};
        }
        char target[PATH_MAX];
        const ssize_t size = readlink(current.c_str(), target, sizeof target - 1);
        if (size <= 0) {
            return {{},
                    "it is a symbolic link that cannot be read: " +
                        std::string(std::strerror(size < 0 ? errno : ENOENT))};
        }
        const std::string next(target, static_cast<size_t>(size));
        current = next[0] == '/' ? system_paths::root() + next
                                 : file_io::directory_of(current) + "/" + next;
    }
    return {{}, "it is a loop of symbolic links"};
}

/// Copies the file open at from into to, from its start. False with errno.
bool copy_bytes(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!file_io::write_all(to, buffer, static_cast<size_t>(n))) {
            return false;
        }
    }
}

/// Replaces file (a regular file a link names, maybe in another directory
/// or file system) by the bytes of staged: a temporary file in file's own
/// directory, of its mode and owner, flushed and renamed over it, the
/// directory synced. The reason on failure; file is then as it was.
std::optional<std::string> replace_named_file(const std::string& staged, const std::string& file) {
    struct stat old {};
    if (stat(file.c_str(), &old) != 0) {
        return std::string("cannot read ") + file + ": " + std::strerror(errno);
    }
    const size_t slash = file.rfind('/');
    std::string temporary =
        file.substr(0, slash + 1) + "." + file.substr(slash + 1) + ".vorex-XXXXXX";
    const int to = mkostemp(temporary.data(), O_CLOEXEC);
    if (to < 0) {
        return std::string("cannot create a temporary file beside ") + file + ": " +
               std::strerror(errno);
    }
    const int from = open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool copied = from >= 0 && copy_bytes(from, to);
    int error = errno;
    if (from >= 0) {
        close(from);
    }
    keep_mode_and_owner(to, old);
    if (close(to) != 0 && copied) {
        copied = false;
        error = errno;
    }
    std::optional<std::string> problem;
    if (!copied) {
        problem = std::string("cannot copy it beside ") + file + ": " + std::strerror(error);
    } else {
        problem = file_io::rename_durably(temporary, file);
    }
    if (problem) {
        unlink(temporary.c_str());
    }
    return problem;
}

/// Puts the staged copy of name in place in target_dir: renamed over its
/// final name, or, when that name is a symbolic link, over the file the
/// link names (the link stays). A name left as it is gets one line.
void put_in_place(const std::string& staged, const std::string& target_dir,
                  const std::string& name) {
    const std::string final_name = target_dir + name;
    struct stat info {};
    std::optional<std::string> problem;
    if (lstat(final_name.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        const link_end end = follow_links(final_name);
        if (!end.problem.empty()) {
            say(target_dir, name + " is left as it is: " + end.problem);
            return;  // the staged copy goes with its directory
        }
        problem = replace_named_file(staged, end.file);
    } else {
        keep_mode_and_owner(staged, final_name);
        // On disk before its name is: after a power cut the library is the
        // old one or the new one, never an empty file.
        problem = file_io::rename_durably(staged, final_name);
    }
    if (problem) {
        say(target_dir, "cannot put " + name + " in place: " + *problem);
    }
}

bool is_link(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

/// One cp of files into the staging directory, then each copy put in place.
void copy_through(const staging_dir& staging, const std::vector<std::string>& files,
                  const std::string& target_dir, void (*meanwhile)()) {
    // cp's complaints reach vorex's standard output, its own output is
    // discarded (a shell's "2>&1 > /dev/null"); argv[0] is its path, as a
    // shell passes it, so that its messages name it the same way.
    process::command copy{system_paths::cp(),
                          {system_paths::cp()},
                          process::output::discard,
                          process::output::vorex_stdout};
    copy.argv.insert(copy.argv.end(), files.begin(), files.end());
    copy.argv.push_back(staging.path() + "/");
    process::run_command(copy, meanwhile);

    // The names that are links first: a file the package names itself
    // (libpsm2.so.2.2) is its own copy, also when a link (libpsm2.so.2)
    // names it too.
    std::vector<std::string> names = entries_of(staging.path());
    std::stable_partition(names.begin(), names.end(),
                          [&](const std::string& name) { return is_link(target_dir + name); });
    for (const std::string& name : names) {
        put_in_place(staging.path() + "/" + name, target_dir, name);
    }
}

}  // namespace

void copy_into(const std::vector<std::string>& files, const std::string& target_dir,
               void (*meanwhile)()) {
    remove_stale_staging(target_dir);
    {
        const staging_dir staging(target_dir);
        if (staging.made()) {
            copy_through(staging, files, target_dir, meanwhile);
        }
    }
    std::fflush(stdout);
}

}  // namespace library_copies
