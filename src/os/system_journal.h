// vorex -- structured entries for the system journal, beside the event log:
// sites collect the journal centrally, the event log stays in the package
// directory.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace system_journal {

/// The stable ids of vorex's entries (MESSAGE_ID), for `journalctl MESSAGE_ID=...`.
inline constexpr char k_id_whole[] = "987acb8cd554424193557301b3e388d6";
inline constexpr char k_id_written[] = "08923fb77fa94f319e2c4cbf1ed6238f";
inline constexpr char k_id_failed[] = "e86f8b4980e840ae8245bf638975bf13";
inline constexpr char k_id_refused[] = "2dd0d1e19727498e89f16d4ed1769ec4";
inline constexpr char k_id_run_end[] = "25e12dd424c348c1aba28826570afd35";

/// Priorities of syslog(3), as the journal takes them.
inline constexpr int k_priority_error = 3;
inline constexpr int k_priority_warning = 4;
inline constexpr int k_priority_info = 6;

/// One field of an entry: its name (upper case) and its value.
using field = std::pair<std::string, std::string>;

/// Whether entries are sent at all: on a real server always; under a
/// simulation root only when VOREX_JOURNAL=1 is set too, so that a
/// rehearsal or a test never writes to the journal of the machine it runs on.
bool enabled();

/// Sends one entry with SYSLOG_IDENTIFIER=vorex, MESSAGE, MESSAGE_ID,
/// PRIORITY and the fields given, through libsystemd's sd_journal_sendv
/// (the library is loaded by its soname at the first entry). Without a
/// journal (no library, no socket) nothing is said and nothing fails.
void send(const std::string& message, const char* message_id, int priority,
          const std::vector<field>& fields);

}  // namespace system_journal
