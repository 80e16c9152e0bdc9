// vorex -- the flash history's file: a record appended with one write(2)
// and flushed to disk, or a warning that says why it was not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/flash_history.h"
#include "os/file_io.h"
#include "os/system_paths.h"
#include "rarud_OPA.h"

namespace flash_history {
namespace {

constexpr mode_t k_history_dir_mode = 0755;
constexpr mode_t k_history_file_mode = 0644;
/// Tries to open the file when it vanishes between the two opens.
constexpr int k_open_attempts = 3;

std::string because(const char* what, int error) {
    return std::string(what) + " (" + std::strerror(error) + ")";
}

/// Opens the history file for appending, creating it 0644 when it is
/// missing. O_NONBLOCK: a FIFO put there never holds the run up. Returns the
/// descriptor, or -1 with the reason in why.
int open_history(const std::string& path, std::string& why) {
    constexpr int k_flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < k_open_attempts; ++attempt) {
        int fd = open(path.c_str(), k_flags);
        if (fd >= 0) {
            return fd;
        }
        if (errno == ENOENT) {
            fd = open(path.c_str(), k_flags | O_CREAT | O_EXCL, k_history_file_mode);
            if (fd >= 0) {
                fchmod(fd, k_history_file_mode);  // whatever the umask took away
                // Its name on disk too, not only the records written into it.
                file_io::sync_directory(file_io::directory_of(path));
                return fd;
            }
            if (errno == EEXIST) {
                continue;  // made in between (or a dangling link): once more
            }
        }
        why = because("cannot open it", errno);
        return -1;
    }
    why = because("cannot open it", ENOENT);
    return -1;
}

/// Whether the file behind fd has bytes whose last one is not a line end:
/// a damaged last line, which the next record must not continue.
bool ends_inside_a_line(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
        return false;
    }
    char last = '\n';
    ssize_t n;
    while ((n = pread(fd, &last, 1, info.st_size - 1)) < 0 && errno == EINTR) {
    }
    // Unreadable: a line end more costs a reader an empty line, one less
    // would cost it two records.
    return n != 1 || last != '\n';
}

/// Writes line with one write(2) and flushes it to disk.
std::optional<std::string> write_line(int fd, const std::string& line) {
    ssize_t n;
    while ((n = write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        return because("cannot write to it", errno);
    }
    if (static_cast<size_t>(n) != line.size()) {
        // Never a second write: the rest would follow other bytes. The next
        // record starts on a line of its own.
        return fmt_text("only %zd of %zu bytes were written", n, line.size());
    }
    // A special file (/dev/null as the history, say) has nothing to flush.
    if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        return because("cannot flush it to disk", errno);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> append_history_record(const record& rec) {
    const std::string path = system_paths::history_file();
    // Made once, at the first record; later records find it there.
    const std::string dir = system_paths::history_dir();
    struct stat dir_status {};
    const std::optional<std::string> directory_problem =
        stat(dir.c_str(), &dir_status) == 0 ? std::nullopt
                                            : file_io::make_directories(dir, k_history_dir_mode);
    std::string why;
    const int fd = open_history(path, why);
    if (fd < 0) {
        return directory_problem ? *directory_problem : why;
    }
    std::string line = ends_inside_a_line(fd) ? "\n" : "";
    line += json_line(rec);
    line += '\n';
    std::optional<std::string> problem = write_line(fd, line);
    if (close(fd) != 0 && errno != EINTR && !problem) {
        problem = because("cannot close it", errno);
    }
    return problem;
}

bool append_history_record_or_warn(const record& rec) {
    const std::optional<std::string> problem = append_history_record(rec);
    if (!problem) {
        return true;
    }
    const std::string path = system_paths::history_file();
    const char* adapter = rec.address ? rec.address->c_str() : "an adapter";
    const bool logged = pevent_fout != nullptr && log_event_switch != 0;
    // An adapter has two lines (begun, then its end): the console hears of a
    // cause once; the event log keeps every record.
    static std::string said;
    if (*problem != said) {
        said = *problem;
        std::fprintf(stderr, "vorex: warning: flash history %s not written: %s; %s\n",
                     path.c_str(), problem->c_str(),
                     logged ? "the event log holds the record" : "the flashing goes on");
        std::fflush(stderr);
    }
    log_event(pevent_fout, tag_warning,
              fmt_text("Flash history %s not written: %s; the record of %s: %s\n", path.c_str(),
                       problem->c_str(), adapter, json_line(rec).c_str()));
    return false;
}

}  // namespace flash_history
