// vorex -- shell commands, read pipes and flashing children.
#include "process.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace process {
namespace {

int g_inherited_fd = -1;  // given to the flashing children, see inherit_in_flashing_children

int real_run_program(const std::string& announcement, const std::string& program,
                     const std::vector<std::string>& argv) {
    // Flush first: the child inherits the buffers, and a piped transcript
    // must hold every line once, in the order of events.
    std::fflush(stdout);
    std::fflush(stderr);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        return 1;
    }
    if (pid == 0) {
        if (g_inherited_fd >= 0) {
            fcntl(g_inherited_fd, F_SETFD, 0);
        }
        std::fputs(announcement.c_str(), stdout);
        std::fflush(stdout);
        execv(program.c_str(), args.data());
        _exit(1);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

program_runner g_runner = real_run_program;

}  // namespace

int shell_status(const std::string& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    return std::system(command.c_str());
}

bool read_piece(FILE* stream, std::string& piece) {
    piece.clear();
    while (piece.size() < k_line_buffer_size - 1) {
        int c = std::getc(stream);
        if (c == EOF) {
            break;
        }
        piece.push_back(static_cast<char>(c));
        if (c == '\n') {
            break;
        }
    }
    return !piece.empty();
}

read_pipe::read_pipe(const std::string& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    stream_ = popen(command.c_str(), "r");
}

read_pipe::~read_pipe() { close(); }

int read_pipe::close() {
    if (stream_ == nullptr) {
        return -1;
    }
    int status = pclose(stream_);
    stream_ = nullptr;
    return status;
}

void inherit_in_flashing_children(int fd) { g_inherited_fd = fd; }

int run_program(const std::string& announcement, const std::string& program,
                const std::vector<std::string>& argv) {
    return g_runner(announcement, program, argv);
}

program_runner set_program_runner(program_runner runner) {
    program_runner previous = g_runner;
    g_runner = runner != nullptr ? runner : real_run_program;
    return previous;
}

}  // namespace process
