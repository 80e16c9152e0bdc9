// Runs one command and prints its wall time in microseconds, its peak
// resident memory in KiB and its exit status: "WALL_US MAXRSS_KIB STATUS".
// The command's standard output and error go to /dev/null. The peak memory
// is what wait4 reports: the largest of the command and the children it
// waited for.
//
// With --durable-copy SRC DST first, the time also takes in saving SRC's
// bytes as DST the way vorex -d must save its report: a temporary file
// beside DST, written, flushed to disk, renamed over DST, and the directory
// flushed. SRC is read before the clock starts, as vorex has its report in
// memory; the floor of -d pays for the disk and nothing else.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

bool durable_save(const std::string& bytes, const std::string& path) {
    std::string temporary = path + ".tmp.XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::optional<std::string> copy_bytes;
    std::string copy_target;
    if (argc > 3 && std::strcmp(argv[1], "--durable-copy") == 0) {
        std::ifstream source(argv[2], std::ios::binary);
        if (!source) {
            std::fprintf(stderr, "measure: cannot read %s\n", argv[2]);
            return 2;
        }
        copy_bytes.emplace(std::istreambuf_iterator<char>(source),
                           std::istreambuf_iterator<char>());
        copy_target = argv[3];
        first = 4;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: measure [--durable-copy SRC DST] PROGRAM [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("measure: fork");
        return 2;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[first], argv + first);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("measure: wait4");
        return 2;
    }
    if (copy_bytes && !durable_save(*copy_bytes, copy_target)) {
        std::fprintf(stderr, "measure: cannot save %s: %s\n", copy_target.c_str(),
                     std::strerror(errno));
        return 2;
    }
    const auto end = std::chrono::steady_clock::now();
    const long long wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%lld %ld %d\n", wall_us, usage.ru_maxrss, exit_status);
    return 0;
}
