// Helpers that several test files share (see test_support.h).
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "inventory/catalogue.h"
#include "os/system_paths.h"

namespace fs = std::filesystem;

namespace support {
namespace {

/// In-process tests reach the flashing sequence, which asks logind for a
/// lock: whatever the environment of the test binary, that request never
/// reaches this machine's system bus, only a socket where nothing listens.
const bool g_no_system_bus = [] {
    // The final 1 overwrites a value inherited from the environment. This runs while static
    // objects are initialised, before main, so the variable is in place before the first test; the
    // bool only gives the initialiser something to store.
    return setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" VOREX_TEST_WORKDIR "/no-system-bus", 1) ==
           0;
}();

}  // namespace

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that did not open inserts nothing here, so the result is empty text: callers cannot
    // tell a missing file from an empty one.
    text << in.rdbuf();
    return text.str();
}

std::string without_time_stamps(const std::string& log) {
    constexpr size_t k_stamp_chars = 26;  // the 24 characters of ctime and the brackets
    std::string result;
    for (size_t i = 0; i < log.size(); ++i) {
        // The length test comes first, so the fixed offsets never read past the end. In "[Wed Jun
        // 30 21:49:08 1993]" the spaces stand at 4 and 8, the colons at 14 and 17, and the closing
        // bracket at 25. Any other bracketed text is copied unchanged.
        if (log[i] == '[' && i + k_stamp_chars <= log.size() && log[i + 25] == ']' &&
            log[i + 4] == ' ' && log[i + 8] == ' ' && log[i + 14] == ':' && log[i + 17] == ':') {
            result += "[T]";
            // One less than the stamp, because the loop's own ++i steps over its last character.
            i += k_stamp_chars - 1;
        } else {
            result.push_back(log[i]);
        }
    }
    return result;
}

