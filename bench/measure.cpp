// Runs one command and prints "WALL_US CPU_US MAXRSS_KIB STATUS": its wall
// time in microseconds, the CPU time of its own process in microseconds,
// its peak resident memory in KiB and its exit status. The command's
// standard input, output and error are /dev/null.
//
// The CPU time is the command's process alone: all of its threads, user and
// system time, and none of its children's. It is read from the process's
// CPU-time clock (clock_getcpuclockid) once the process has ended but before
// it is reaped: waitid with WNOWAIT waits for its end and leaves it a
// zombie, whose clock still holds the time of every thread it ran (the
// kernel's own nanosecond count, not the clock ticks of /proc/PID/stat);
// the children it waited for are counted apart by the kernel and not in
// that clock. wait4 then reaps it. No tracing is involved.
//
// The peak memory is what wait4 reports: the largest resident set of the
// command and of the children it waited for.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: measure PROGRAM [ARGS...]\n");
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
        execv(argv[1], argv + 1);
        _exit(127);
    }
    clockid_t cpu_clock;
    const bool have_clock = clock_getcpuclockid(child, &cpu_clock) == 0;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            std::perror("measure: waitid");
            return 2;
        }
    }
    struct timespec cpu {};
    if (!have_clock || clock_gettime(cpu_clock, &cpu) != 0) {
        std::perror("measure: the command's CPU clock");
        return 2;
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("measure: wait4");
        return 2;
    }
    const auto end = std::chrono::steady_clock::now();
    const long long wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    const long long cpu_us = static_cast<long long>(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000;
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%lld %lld %ld %d\n", wall_us, cpu_us, usage.ru_maxrss, exit_status);
    return 0;
}
