// vorex -- the console writer and the event log rarud_OPA.log.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rarud_OPA.h"

std::string fmt_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    if (length > 0) {
        result.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(result.data(), result.size(), format, args);
        result.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return result;
}

namespace {

/// Whether this run has said that the event log loses lines.
bool g_said_log_write_failed = false;

/// The adapters matter more than the log: flashing goes on, but the first
/// lost line is said once on standard error, so that a run whose log is
/// incomplete does not pass for a run with a complete one.
void report_log_write_failure(int error) {
    if (g_said_log_write_failed) {
        return;
    }
    g_said_log_write_failed = true;
    std::fprintf(stderr,
                 "FWUPG_ERROR: cannot write the event log %s: %s; its lines of this run may be "
                 "lost, the run goes on\n",
                 k_event_log_name, std::strerror(error));
    std::fflush(stderr);
}

}  // namespace

void print_message(const char* msg) {
    if ((g_iFlag & k_quiet_modes) != 0 || msg == nullptr) {
        return;
    }
    // Never a format: a '%' from an adapter or catalogue text stays itself.
    std::fputs(msg, stdout);
}

void print_message(const std::string& msg) { print_message(msg.c_str()); }

void log_event(FILE* pevent_file, const char* pevent_tag, const char* pextra_text) {
    if (log_event_switch == 0 || pevent_file == nullptr) {
        return;
    }
    constexpr size_t k_time_buffer_size = 52;
    char time_text[k_time_buffer_size] = {};
    std::time_t now = std::time(nullptr);
    if (ctime_r(&now, time_text) == nullptr) {
        time_text[0] = '\0';
    }
    if (char* line_end = std::strchr(time_text, '\n')) {
        *line_end = '\0';
    }
    int error = 0;
    errno = 0;
    if (std::fprintf(pevent_file, "%s [%s] %s\n", pevent_tag, time_text,
                     pextra_text != nullptr ? pextra_text : "") < 0 ||
        std::fflush(pevent_file) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error != 0) {
        report_log_write_failure(error);
        std::clearerr(pevent_file);
    }
}

void log_event(FILE* pevent_file, const char* pevent_tag, const std::string& pextra_text) {
    log_event(pevent_file, pevent_tag, pextra_text.c_str());
}

void event_logging_on() { log_event_switch = 1; }
void event_logging_off() { log_event_switch = 0; }

void open_event_log() {
    pevent_fout = std::fopen(k_event_log_name, "a");
    if (pevent_fout == nullptr) {
        int error = errno;
        std::fprintf(stderr, "FWUPG_ERROR: could not open %s (%d), %s,%d\n", k_event_log_name, error,
                     "console_log.cpp", __LINE__);
        std::exit(1);
    }
}