fs::path per_test_dir(const std::string& stem) {
    // Must be called while a test runs, since current_test_info() is null otherwise. The process
    // id keeps parallel test processes apart; the suite name is not part of the path, so stem has
    // to separate equally named tests of different suites.
    return fs::path(VOREX_TEST_WORKDIR) /
           (stem + "-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The old stream is saved before the body replaces the global one. If the file cannot be opened,
// pevent_fout becomes null, which the other members check for. Because the global is swapped,
// several of these objects have to end in the reverse order of their creation.
scratch_log::scratch_log(fs::path path) : path_(std::move(path)), saved_(pevent_fout) {
    pevent_fout = std::fopen(path_.c_str(), "w");
}

scratch_log::~scratch_log() {
    if (pevent_fout != nullptr) {
        std::fclose(pevent_fout);
    }
    // The saved stream was never closed, so it goes on where it stopped.
    pevent_fout = saved_;
}

void scratch_log::restart() {
    if (pevent_fout != nullptr) {
        std::fclose(pevent_fout);
    }
    // Mode "w" empties the file. saved_ is left alone, so the destructor still puts back the
    // stream from before this object.
    pevent_fout = std::fopen(path_.c_str(), "w");
}

std::string scratch_log::text() const {
    if (pevent_fout != nullptr) {
        // The file is read through a second stream, which sees only what has left the stdio
        // buffer.
        std::fflush(pevent_fout);
    }
    return read_whole(path_);
}

// The catalogue kept from an earlier run in-process belongs to that run's
// package directory: a run in another one reads its own afresh.
working_directory::working_directory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
    catalogue_index::forget();
}

working_directory::~working_directory() {
    fs::current_path(previous_);
    // Forgotten on leaving too, so that code running after this object does not get the catalogue
    // read inside dir.
    catalogue_index::forget();
}

::testing::AssertionResult valid_report(const fs::path& path) {
    // The output file stands beside the report, so that directory must be writable.
    const fs::path output = path.string() + ".xmllint";
    const std::string command = "xmllint --noout --schema '" VOREX_SOURCE_DIR
                                "/docs/discovery-report.xsd' '" +
                                path.string() + "' >'" + output.string() + "' 2>&1";
    // Only status 0 counts as valid: a report that breaks the schema and an xmllint that cannot be
    // started both end as a failure.
    const int status = std::system(command.c_str());
    const std::string said = read_whole(output);
    fs::remove(output);
    if (status == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << said;
}

void expect_golden(const std::string& name, const std::string& text) {
    const fs::path path = fs::path(VOREX_SOURCE_DIR) / "tests/e2e/golden" / name;
    const char* update = std::getenv("VOREX_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        // The temporary stream closes at the end of this statement, so the new content is on file
        // before the comparison below reads it back. An update run therefore still goes through
        // the checks.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // On failure this leaves only expect_golden; the calling test goes on.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(simserver::read_file(path.string()), text) << "golden file " << path;
}

std::string catalogue_entry(const std::string& name, const std::string& card_type,
                            const std::string& rom, const std::string& image) {
    // The values are inserted without XML escaping, so they must already be valid attribute text.
    return "  <nic name=\"" + name +
           "\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"" + card_type +
           "\" subdevid=\"0000\" rom=\"" + rom + "\" fwFile1=\"" + image + "_1.bin\" fwFile2=\"" +
           image + "_2.bin\" fwFile3=\"" + image + "_3.bin\"/>\n";
}

void write_entry_images(simserver::server& server, const std::vector<std::string>& images) {
    for (const std::string& image : images) {
        // These suffixes must stay the same as those catalogue_entry writes into fwFile1 to
        // fwFile3.
        for (const char* suffix : {"_1.bin", "_2.bin", "_3.bin"}) {
            server.write_image(image + suffix);
        }
    }
}

std::string catalogue(const std::vector<std::string>& entries) {
    std::string xml = "<?xml version=\"1.0\"?>\n<NICFWData>\n";
    for (const std::string& e : entries) {
        xml += e;
    }
    return xml + "</NICFWData>\n";
}

// Only two fields are set; the rest keep the defaults of pci_function. A function of another
// vendor sets vendor and device itself, as build_small_server does.
simserver::pci_function rarud(const std::string& address, unsigned subsystem_device) {
    simserver::pci_function f;
    f.address = address;
    f.subsystem_device = subsystem_device;
    return f;
}

void build_small_server(simserver::server& server) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(rarud("0000:81:00.0", 0xe8a5));
    server.add_function(rarud("0000:82:00.0", 0xe8a6));
    simserver::pci_function other;
    other.address = "0000:03:00.0";
    other.vendor = 0x15b3;
    other.device = 0x1017;
    server.add_function(other);
    // The versions are deliberately not in order, and 1.10.0 is the highest by number although it
    // sorts before 1.2.3 as text. No entry is for e8a6, so the second adapter has no offer of its
    // own card type.
    server.write_catalogue(
        catalogue({catalogue_entry("Rarud OPA HFI 100", "e8a5", "1.3.0", "a"),
                   catalogue_entry("Rarud OPA HFI 100", "e8a5", "1.2.3", "b"),
                   catalogue_entry("Rarud OPA HFI 100", "e8a5", "1.10.0", "c")}));
    write_entry_images(server, {"a", "b", "c"});
}

void build_two_adapters(simserver::server& server) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(rarud("0000:81:00.0", 0xe8a5));
    server.add_function(rarud("0000:82:00.0", 0xe8a6));
    server.write_catalogue(catalogue({catalogue_entry("HFI A", "e8a5", "1.3.0", "a"),
                                      catalogue_entry("HFI B", "e8a6", "1.3.0", "b")}));
    write_entry_images(server, {"a", "b"});
}

/// Three outdated Rarud adapters (running 1.2.3, offered 1.3.0):
/// 0000:81:00.0 (e8a5, images a_*), 0000:82:00.0 (e8a6, b_*) and
/// 0000:83:00.0 (e8a7, c_*), each image of its own bytes and size.
void build_three_adapters(simserver::server& server) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(rarud("0000:81:00.0", 0xe8a5));
    server.add_function(rarud("0000:82:00.0", 0xe8a6));
    server.add_function(rarud("0000:83:00.0", 0xe8a7));
    server.write_catalogue(catalogue({catalogue_entry("HFI A", "e8a5", "1.3.0", "a"),
                                      catalogue_entry("HFI B", "e8a6", "1.3.0", "b"),
                                      catalogue_entry("HFI C", "e8a7", "1.3.0", "c")}));
    for (const char* image : {"a", "b", "c"}) {
        for (int k = 1; k <= 3; ++k) {
            const std::string name = std::string(image) + "_" + std::to_string(k) + ".bin";
            // For a_1.bin the size is 6 for "image ", 7 for the name, 100 letters and a newline:
            // 114 bytes. The repeated letter and the name make each image differ, so a mix-up
            // shows in the content.
            server.write_package_file("nic_fw/" + name,
                                      "image " + name + std::string(100 * k, image[0]) + "\n");
        }
    }
}

std::string sh_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'. Empty text gives '', still one
        // argument.
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string sh_mark_and_wait(const std::string& started, const std::string& release) {
    // The loop has no time limit of its own: the test must create the release file, for instance
    // with touch, or kill the tool.
    return ": > " + started + "\nwhile [ ! -e " + release + " ]; do sleep 0.02; done\n";
}

