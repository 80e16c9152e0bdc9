// vorex -- the flash history: one JSON line per adapter a run meant to
// flash, appended to /var/lib/vorex/history.jsonl.
//
// A record says which adapter was to be written, when, by which run, from
// which version to which, with which image files (name, size, SHA-256),
// how each step ended and what came of it. An adapter that is written has
// two: a "begun" line right before its first step, and its final line after
// the sequence; one refused before its first step has only its "refused"
// line. A reader takes the last line of a run and an address: an adapter
// whose last line is "begun" was cut off (SIGKILL, a power cut) and may hold
// a partly written image. Each line is written with one write(2) on an
// O_APPEND descriptor and fdatasync, so that a reader never sees half a
// record. A history that cannot be written never stops a flashing.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct nic_info;

namespace flash_history {

/// How an adapter's flashing came out.
enum class outcome {
    whole,    ///< the three steps ran and the read-back gave the version written
    written,  ///< the three steps ran but the read-back gave another version
    failed,   ///< a step failed: failed_step says which
    refused,  ///< no step ran: a check before the first one said no (reason)
    begun,    ///< the first step is about to start; the final line follows it
};

/// One of the adapter's three image files.
struct image {
    std::string name;                   ///< as the catalogue names it, in nic_fw/
    std::optional<uint64_t> size;       ///< bytes; unknown when it could not be read
    std::optional<std::string> sha256;  ///< 64 lower-case hex digits
};

/// One flashing step that was started.
struct step {
    std::string tool;                  ///< "hfi1_eprom" or "opatmmtool"
    std::optional<int> exit_status;    ///< the tool's exit status, when it exited
    std::optional<int> signal;         ///< the signal that ended it
    std::optional<std::string> error;  ///< why it could not be started at all
    double seconds = 0;                ///< from its start to its end
    /// The SHA-256 of its image, taken by the image's path right before it.
    std::optional<std::string> sha256;
};

/// One line of the history. Fields that are unknown (a refusal before the
/// entry was chosen, say) are written as null.
struct record {
    std::string time;         ///< UTC, "2024-12-17T13:07:00Z": the start of the adapter's flashing
    std::string run;          ///< the run's id, the same in every record of the run
    std::string vorex;        ///< vorex's version
    std::string mode;         ///< how adapters were chosen: see mode_of_options
    std::string package_dir;  ///< absolute
    std::optional<std::string> address;  ///< PCI address, 0000:81:00.0
    std::optional<uint32_t> vendor;      ///< PCI ids, written as four lower-case hex digits
    std::optional<uint32_t> device;
    std::optional<uint32_t> subsystem_vendor;
    std::optional<uint32_t> subsystem_device;
    std::optional<std::string> card_type;  ///< four hex digits, as the card-type probe gave it
    std::optional<std::string> mac;        ///< when known
    std::optional<uint32_t> hfi;           ///< the HFI number handed to opatmmtool -h
    std::optional<std::string> entry;      ///< the catalogue entry's name
    std::optional<std::string> from;       ///< the version the adapter ran
    std::optional<std::string> to;         ///< the version being written
    std::vector<image> images;             ///< the entry's three files, in step order
    std::vector<step> steps;               ///< the steps that were started, in order
    outcome result = outcome::refused;
    std::optional<std::string> read_back;  ///< written: the version read back (null: none)
    std::optional<uint32_t> failed_step;   ///< failed: 1, 2 or 3
    /// refused: what the check said; failed: why no further step ran when
    /// it was not the tool that failed (an image that changed).
    std::optional<std::string> reason;
};

/// The id of this run: 128 random bits as 32 lower-case hex digits, made at
/// the first call (getrandom(2), else /dev/urandom) and the same afterwards.
const std::string& run_id();

/// vorex's version, as the build gives it.
const char* vorex_version();

/// "YYYY-MM-DDTHH:MM:SSZ" of a time, in UTC.
std::string utc_time_text(std::time_t when);

/// The mode field for the option bits of g_iFlag: "-u" (a report-driven
/// run, also with -s), "-s -f", "-s", "-y", else "interactive" (no option,
/// -f or -p: the operator answered each prompt).
std::string mode_of_options(int32_t options);

/// A record with what the run gives every record: time (now), run, vorex,
/// mode (of options) and package_dir (the working directory).
record new_record(int32_t options);

/// Fills what the adapter record knows: address, the four PCI ids, card
/// type, MAC (when there is a text) and the running version (from).
void describe_adapter(record& rec, const nic_info& nic);

/// The record as one line of JSON, without a line end. Bytes of its texts
/// that are not UTF-8 become U+FFFD, so the line is always valid JSON.
std::string json_line(const record& rec);

/// Appends the record's line to the history file (its directory made 0755
/// and the file 0644 when absent). A file whose last byte is not a line end
/// (a damaged last line) gets one in front of the record, in the same
/// write; nothing already in the file is changed. Returns nullopt when the
/// line is written and flushed to disk, else why not ("cannot open it (...)").
std::optional<std::string> append_history_record(const record& rec);

/// append_history_record, and when the history cannot be written one line on
/// standard error (not again for the same cause in this run) and one
/// "[WARNING]  " line in the event log (which holds the record itself, so
/// that it is not lost). The flashing goes on either
/// way. Returns whether the record was written.
bool append_history_record_or_warn(const record& rec);

}  // namespace flash_history
