// vorex -- reads an adapter's version back after a whole write, inside the
// adapter's sequence: the tool runs as a flashing child with its standard
// output in a memory file, which the version probe's scan then reads.
#include "flashing/read_back.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/common_utilities.h"
#include "os/process.h"

namespace {

/// The lowest descriptor the memory file may have: never standard input,
/// output or error, even when one of them was closed.
constexpr int k_first_free_fd = 3;

/// While it lives, descriptor 1 is the file given; the one before comes back
/// (or descriptor 1 is closed again when there was none).
class stdout_to {
  public:
    explicit stdout_to(int fd) {
        std::fflush(stdout);
        saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, k_first_free_fd);
        moved_ = dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
    }
    ~stdout_to() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        } else {
            close(STDOUT_FILENO);
        }
    }
    stdout_to(const stdout_to&) = delete;
    stdout_to& operator=(const stdout_to&) = delete;

    bool moved() const { return moved_; }

  private:
    int saved_ = -1;
    bool moved_ = false;
};

read_back_result none(std::string why) {
    return {std::nullopt, std::move(why)};
}

}  // namespace

read_back_result read_back_version(const std::string& tool, const std::string& resource) {
    const int created = memfd_create("vorex-read-back", MFD_CLOEXEC);
    if (created < 0) {
        return none(std::string("no memory file for its output (") + std::strerror(errno) + ")");
    }
    const int out = fcntl(created, F_DUPFD_CLOEXEC, k_first_free_fd);
    close(created);
    if (out < 0) {
        return none(std::string("no descriptor for its output (") + std::strerror(errno) + ")");
    }
    process::program_end end;
    {
        const stdout_to redirect(out);
        if (!redirect.moved()) {
            close(out);
            return none("its output could not be taken");
        }
        end = process::run_program("", tool, {"hfi1_eprom", "-d", resource, "-V", "-o"});
    }
    FILE* output = fdopen(out, "r");
    if (output == nullptr) {
        close(out);
        return none("its output could not be read");
    }
    std::rewind(output);
    text version;
    const int32_t scanned = scan_firmware_version(output, &version);
    std::fclose(output);
    if (end.signal) {
        return none("ended by signal " + std::to_string(*end.signal));
    }
    if (!end.succeeded()) {
        return none("exit status " + std::to_string(end.exit_status.value_or(1)));
    }
    if (scanned != 0) {
        return none("no version in its output");
    }
    return {version, ""};
}