int hold_run_lock(const simserver::server& server) {
    // As vorex makes them: the directory 0755, the file 0600, both the
    // test's own user's.
    const std::string dir = server.root() + "/run/vorex";
    std::filesystem::create_directories(dir);
    // Sets the mode explicitly, since the umask limits what create_directories gives.
    chmod(dir.c_str(), 0755);
    const int fd = open((dir + "/vorex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a lock already held elsewhere return -1 at once instead of blocking the test.
    // If open failed, fd is already -1 and is returned below.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void trace_runs(simserver::server& server, const std::string& calls,
                const std::string& trace_path) {
    // The wrapper takes the place of the binary and hands its arguments on unchanged. Its exec
    // keeps the process id, so a signal to the started process reaches strace and not a waiting
    // shell.
    const std::string wrapper = server.base_dir() + "/traced-vorex";
    // The leak checker of a sanitized build cannot work under ptrace.
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
                              "export ASAN_OPTIONS\n"
                              "exec /usr/bin/strace -f -qq -y -e signal=none -e trace="
                           << calls << " -o " << sh_quote(trace_path) << " " << VOREX_BINARY
                           << " \"$@\"\n";
    // The stream above was a temporary and is closed by now, so the script is complete before a
    // run executes it.
    chmod(wrapper.c_str(), 0755);
    server.set_binary_for_testing(wrapper);
}

std::vector<std::string> traced_calls(const std::string& trace_path) {
    std::vector<std::string> calls;
    std::istringstream lines(simserver::read_file(trace_path));
    for (std::string line; std::getline(lines, line);) {
        // strace -f puts the process id first: "4711 fsync(3) = 0" becomes "fsync(3) = 0". A line
        // of only digits and spaces is kept whole.
        const size_t call = line.find_first_not_of("0123456789 ");
        calls.push_back(call == std::string::npos ? line : line.substr(call));
    }
    return calls;
}

void touch(const std::string& path) {
    std::ofstream(path, std::ios::app).flush();
}

bool has_ended(pid_t pid) {
    const std::string stat = simserver::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the process name in parentheses, so the search includes the closing
    // one: a Z within a name does not match by itself.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

bool wait_until_ended(pid_t pid) {
    // 3000 pauses of 10 ms make the 30 seconds; the check after the loop covers the last pause.
    for (int i = 0; i < 3000 && !has_ended(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return has_ended(pid);
}

std::vector<std::string> flashing_calls(const simserver::run_result& result) {
    std::vector<std::string> calls;
    std::istringstream lines(result.journal);
    for (std::string line; std::getline(lines, line);) {
        const bool probe = line.find(" [-V]") != std::string::npos;
        // rfind with position 0 tests for a prefix. The probe test matters only for hfi1_eprom,
        // whose probes start with -d as well, as probe_call shows.
        if ((line.rfind("hfi1_eprom [-d]", 0) == 0 && !probe) ||
            line.rfind("opatmmtool [-v]", 0) == 0) {
            calls.push_back(line);
        }
    }
    return calls;
}

std::string probe_call(const simserver::server& server, const std::string& address) {
    return "hfi1_eprom [-d] [" + server.root() + "/sys/bus/pci/devices/" + address +
           "/resource0] [-V] [-o]";
}

size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    // The search goes on behind each hit, so "aa" stands twice in "aaaa". needle must not be
    // empty, or the position would never advance.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::string read_pipe(FILE* pipe) {
    std::string all;
    char buffer[4096];
    size_t n;
    // A short read is appended by its count, so zero bytes survive. End and error both stop the
    // loop, and closing the pipe is left to the caller.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        all.append(buffer, n);
    }
    return all;
}

std::string leaf_value(const std::string& report, const std::string& name, size_t from) {
    // value must be the first attribute, one space after the name. The text up to the next quote
    // is returned as written, with XML entities not decoded.
    const std::string open = "<" + name + " value=\"";
    size_t start = report.find(open, from);
    if (start == std::string::npos) {
        return "(missing)";
    }
    start += open.size();
    return report.substr(start, report.find('"', start) - start);
}

nic_info adapter(const std::string& address, version running, const std::vector<version>& images,
                 const text& name) {
    nic_info nic;
    nic.pinterfacename = address;
    nic.pbus_info = address;
    nic.ven_id = 0x8086;
    nic.dev_id = 0x24f0;
    nic.sub_ven_id = 0x8086;
    // The same number as dev_type below, there as four hex digits; change both together.
    nic.sub_dev_id = 0xe8;
    nic.uCurROMmaj = running.major;
    nic.uCurROMmin = running.minor;
    nic.uCurROMrel = running.release;
    nic.flags = nic_fw_known;
    nic.dev_type = "00e8";
    // Must equal the number of array slots the loop fills.
    nic.fw_count = static_cast<int32_t>(images.size());
    for (size_t k = 0; k < images.size(); ++k) {
        nic.uFwROMmaj[k] = static_cast<int32_t>(images[k].major);
        nic.uFwROMmin[k] = images[k].minor;
        nic.uFwROMrel[k] = images[k].release;
        nic.fw_rom_known[k] = true;
        nic.pxmlName[k] = name;
    }
    return nic;
}

shutdown_inhibitor::lock fake_held_lock(const std::string&) {
    return shutdown_inhibitor::lock(open(system_paths::k_dev_null, O_RDONLY | O_CLOEXEC));
}

void write_images(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const fs::path file(path);
        // A bare file name has an empty parent path, for which there is no directory to create.
        if (file.has_parent_path()) {
            fs::create_directories(file.parent_path());
        }
        // The path is part of the content, so images at different paths differ.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "image " << path << "\n";
    }
}

}  // namespace support
