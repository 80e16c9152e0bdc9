// vorex -- the signal hold around a flashing sequence, and the end by a held signal.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/file_io.h"
#include "os/process.h"

namespace process {
namespace {

constexpr const char* k_held_signal_names[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"};
constexpr size_t k_held_count = sizeof k_held_signals / sizeof k_held_signals[0];
static_assert(sizeof k_held_signal_names / sizeof k_held_signal_names[0] == k_held_count);
/// Room for the notice of a hold; a longer one is cut (it is console text).
constexpr size_t k_notice_max = 512;

/// The first signal that came during the current hold, 0 for none.
volatile sig_atomic_t g_first_signal = 0;
/// Whether a hold lives (and has not been released).
bool g_hold_active = false;
/// The notice tail of the current hold; written before the handler is
/// installed and only read by it.
char g_notice[k_notice_max];
size_t g_notice_size = 0;
/// Dispositions before the current hold, and which ones it replaced.
struct sigaction g_saved[k_held_count];
bool g_replaced[k_held_count];

const char* held_name(int sig) {
    for (size_t i = 0; i < k_held_count; ++i) {
        if (k_held_signals[i] == sig) {
            return k_held_signal_names[i];
        }
    }
    return "a signal";
}

/// Only records: the decision is taken in ordinary code after the steps.
void record_signal(int sig) {
    if (g_first_signal != 0) {
        return;
    }
    g_first_signal = sig;
    const int saved_errno = errno;
    const char prefix[] = "vorex: ";
    // A failed write is dropped: the record of the signal is what counts.
    file_io::write_all(2, prefix, sizeof prefix - 1);
    const char* name = held_name(sig);
    file_io::write_all(2, name, std::strlen(name));
    file_io::write_all(2, g_notice, g_notice_size);
    errno = saved_errno;
}

}  // namespace

signal_hold::signal_hold(const std::string& notice) {
    g_notice_size = std::min(notice.size(), k_notice_max);
    std::memcpy(g_notice, notice.data(), g_notice_size);
    g_first_signal = 0;
    g_hold_active = true;
    struct sigaction record;
    std::memset(&record, 0, sizeof record);
    record.sa_handler = record_signal;
    sigemptyset(&record.sa_mask);
    for (int sig : k_held_signals) {
        sigaddset(&record.sa_mask, sig);
    }
    record.sa_flags = SA_RESTART;
    for (size_t i = 0; i < k_held_count; ++i) {
        g_replaced[i] = false;
        if (sigaction(k_held_signals[i], nullptr, &g_saved[i]) != 0) {
            continue;
        }
        // Started under nohup, say: what the caller chose to ignore stays
        // ignored and does not stop the run.
        if (g_saved[i].sa_handler == SIG_IGN) {
            continue;
        }
        g_replaced[i] = sigaction(k_held_signals[i], &record, nullptr) == 0;
    }
}

signal_hold::~signal_hold() {
    release();
}

int signal_hold::release() {
    if (!released_) {
        released_ = true;
        for (size_t i = 0; i < k_held_count; ++i) {
            if (g_replaced[i]) {
                sigaction(k_held_signals[i], &g_saved[i], nullptr);
                g_replaced[i] = false;
            }
        }
        held_ = g_first_signal;
        g_first_signal = 0;
        g_hold_active = false;
    }
    return held_;
}

bool signals_held() {
    return g_hold_active;
}

std::string signal_name(int sig) {
    for (size_t i = 0; i < k_held_count; ++i) {
        if (k_held_signals[i] == sig) {
            return k_held_signal_names[i];
        }
    }
    return "signal " + std::to_string(sig);
}

void end_by_signal(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (sig == SIGQUIT) {
        // Its default action would leave a core file of a healthy process
        // in the package directory.
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
    }
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace process
