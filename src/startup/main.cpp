// vorex -- entry: read the simulation root, then run the program.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "os/system_paths.h"
#include "rarud_OPA.h"

namespace {

/// A closed standard descriptor would be taken by the next file opened (the
/// event log, say), and console text or a child's reads would land there.
void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int null_fd = open(system_paths::k_dev_null, fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors_open();
    // An ignored SIGCHLD survives exec from the caller; with it the kernel
    // reaps the children itself, and a flashing step that succeeded would be
    // counted as failed.
    std::signal(SIGCHLD, SIG_DFL);
    // A reader of standard output or error that goes away (`vorex -s | head
    // -1`, an orchestrator's pipe) must not end the run between two flashing
    // steps: a failed console write is dropped, and the event log and the
    // exit status carry the outcome. The flashing tools inherit it.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto refusal = system_paths::init_from_environment()) {
        std::fprintf(stderr, "FWUPG_ERROR: %s\n", refusal->c_str());
        return 1;
    }
    return vorex_main(argc, argv);
}
