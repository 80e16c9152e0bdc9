// Fuzz target for the discovery report reader and the upgrade it drives: the
// input is the report, read in a scratch package directory whose catalogue
// matches a few adapter keys. The flashing programs are recorded instead of
// run, and every path handed to them must name a well-formed sysfs address;
// the shutdown lock is a stand-in, so no input ever reaches a system bus.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_arguments.h"
#include "os/process.h"
#include "rarud_OPA.h"
#include "modes/report_upgrade.h"
#include "os/shutdown_inhibitor.h"
#include "os/system_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_report[] = "report.xml";

// Card types e8a5 (two entries), 00e8 (no third file) and abcd match.
constexpr char k_catalogue[] =
    "<?xml version=\"1.0\"?>\n<NICFWData>\n"
    "<nic name=\"A\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"e8a5\" "
    "subdevid=\"0\" rom=\"1.3.0\" fwFile1=\"a1\" fwFile2=\"a2\" fwFile3=\"a3\"/>\n"
    "<nic name=\"B\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"e8a5\" "
    "subdevid=\"0\" rom=\"1.4.0\" fwFile1=\"b1\" fwFile2=\"b2\" fwFile3=\"b3\"/>\n"
    "<nic name=\"C\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"00e8\" "
    "subdevid=\"0\" rom=\"1.3.0\" fwFile1=\"c1\" fwFile2=\"c2\"/>\n"
    "<nic name=\"D\" venid=\"8086\" devid=\"1234\" subvenid=\"8086\" DEVICE_TYPE=\"abcd\" "
    "subdevid=\"0\" rom=\"2.0.0\" fwFile1=\"d1\" fwFile2=\"d2\" fwFile3=\"d3\"/>\n"
    "</NICFWData>\n";

