// Helpers that several test files share: file text, the scratch event log of
// in-process runs, a working directory that is put back, the schema check of
// discovery reports, golden files, inventory records, and the catalogue and
// adapters of a kit server.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "rarud_OPA.h"
#include "os/shutdown_inhibitor.h"
#include "simserver/simserver.h"

namespace support {

/// The whole content of a file, as bytes; empty when it cannot be read.
std::string read_whole(const std::filesystem::path& path);

/// Replaces each "[Www Mmm dd hh:mm:ss yyyy]" of a log text by "[T]".
std::string without_time_stamps(const std::string& log);

/// A directory of the running test under the build's test work directory:
/// "<stem>-<pid>-<test name>". Only the path: nothing is created.
std::filesystem::path per_test_dir(const std::string& stem);

/// While it lives, the event log stream is a file of its own at path; the
/// stream that was there before is put back at the end.
class scratch_log {
  public:
    explicit scratch_log(std::filesystem::path path);
    ~scratch_log();
    scratch_log(const scratch_log&) = delete;
    scratch_log& operator=(const scratch_log&) = delete;

    /// Closes the log and opens it again empty.
    void restart();
    /// What was written so far (the stream is flushed first).
    std::string text() const;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    FILE* saved_;
};

/// While it lives, the working directory is dir; the one before is put back.
class working_directory {
  public:
    explicit working_directory(const std::filesystem::path& dir);
    ~working_directory();
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

  private:
    std::filesystem::path previous_;
};

/// Validates a report against docs/discovery-report.xsd; xmllint's output on failure.
::testing::AssertionResult valid_report(const std::filesystem::path& path);

/// Compares text with a file of tests/e2e/golden; VOREX_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& text);

/// One catalogue entry for vendor 8086, device 24f0 and the card type, with
/// images <image>_1.bin, <image>_2.bin and <image>_3.bin.
std::string catalogue_entry(const std::string& name, const std::string& card_type,
                            const std::string& rom, const std::string& image);

/// Writes the three images of catalogue_entry's image (<image>_1.bin,
/// <image>_2.bin, <image>_3.bin) for each of these images.
void write_entry_images(simserver::server& server, const std::vector<std::string>& images);

/// A catalogue document around the entries.
std::string catalogue(const std::vector<std::string>& entries);

/// A Rarud adapter function of a simulated server at address.
simserver::pci_function rarud(const std::string& address, unsigned subsystem_device);

/// The small server of the golden tests: Rarud adapters 0000:81:00.0 (card
/// type e8a5) and 0000:82:00.0 (e8a6), a function of another vendor at
/// 0000:03:00.0, and a catalogue offering e8a5 versions 1.3.0, 1.2.3 and
/// 1.10.0 (images a, b and c).
void build_small_server(simserver::server& server);

/// Two outdated Rarud adapters (running 1.2.3, offered 1.3.0) of two card
/// types: 0000:81:00.0 (e8a5, images a_*) and 0000:82:00.0 (e8a6, b_*).
void build_two_adapters(simserver::server& server);
/// Three outdated Rarud adapters (running 1.2.3, offered 1.3.0):
/// 0000:81:00.0 (e8a5, images a_*), 0000:82:00.0 (e8a6, b_*) and
/// 0000:83:00.0 (e8a7, c_*), each image of its own bytes and size
/// (a_1.bin 114 bytes, a_2.bin 214, a_3.bin 314; likewise b_* and c_*).
void build_three_adapters(simserver::server& server);

/// One argument for sh, inside single quotes.
std::string sh_quote(const std::string& text);

/// Lines of sh for a fake tool that stops until the test lets it go on: it
/// creates the file `started` and waits until the file `release` exists
/// (both shell words, quoted or with variables in double quotes).
std::string sh_mark_and_wait(const std::string& started, const std::string& release);

/// Takes the server's run lock exclusively, as a flashing run holds it; the
/// descriptor (close-on-exec; closing it ends the lock), -1 on failure.
int hold_run_lock(const simserver::server& server);

/// Makes every later run of server a run of vorex under `strace -f -y`
/// that writes the system calls of calls (strace's -e trace= list, e.g.
/// "fsync,fdatasync") to trace_path, each descriptor with its path.
void trace_runs(simserver::server& server, const std::string& calls, const std::string& trace_path);

/// The lines of a trace that trace_runs wrote, without their process ids.
std::vector<std::string> traced_calls(const std::string& trace_path);

/// Creates an empty marker file (a release for a waiting fake tool).
void touch(const std::string& path);

/// True once the process has ended (gone, or a zombie awaiting its reaper).
bool has_ended(pid_t pid);
/// Waits up to 30 seconds for has_ended(pid); its value at the end.
bool wait_until_ended(pid_t pid);

/// The journal lines of a run's flashing calls (hfi1_eprom -d ... -w,
/// opatmmtool -v ...), without the version probes (also the read-back after
/// a write) and the start-up trial.
std::vector<std::string> flashing_calls(const simserver::run_result& result);

/// The journal line of a version probe of the adapter at address (the
/// inventory's, or the read-back after its three steps).
std::string probe_call(const simserver::server& server, const std::string& address);

/// The first line of a fake hfi1_eprom snippet that leaves the version
/// probes to the kit's default behaviour (the adapter's own version).
inline constexpr char k_sh_probes_by_the_kit[] = "[ -n \"$simserver_probe\" ] && return\n";

/// How often needle stands in haystack, counted without overlaps.
size_t count_of(const std::string& haystack, const std::string& needle);

/// Everything a pipe gives until its end.
std::string read_pipe(FILE* pipe);

/// The value of the first <name value="..."/> of a report after position from.
std::string leaf_value(const std::string& report, const std::string& name, size_t from = 0);

/// A firmware version as three numbers.
struct version {
    uint32_t major, minor, release;
};

/// An inventory record of a selected Rarud adapter (8086:24f0, subsystem
/// 8086:00e8) at address, running `running`, offered one catalogue entry
/// named name for each version of images.
nic_info adapter(const std::string& address, version running, const std::vector<version>& images,
                 const text& name = "Rarud OPA HFI");

/// A lock taker for in-process flashing: a lock that counts as held (a
/// descriptor of /dev/null), and no bus asked.
shutdown_inhibitor::lock fake_held_lock(const std::string& why);

/// Writes a small image file at each of these paths (relative ones below the
/// working directory), creating their directories.
void write_images(const std::vector<std::string>& paths);

}  // namespace support
