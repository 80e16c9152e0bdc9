// vorex -- the start-up library copies: staged beside their final names and
// renamed over them, never written in place.
#include "startup/library_copies.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/file_io.h"
#include "os/process.h"
#include "os/system_paths.h"

namespace library_copies {
namespace {

constexpr char k_staging_pattern[] = ".vorex-XXXXXX";

void say(const std::string& target_dir, const std::string& what, int error) {
    std::printf("vorex: library copy into %s: %s: %s\n", target_dir.c_str(), what.c_str(),
                std::strerror(error));
}

/// The names of the entries of dir, without "." and "..".
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(stream);
    return names;
}

/// Gives staged the mode and owner of the file it replaces, as cp writing
/// into that file would have kept them (a library made unreadable by the
/// umask of this run would stop every other user's programs).
void keep_mode_and_owner(const std::string& staged, const std::string& final_name) {
    struct stat old {};
    if (stat(final_name.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return;
    }
    if (chown(staged.c_str(), old.st_uid, old.st_gid) != 0) {
        // Not the owner's to give (vorex not run as root): the mode still is.
    }
    chmod(staged.c_str(), old.st_mode & 07777);
}

}  // namespace

void copy_into(const std::vector<std::string>& files, const std::string& target_dir,
               void (*meanwhile)()) {
    std::string staging = target_dir + k_staging_pattern;
    if (mkdtemp(staging.data()) == nullptr) {
        say(target_dir, "cannot make a staging directory", errno);
        std::fflush(stdout);
        return;
    }
    // cp's complaints reach vorex's standard output, its own output is
    // discarded (a shell's "2>&1 > /dev/null"); argv[0] is its path, as a
    // shell passes it, so that its messages name it the same way.
    process::command copy{system_paths::cp(),
                          {system_paths::cp()},
                          process::output::discard,
                          process::output::vorex_stdout};
    copy.argv.insert(copy.argv.end(), files.begin(), files.end());
    copy.argv.push_back(staging + "/");
    process::run_command(copy, meanwhile);

    for (const std::string& name : entries_of(staging)) {
        const std::string staged = staging + "/" + name;
        const std::string final_name = target_dir + name;
        keep_mode_and_owner(staged, final_name);
        // On disk before its name is: after a power cut the library is the
        // old one or the new one, never an empty file.
        if (const std::optional<std::string> problem =
                file_io::rename_durably(staged, final_name)) {
            std::printf("vorex: library copy into %s: cannot put %s in place: %s\n",
                        target_dir.c_str(), name.c_str(), problem->c_str());
            std::remove(staged.c_str());
        }
    }
    if (rmdir(staging.c_str()) != 0) {
        say(target_dir, "cannot remove " + staging, errno);
    }
    std::fflush(stdout);
}

}  // namespace library_copies