fs::path g_scratch;
unsigned g_calls = 0;  ///< programs started during the current input

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/// "<root>/sys/bus/pci/devices/dddd:bb:ss.f/resource0" and nothing else.
bool is_wellformed_resource(const std::string& path) {
    const std::string prefix = system_paths::pci_devices_dir() + "/";
    const std::string suffix = "/resource0";
    if (path.size() != prefix.size() + 12 + suffix.size() || path.rfind(prefix, 0) != 0 ||
        path.compare(prefix.size() + 12, suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string address = path.substr(prefix.size(), 12);
    for (size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        const bool ok = i == 4 || i == 7 ? c == ':'
                        : i == 10        ? c == '.'
                        : i == 11        ? (c >= '0' && c <= '7')
                                         : is_lower_hex(c);
        if (!ok) {
            return false;
        }
    }
    return true;
}

/// The bus of the adapter the last hfi1_eprom step wrote; -1 before one.
int g_last_bus = -1;
/// The version of the first image written last (what the read-back answers).
std::string g_written;

/// Records a flashing step instead of running it; some steps fail, so that
/// the error count sees failures too. The third step must reach the adapter
/// that the first two wrote: the unit of the function on bus B is B.
/// The exit status a step or read-back of the fuzzed run gets.
int recorded_step(const std::string& program, const std::vector<std::string>& argv) {
    ++g_calls;
    check(g_calls <= 4 * k_max_report_devices);
    if (program == "./nic_fw/hfi1_eprom" && argv.size() == 5) {
        // The read-back after three steps, of the adapter they wrote; it
        // answers as the adapter would, with the entry's version if the
        // first image was one of them.
        check(argv[3] == "-V" && is_wellformed_resource(argv[2]));
        const size_t bus_at = system_paths::pci_devices_dir().size() + 1 + 5;
        check(std::stoi(argv[2].substr(bus_at, 2), nullptr, 16) == g_last_bus);
        const std::string answer = "loader file version: " + g_written + "\n";
        return write(STDOUT_FILENO, answer.data(), answer.size()) ==
                       static_cast<ssize_t>(answer.size())
                   ? 0
                   : 1;
    }
    if (program == "./nic_fw/hfi1_eprom") {
        check(argv.size() == 6 && is_wellformed_resource(argv[2]));
        const size_t bus_at = system_paths::pci_devices_dir().size() + 1 + 5;
        g_last_bus = std::stoi(argv[2].substr(bus_at, 2), nullptr, 16);
        if (argv[4] == "-o") {
            const std::string& image = argv[5];
            g_written = image == "./nic_fw/a1" ? "1.3.0" : image == "./nic_fw/d1" ? "2.0.0" : "";
        }
    } else {
        check(program == "./nic_fw/opatmmtool" && argv.size() == 7);
        check(g_last_bus >= 0 && argv[3] == std::to_string(g_last_bus + 1));
    }
    return g_calls % 5 == 4 ? 3 : 0;
}

process::program_end recording_runner(const std::string&, const std::string& program,
                                      const std::vector<std::string>& argv) {
    return process::program_end::exited(recorded_step(program, argv));
}

/// A lock that counts as held; no bus is asked.
shutdown_inhibitor::lock stand_in_lock(const std::string&) {
    return shutdown_inhibitor::lock(open(system_paths::k_dev_null, O_RDONLY | O_CLOEXEC));
}

void remove_scratch() {
    std::error_code error;
    fs::remove_all(g_scratch, error);
}

/// Creates the scratch package directory and moves into it, once.
void set_up() {
    if (!g_scratch.empty()) {
        return;
    }
    g_scratch = fs::current_path() / ("report-reader-package." + std::to_string(getpid()));
    fs::create_directories(g_scratch / "nic_fw");
    std::atexit(remove_scratch);
    FILE* catalogue = std::fopen((g_scratch / g_XMLFwFile).c_str(), "w");
    check(catalogue != nullptr);
    check(std::fputs(k_catalogue, catalogue) >= 0 && std::fclose(catalogue) == 0);
    // The images the catalogue names and the two tools (never run): the
    // sequence checks them first.
    for (const char* image : {"a1", "a2", "a3", "b1", "b2", "b3", "c1", "c2", "d1", "d2", "d3"}) {
        FILE* file = std::fopen((g_scratch / "nic_fw" / image).c_str(), "w");
        check(file != nullptr && std::fputs("image\n", file) >= 0 && std::fclose(file) == 0);
    }
    for (const char* tool : {"hfi1_eprom", "opatmmtool"}) {
        const fs::path path = g_scratch / "nic_fw" / tool;
        FILE* file = std::fopen(path.c_str(), "w");
        check(file != nullptr && std::fputs("#!/bin/sh\nexit 1\n", file) >= 0 &&
              std::fclose(file) == 0);
        fs::permissions(path, fs::perms::owner_all);
    }
    // The simulation root: a Rarud adapter with the seeds' ids on every bus of
    // domain 0, so that the identity check lets matching devices be flashed;
    // the adapter on bus B has the HFI unit B.
    const fs::path root = g_scratch / "root";
    for (unsigned bus = 0; bus <= 0xff; ++bus) {
        char address[16];
        std::snprintf(address, sizeof address, "0000:%02x:00.0", bus);
        const fs::path dir = root / "sys/bus/pci/devices" / address;
        fs::create_directories(dir / "infiniband" / ("hfi1_" + std::to_string(bus)));
        FILE* resource = std::fopen((dir / "resource0").c_str(), "w");
        check(resource != nullptr && std::fclose(resource) == 0);
        for (const auto& [name, value] :
             {std::pair{"vendor", "0x8086\n"}, std::pair{"device", "0x24f0\n"},
              std::pair{"subsystem_vendor", "0x8086\n"},
              std::pair{"subsystem_device", "0xe8a5\n"}}) {
            FILE* file = std::fopen((dir / name).c_str(), "w");
            check(file != nullptr && std::fputs(value, file) >= 0 && std::fclose(file) == 0);
        }
    }
    // The flash history of every input goes nowhere: a history that grew by
    // a record and an fdatasync per input would slow the run down and fill
    // the disk.
    fs::create_directories(root / "var/lib/vorex");
    fs::create_symlink(system_paths::k_dev_null, root / "var/lib/vorex/history.jsonl");
    check(chdir(g_scratch.c_str()) == 0);
    pevent_fout = std::fopen(k_event_log_name, "w");
    check(pevent_fout != nullptr);
    system_paths::set_root_for_testing(root.string());
    process::set_program_runner(recording_runner);
    shutdown_inhibitor::set_lock_taker(stand_in_lock);
}

}  // namespace

/// The target works inside its scratch directory: corpus directories and
/// the artifact prefix given relative to where the run started are made
/// absolute first.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::anchor_arguments(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    FILE* report = std::fopen(k_report, "wb");
    check(report != nullptr);
    check(size == 0 || std::fwrite(data, 1, size, report) == size);
    check(std::fclose(report) == 0);
    // The log only ever holds this input's lines.
    pevent_fout = std::freopen(k_event_log_name, "w", pevent_fout);
    check(pevent_fout != nullptr);

    reset_report_globals();
    g_iFlag = opt_use_report;
    g_calls = 0;
    g_last_bus = -1;
    g_written.clear();
    const int32_t status = run_report_upgrade(k_report);

    check(status == 0 || status == 2);
    check(g_ninfo.size() <= static_cast<size_t>(k_max_report_devices));
    check(firmware_id.size() == g_ninfo.size());
    check(g_nNics == 0);
    if (status == 0) {
        check(!g_ninfo.empty() && read_discovery == 1);
        check(nic_count == static_cast<int32_t>(g_ninfo.size()));
    }
    for (const nic_info& nic : g_ninfo) {
        check(nic.fw_count >= 0 && nic.fw_count <= k_max_fw_entries);
    }
    return 0;
}
