// vorex -- journal entries through libsystemd, loaded when the first is sent.
#include "os/system_journal.h"

#include <sys/uio.h>

#include <cstdlib>
#include <cstring>

#include "os/dynamic_library.h"
#include "os/system_paths.h"

namespace system_journal {
namespace {

constexpr char k_library[] = "libsystemd.so.0";

/// sd_journal_sendv of <systemd/sd-journal.h>.
using sendv_function = int (*)(const struct iovec* iov, int n);

/// The function, looked up once per process; null when it cannot be had.
sendv_function loaded_sendv() {
    static const sendv_function sendv = [] {
        std::string failure;
        void* library = dynamic_library::open(k_library, failure);
        sendv_function found = nullptr;
        if (library != nullptr &&
            !dynamic_library::look_up(library, k_library, "sd_journal_sendv", found, failure)) {
            found = nullptr;
        }
        return found;
    }();
    return sendv;
}

}  // namespace

bool enabled() {
    if (!system_paths::simulated()) {
        return true;
    }
    const char* wanted = std::getenv("VOREX_JOURNAL");
    return wanted != nullptr && std::strcmp(wanted, "1") == 0;
}

void send(const std::string& message, const char* message_id, int priority,
          const std::vector<field>& fields) {
    if (!enabled()) {
        return;
    }
    const sendv_function sendv = loaded_sendv();
    if (sendv == nullptr) {
        return;
    }
    std::vector<std::string> lines = {
        "SYSLOG_IDENTIFIER=vorex",
        "MESSAGE=" + message,
        std::string("MESSAGE_ID=") + message_id,
        "PRIORITY=" + std::to_string(priority),
    };
    for (const field& f : fields) {
        lines.push_back(f.first + "=" + f.second);
    }
    std::vector<iovec> parts;
    for (std::string& line : lines) {
        parts.push_back({line.data(), line.size()});
    }
    // The result is not looked at: a journal that is not there is no fault
    // of the run's.
    sendv(parts.data(), static_cast<int>(parts.size()));
}

}  // namespace system_journal
