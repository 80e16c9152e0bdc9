// The report-driven upgrade in-process: reports written by hand are read,
// looked up in a real catalogue file, and handed to the flashing sequence,
// whose programs a recording runner stands in for.
#include "modes/report_upgrade.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/process.h"
#include "rarud_OPA.h"
#include "support/test_support.h"
#include "os/system_paths.h"

namespace {

namespace fs = std::filesystem;

/// The simulation root of this test process: its sysfs tree holds a Rarud
/// adapter with the default device's ids on every bus 0000:00 to 0000:ff
/// but 0000:e8, whose adapter is of card type 00e8, so that the identity
/// check before a flashing finds what the reports name. The hfi1 driver's
/// unit of the adapter on bus B is B: its HFI number B + 1.
const std::string k_root =
    std::string(VOREX_TEST_WORKDIR) + "/unit-report-root-" + std::to_string(getpid());

// Chosen outside the buses that the tests with many devices count through (0000:00 to 0000:63), so
// those find the default card type on each of their adapters.
constexpr unsigned k_card_00e8_bus = 0xe8;

// Gives each function directory the four id files, a resource0 file for the flashing tool's -d
// argument, and an infiniband entry that names the unit. A change to the ids here has to go with
// the defaults of report_device and with k_catalogue.
void create_sysfs_tree() {
    for (unsigned bus = 0; bus <= 0xff; ++bus) {
        const fs::path dir =
            fs::path(k_root) / "sys/bus/pci/devices" / fmt_text("0000:%02x:00.0", bus);
        fs::create_directories(dir);
        // Written as sysfs shows them: a 0x prefix, lower-case digits and a newline.
        const std::pair<const char*, const char*> ids[] = {
            {"vendor", "0x8086\n"},
            {"device", "0x24f0\n"},
            {"subsystem_vendor", "0x8086\n"},
            {"subsystem_device", bus == k_card_00e8_bus ? "0x00e8\n" : "0xe8a5\n"},
        };
        for (const auto& [name, value] : ids) {
            std::ofstream(dir / name) << value;
        }
        // An empty file is enough, as no real tool opens it; creating the stream makes the file.
        std::ofstream(dir / "resource0").flush();
        // The unit is in decimal while the address is in hex: bus 0x81 gets hfi1_129.
        fs::create_directories(dir / "infiniband" / fmt_text("hfi1_%u", bus));
    }
}

/// The HFI number of the adapter at 0000:BB:00.0.
std::string hfi_of_bus(unsigned bus) {
    // The tool counts from 1 where the driver's units count from 0: bus 0x81 is unit 129 and gives
    // "130".
    return std::to_string(bus + 1);
}

// A step as the runner received it: program is the path to start, while argv[0] is the bare tool
// name.
struct recorded_call {
    std::string program;
    std::vector<std::string> argv;
};

std::vector<recorded_call> g_calls;  ///< the flashing steps the runner was asked to start
std::vector<int> g_step_results;     ///< result of step n; 0 beyond the list
size_t g_probes = 0;                 ///< version probes (read-backs) asked for
std::string g_written;               ///< the version of the first image written last

/// The version each first image of the tests' catalogues holds.
std::string version_of_image(const std::string& path) {
    // Just the first images of the catalogue entries are listed, since recorded_exit looks up the
    // file of the "-o" step alone. Another path gives an empty version.
    static const std::map<std::string, std::string> versions = {{"./nic_fw/a1.bin", "1.3.0"},
                                                                {"./nic_fw/b1.bin", "1.4.0"},
                                                                {"./nic_fw/c1.bin", "1.3.0"},
                                                                {"./nic_fw/l1", "1.0.0"}};
    const auto it = versions.find(path);
    return it != versions.end() ? it->second : "";
}

/// The exit status of a step or read-back of the runs under test.
int recorded_exit(const std::string& program, const std::vector<std::string>& argv) {
    // A read-back is known by its -V argument. It is counted in g_probes and kept out of g_calls,
    // so a flashed device always adds three calls there.
    if (std::find(argv.begin(), argv.end(), "-V") != argv.end()) {
        // A read-back: the version written last, on the output it was given.
        ++g_probes;
        const std::string answer = "loader file version: " + g_written + "\n";
        // A short or failed write makes the read-back itself fail with status 1.
        return write(STDOUT_FILENO, answer.data(), answer.size()) ==
                       static_cast<ssize_t>(answer.size())
                   ? 0
                   : 1;
    }
    g_calls.push_back({program, argv});
    // The call is recorded before its result is chosen, so a step that fails is counted as well.
    size_t n = g_calls.size() - 1;
    // With g_step_results = {0, 0, 1} the third step fails, and steps after the end of the list
    // succeed.
    const int result = n < g_step_results.size() ? g_step_results[n] : 0;
    // This is the shape of the first step: "hfi1_eprom -d <resource> -w -o <image>" has six
    // arguments, with the image at index 5. The second step has -b at index 4 and leaves g_written
    // alone, and a failed step writes nothing, so the read-back keeps answering with the earlier
    // version.
    if (result == 0 && argv.size() == 6 && argv[4] == "-o") {
        g_written = version_of_image(argv[5]);
    }
    return result;
}

// The bridge between the runner's interface and recorded_exit. The announcement is dropped, and a
// result is always an exit, never a death by a signal.
process::program_end recording_runner(const std::string&, const std::string& program,
                                      const std::vector<std::string>& argv) {
    return process::program_end::exited(recorded_exit(program, argv));
}

using support::read_whole;

/// One device of a hand-written report; every field is written when set.
struct report_device {
    // The defaults together make a device that is flashed: its ids are those of the tree made by
    // create_sysfs_tree, its card type and version pick the first catalogue entry (1.3.0, images
    // a1 to a3), and its action asks for it. A test changes just the field it is about.
    std::optional<std::string> device_id = "0000:81:00.0";
    std::optional<std::string> venid = "8086";
    std::optional<std::string> devid = "24F0";
    std::optional<std::string> subvenid = "8086";
    std::optional<std::string> subdevid = "E8A5";
    std::optional<std::string> macaddress = "";
    std::optional<std::string> busnumber = "0000:81";
    std::optional<std::string> devicenumber = "00";
    std::optional<std::string> funcnumber = "0";
    std::optional<std::string> firmware_id = "e8a5";
    std::optional<std::string> version = "1.3.0";
    std::optional<std::string> active_version = "1.2.3";
    std::optional<std::string> action = "upgrade";
};

// An unset value leaves the element out, while an empty one writes value="". The value is not
// escaped, and tests rely on that to put entity and character references into a report.
std::string leaf(const char* name, const std::optional<std::string>& value, int depth) {
    if (!value) {
        return "";
    }
    return std::string(depth * 4, ' ') + "<" + name + " value=\"" + *value + "\"/>\n";
}

// The indentation matters: several tests insert or replace text by searching for a leaf together
// with its leading spaces.
std::string device_xml(const report_device& d) {
    return "        <device>\n" + leaf("device_id", d.device_id, 3) + leaf("venid", d.venid, 3) +
           leaf("devid", d.devid, 3) + leaf("subvenid", d.subvenid, 3) +
           leaf("subdevid", d.subdevid, 3) + leaf("macaddress", d.macaddress, 3) +
           leaf("product_id", std::string("Rarud OPA HFI"), 3) + leaf("busnumber", d.busnumber, 3) +
           leaf("devicenumber", d.devicenumber, 3) + leaf("funcnumber", d.funcnumber, 3) +
           leaf("slotnumber", std::string(""), 3) + leaf("nictype", std::string("RARUD_OPA"), 3) +
           "            <fw_item>\n" + leaf("type", std::string("ROM"), 4) +
           leaf("firmware_id", d.firmware_id, 4) + leaf("version", d.version, 4) +
           leaf("active_version", d.active_version, 4) + leaf("action", d.action, 4) +
           leaf("duration", std::string("210"), 4) + leaf("message", std::string(""), 4) +
           leaf("shared", std::string("no"), 4) + "            </fw_item>\n        </device>\n";
}

// The prolog goes between the XML declaration and the root, where a document type belongs. The
// text for after_devices lands inside the root but outside the list, so the report stays well
// formed with either.
std::string report_xml(const std::vector<report_device>& devices, const std::string& prolog = "",
                       const std::string& after_devices = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
                      "<korvel_rom_discovery version=\"2.0.0.0\">\n"
                      "    <type value=\"RARUD_NIC\"/>\n"
                      "    <alt_name value=\"Quorvane\"/>\n"
                      "    <version value=\"1.6.0\"/>\n"
                      "    <takes_effect value=\"reboot\"/>\n"
                      "    <devices>\n";
    for (const report_device& d : devices) {
        xml += device_xml(d);
    }
    return xml + "    </devices>\n" + after_devices + "</korvel_rom_discovery>\n";
}

// Two entries for the default key 8086-24F0-8086-E8A5-e8a5 (1.3.0 with images
// a*, 1.4.0 with b*) and one for card type 00e8 without a third file.
constexpr char k_catalogue[] =
    "<?xml version=\"1.0\"?>\n<catalogue>\n"
    "  <nic name=\"Rarud OPA HFI\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" "
    "DEVICE_TYPE=\"e8a5\" subdevid=\"e8a5\" rom=\"1.3.0\" fwFile1=\"a1.bin\" fwFile2=\"a2.bin\" "
    "fwFile3=\"a3.bin\"/>\n"
    "  <nic name=\"Later\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"e8a5\" "
    "subdevid=\"e8a5\" rom=\"1.4.0\" fwFile1=\"b1.bin\" fwFile2=\"b2.bin\" fwFile3=\"b3.bin\"/>\n"
    "  <nic name=\"No third\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"00e8\" "
    "subdevid=\"00e8\" rom=\"1.3.0\" fwFile1=\"c1.bin\" fwFile2=\"c2.bin\"/>\n"
    "</catalogue>\n";

// Each test writes a report, and run_report_upgrade reads it, looks the devices up in
// nic_fw/NICFWData.xml, checks them against the sysfs tree under k_root and starts the steps
// through the recording runner. What can be checked afterwards is the status, the calls in
// g_calls, the records and other globals, and the log. SetUp replaces process-wide hooks (the
// working directory, the system root, the program runner and the lock taker), and TearDown has to
// put them back for the next test.
class ReportUpgrade : public ::testing::Test {
  protected:
    // No test changes the sysfs tree: it is made once for them all.
    static void SetUpTestSuite() { create_sysfs_tree(); }
    static void TearDownTestSuite() { fs::remove_all(k_root); }

    void SetUp() override {
        dir_ = support::per_test_dir("unit-report-upgrade");
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "nic_fw");
        write("nic_fw/NICFWData.xml", k_catalogue);
        // The report, the catalogue, the images and the log are named by relative paths, so the
        // directory has to be entered before the log is opened and before anything runs.
        cwd_.emplace(dir_);
        log_.emplace("rarud_OPA.log");
        ASSERT_NE(pevent_fout, nullptr);
        // The old root is read before it is replaced, so TearDown can restore it.
        saved_root_ = system_paths::root();
        system_paths::set_root_for_testing(k_root);
        // Has to be in place before a run: without it the steps would start the programs in
        // nic_fw.
        saved_runner_ = process::set_program_runner(recording_runner);
        saved_taker_ = shutdown_inhibitor::set_lock_taker(support::fake_held_lock);
        support::write_images({"nic_fw/a1.bin", "nic_fw/a2.bin", "nic_fw/a3.bin", "nic_fw/b1.bin",
                               "nic_fw/b2.bin", "nic_fw/b3.bin", "nic_fw/c1.bin", "nic_fw/c2.bin"});
        // The flashing tools the plan checks (the runner stands in for them).
        for (const char* tool : {"nic_fw/hfi1_eprom", "nic_fw/opatmmtool"}) {
            write(tool, "#!/bin/sh\nexit 0\n");
            // A file created through a stream has no execute permission, which a program needs.
            fs::permissions(dir_ / tool, fs::perms::owner_all);
        }
        g_iFlag = opt_use_report;
        g_XMLDiscoveryReport = "nicdiscovery.xml";
        reset_report_globals();
        g_calls.clear();
        g_probes = 0;
        g_written.clear();
        // Cleared here but not in run: a test sets the results first and then calls run, and they
        // stay in force for later runs of the same test until replaced.
        g_step_results.clear();
    }
    void TearDown() override {
        shutdown_inhibitor::set_lock_taker(saved_taker_);
        process::set_program_runner(saved_runner_);
        system_paths::set_root_for_testing(saved_root_);
        // The log was opened inside the scratch directory, so it is dropped before the working
        // directory goes back and the directory is removed.
        log_.reset();
        cwd_.reset();
        reset_report_globals();
        g_iFlag = 0;
        g_XMLDiscoveryReport.clear();
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    // Replaces the whole file, which lets a test put its own catalogue over the one SetUp wrote.
    void write(const std::string& relative, const std::string& content) {
        std::ofstream out(dir_ / relative, std::ios::binary | std::ios::trunc);
        out << content;
    }
    /// Writes the report and runs everything after the log is opened.
    int32_t run(const std::string& report) {
        write("nicdiscovery.xml", report);
        // Tests call run several times in a loop, and the records and recorded calls of one case
        // must not count in the next. The log is not restarted here; a test that looks at one
        // case's lines does that itself.
        reset_report_globals();
        g_calls.clear();
        g_probes = 0;
        g_written.clear();
        return run_report_upgrade(g_XMLDiscoveryReport);
    }
    std::string log() const { return read_whole(dir_ / "rarud_OPA.log"); }
    /// The HFI numbers of the opatmmtool calls, in order.
    static std::vector<std::string> hfi_numbers() {
        // The arguments are "opatmmtool -v -h <number> ...", so the number is at index 3. This is
        // the third step of a device, so a device that failed earlier does not appear in the list.
        std::vector<std::string> numbers;
        for (const recorded_call& call : g_calls) {
            if (call.argv.size() > 3 && call.argv[0] == "opatmmtool") {
                numbers.push_back(call.argv[3]);
            }
        }
        return numbers;
    }

    fs::path dir_;
    std::optional<support::working_directory> cwd_;
    std::optional<support::scratch_log> log_;
    std::string saved_root_;
    process::program_runner saved_runner_ = nullptr;
    shutdown_inhibitor::lock_taker saved_taker_ = nullptr;
};

// Defined after k_root in the same source file, and so initialised after it.
const std::string k_resource = k_root + "/sys/bus/pci/devices/0000:81:00.0/resource0";

TEST_F(ReportUpgrade, FlashesTheImagesOfTheOfferedVersion) {
    // The defaults lead to the 1.3.0 entry, and its three files give three steps in a fixed order:
    // the -o image, the -b image, then the opatmmtool update.
    EXPECT_EQ(run(report_xml({report_device{}})), 0);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].program, "./nic_fw/hfi1_eprom");
    EXPECT_EQ(g_calls[0].argv, (std::vector<std::string>{"hfi1_eprom", "-d", k_resource, "-w", "-o",
                                                         "./nic_fw/a1.bin"}));
    EXPECT_EQ(g_calls[1].argv, (std::vector<std::string>{"hfi1_eprom", "-d", k_resource, "-w", "-b",
                                                         "./nic_fw/a2.bin"}));
    EXPECT_EQ(g_calls[2].program, "./nic_fw/opatmmtool");
    EXPECT_EQ(g_calls[2].argv, (std::vector<std::string>{"opatmmtool", "-v", "-h", hfi_of_bus(0x81),
                                                         "-f", "./nic_fw/a3.bin", "update"}));
    EXPECT_EQ(read_discovery, 1);
    EXPECT_EQ(nic_count, 1);
    // The report reader counts its devices in nic_count; the inventory's own count stays at zero.
    EXPECT_EQ(g_nNics, 0);
    ASSERT_EQ(g_ninfo.size(), 1u);
    const nic_info& nic = g_ninfo[0];
    EXPECT_EQ(nic.pbus_info, "0000:81:00.0");
    EXPECT_EQ(bus_info, "0000:81:00.0");
    // This name comes from the device_id leaf, while the address in pbus_info is put together from
    // the bus, device and function leaves. They are equal here; DuplicateLeavesAndExtraAttributes
    // sets them apart.
    EXPECT_EQ(nic.pinterfacename, "0000:81:00.0");
    EXPECT_EQ(nic.pxmlName[0], "Rarud OPA HFI");
    EXPECT_EQ(nic.pFwPath, "a1.bin");
    // Both entries of the catalogue key are counted, 1.3.0 and 1.4.0, though just one is flashed.
    EXPECT_EQ(nic.fw_count, 2);
    EXPECT_EQ(nic.ven_id, 0x8086);
    EXPECT_EQ(nic.sub_dev_id, 0xe8a5);
    EXPECT_EQ(nic.uCurROMmaj, 1u);
    EXPECT_EQ(nic.uCurROMmin, 2u);
    EXPECT_EQ(nic.uCurROMrel, 3u);
    EXPECT_EQ(nic.flags, nic_fw_known | nic_to_flash);
    EXPECT_EQ(firmware_id, (std::vector<std::string>{"e8a5"}));
    // These keep the report's spelling, upper case included, while the record holds the id as a
    // number.
    EXPECT_EQ(sub_dev_id_new, "E8A5");
    EXPECT_EQ(sub_ven_id_new, "8086");
    EXPECT_EQ(g_iFlag & run_flashed, run_flashed);
}

TEST_F(ReportUpgrade, TheActionDecidesWhatIsFlashed) {
    struct action_case {
        const char* action;
        size_t calls;
    };
    // The action is searched for its words and the search minds the case: "no-upgrade-here" holds
    // "upgrade" and flashes, "UPGRADE" does not. "downgrade" flashes too: the reader obeys the
    // report and does not compare versions.
    const action_case cases[] = {
        {"upgrade", 3}, {"rewrite", 3}, {"downgrade", 3},       {"Nothing", 0},
        {"UPGRADE", 0}, {"", 0},        {"no-upgrade-here", 3},
    };
    for (const action_case& c : cases) {
        SCOPED_TRACE(c.action);
        report_device device;
        device.action = c.action;
        // One device flashed, one left: the status is 0 either way.
        EXPECT_EQ(run(report_xml({device})), 0);
        EXPECT_EQ(g_calls.size(), c.calls);
        // The address is filled in even when the action asks for no flashing.
        EXPECT_EQ(g_ninfo[0].pbus_info, "0000:81:00.0");
    }
    // The log was not restarted in the loop, so this covers the cases together: leaving a device
    // alone is no error.
    EXPECT_EQ(log().find(tag_error), std::string::npos) << log();
}

TEST_F(ReportUpgrade, TheHfiNumberIsTheUnitOfTheDevicesFunctionNotItsPlaceInTheReport) {
    report_device first;
    first.action = "Nothing";
    report_device second;
    second.busnumber = "0000:05";
    report_device third;
    third.busnumber = "0000:03";
    // The places in the report would give 2 and 3, but the units of buses 05 and 03 give "6" and
    // "4". The first device is skipped, so the first recorded call belongs to the second one.
    EXPECT_EQ(run(report_xml({first, second, third})), 0);
    EXPECT_EQ(hfi_numbers(), (std::vector<std::string>{hfi_of_bus(5), hfi_of_bus(3)}));
    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[0].argv[2], k_root + "/sys/bus/pci/devices/0000:05:00.0/resource0");
    EXPECT_EQ(nic_count, 3);
}

TEST_F(ReportUpgrade, ErrorCountAndStatus) {
    report_device unknown;  // the card type as a number, but no catalogue key
    // The leading zero also makes it differ from the card type that the subdevid names, so the
    // device is refused before any step.
    unknown.firmware_id = "0e8a5";
    report_device no_third;  // the entry names no third file: not flashed, run_failed
    no_third.busnumber = fmt_text("0000:%02x", k_card_00e8_bus);
    no_third.subdevid = "00E8";
    no_third.firmware_id = "00e8";
    report_device left_alone;  // without entry, and not to be flashed
    left_alone.firmware_id = "0e8a5";
    left_alone.action = "Nothing";
    // 64 adapters; step 2 of the 41st fails.
    std::vector<report_device> many(64);
    for (size_t k = 0; k < many.size(); ++k) {
        many[k].busnumber = fmt_text("0000:%02zx", k);
    }
    // Three steps for each of 40 devices, then two more: the last element has index 121, which is
    // step 2 of the 41st device. Later steps are beyond the list and succeed.
    std::vector<int> step_2_of_41(3 * 40 + 2, 0);
    step_2_of_41.back() = 4;

    // The closing line when no device counts as flashed, a report without devices included. When
    // just a part failed, the line gives the numbers instead.
    const std::string total = "read_discovery_report: Error at read_NIC_FW_xml_file\n";
    struct count_case {
        const char* label;
        std::vector<report_device> devices;
        std::vector<int> step_results;
        int32_t status;
        size_t calls;
        std::string closing;  ///< the closing line; empty: none
    };
    // A failed step ends its device, which gives the call counts: {3} stops the first device after
    // 1 call, the second makes 3, together 4. Both of those records name the same adapter, and the
    // earlier failure counts against the second one too, so the total line is expected. In the
    // case of 64 adapters with addresses of their own, one failure counts once and costs just the
    // third step, 3 * 64 - 1 = 191 calls.
    const count_case cases[] = {
        {"fail then succeed: both count", {report_device{}, report_device{}}, {3}, 2, 4, total},
        {"succeed then fail",
         {report_device{}, report_device{}},
         {0, 0, 0, 0, 5},
         2,
         5,
         "read_discovery_report: 1 of 2 devices to flash were not flashed\n"},
        {"no entry, then flashed",
         {unknown, report_device{}},
         {},
         2,
         3,
         "read_discovery_report: 1 of 2 devices to flash were not flashed\n"},
        {"no entry and nothing to flash, then flashed",
         {left_alone, report_device{}},
         {},
         0,
         3,
         ""},
        {"only a device without entry", {unknown}, {}, 2, 0, total},
        {"refused by the flashing step", {no_third}, {}, 2, 0, total},
        {"the third step fails", {report_device{}}, {0, 0, 1}, 2, 3, total},
        {"64 devices, one fails", many, step_2_of_41, 2, 3 * 64 - 1,
         "read_discovery_report: 1 of 64 devices to flash were not flashed\n"},
        {"64 devices flashed", many, {}, 0, 3 * 64, ""},
        {"no device", {}, {}, 2, 0, total},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this an error line of an earlier case would be found in the checks below.
        log_->restart();
        g_step_results = c.step_results;
        EXPECT_EQ(run(report_xml(c.devices)), c.status);
        EXPECT_EQ(g_calls.size(), c.calls);
        const std::string text = log();
        if (c.closing.empty()) {
            EXPECT_EQ(text.find(tag_error), std::string::npos) << text;
        } else {
            // The closing line is the last one.
            const std::string last = "] " + c.closing + "\n";
            ASSERT_GE(text.size(), last.size()) << text;
            // Compared at the very end of the log, so nothing may be written after the closing
            // line.
            EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
            EXPECT_EQ(text.find(c.closing == total ? "devices to flash were not flashed" : total),
                      std::string::npos)
                << "one closing line: " << text;
        }
    }
}

TEST_F(ReportUpgrade, RunningVersionFromTheReport) {
    report_device na;
    na.active_version = "n/a";
    na.action = "Nothing";
    // A version that is not a number leaves the record at zero and the known flag unset, but is no
    // error for the run.
    EXPECT_EQ(run(report_xml({na})), 0);
    EXPECT_EQ(g_ninfo[0].uCurROMmaj, 0u);
    EXPECT_EQ(g_ninfo[0].flags & nic_fw_known, 0);

    // The type that stands before active_version decides; a non-ROM type is refused.
    std::string report = report_xml({report_device{}});
    const std::string rom = "<type value=\"ROM\"/>";
    // The first match is the device's own leaf, as the type in the header has another value.
    report.replace(report.find(rom), rom.size(), "<type value=\"EFI\"/>");
    // The refused type costs the running version, not the flashing: the status is still 0.
    EXPECT_EQ(run(report), 0);
    EXPECT_EQ(g_ninfo[0].flags & nic_fw_known, 0);
    EXPECT_EQ(g_ninfo[0].uCurROMmin, 0u);
    EXPECT_NE(log().find("read_FW_cur_version: Error Wrong image type\n"), std::string::npos);
    EXPECT_EQ(g_calls.size(), 3u) << "the action alone selects the device";

    nic_info nic;
    // What follows the second dot is joined without its dots: "10.4.2.0.5" gives major 10 and
    // release 205, from 2, 0 and 5.
    read_FW_cur_version(&nic, "ROM", "10.4.2.0.5");
    EXPECT_EQ(nic.uCurROMmaj, 10u);
    EXPECT_EQ(nic.uCurROMrel, 205u);
    EXPECT_EQ(nic.flags, nic_fw_known);
}

TEST_F(ReportUpgrade, TheOfferedVersionPicksTheEntry) {
    struct offered_case {
        const char* version;
        const char* first_image;  ///< nullptr: not flashed
    };
    // The offered version has to match an entry's rom in full: "1.4" does not pick 1.4.0, and no
    // nearest version is taken instead.
    const offered_case cases[] = {
        {"1.3.0", "./nic_fw/a1.bin"},
        {"1.4.0", "./nic_fw/b1.bin"},
        {"99.99.99", nullptr},
        {"1.4", nullptr},
        {"", nullptr},
    };
    for (const offered_case& c : cases) {
        SCOPED_TRACE(c.version);
        log_->restart();
        report_device device;
        device.version = c.version;
        EXPECT_EQ(run(report_xml({device})), c.first_image != nullptr ? 0 : 2);
        if (c.first_image == nullptr) {
            EXPECT_TRUE(g_calls.empty());
            // The search stops before the version, so one text serves the three refused cases.
            EXPECT_NE(log().find("read_discovery_report: device 0000:81:00.0 is offered "),
                      std::string::npos)
                << log();
            continue;
        }
        ASSERT_EQ(g_calls.size(), 3u);
        EXPECT_EQ(g_calls[0].argv[5], c.first_image);
        EXPECT_EQ(g_ninfo[0].uCurROMmaj, 1u) << "the running version stays the report's";
        // The entry's rom is what the read-back after the steps must find.
        const nic_info& nic = g_ninfo[0];
        // The chosen entry's version is expected in slot 0 even when the entry is the second of
        // its key, as 1.4.0 is.
        EXPECT_EQ(version_text(static_cast<uint32_t>(nic.uFwROMmaj[0]), nic.uFwROMmin[0],
                               nic.uFwROMrel[0]),
                  c.version);
        // The three steps are followed by a single read-back.
        EXPECT_EQ(g_probes, 1u);
    }
    // A device the report does not ask to flash needs no version.
    report_device left_alone;
    // With no version leaf at all the device could not be matched, but this matters only for a
    // device that is to be flashed.
    left_alone.version = std::nullopt;
    left_alone.action = "Nothing";
    EXPECT_EQ(run(report_xml({left_alone, report_device{}})), 0);
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(ReportUpgrade, TheCardTypeMustBeTheSubdevid) {
    struct card_type_case {
        const char* firmware_id;
        bool flashed;
    };
    // The report's subdevid is "E8A5", so "e8a5" shows that the case of the letters does not
    // count. The text is otherwise taken strictly: a prefix, a trailing space or an extra digit is
    // refused, and so is 00e8, although the catalogue has an entry for it.
    const card_type_case cases[] = {
        {"e8a5", true},     {"00e8", false},  {"e8a6", false},  {"", false},
        {"0x0e8a5", false}, {"e8a5 ", false}, {"1e8a5", false},
    };
    for (const card_type_case& c : cases) {
        SCOPED_TRACE(c.firmware_id);
        log_->restart();
        report_device device;
        device.firmware_id = c.firmware_id;
        EXPECT_EQ(run(report_xml({device})), c.flashed ? 0 : 2);
        EXPECT_EQ(g_calls.size(), c.flashed ? 3u : 0u);
        if (!c.flashed) {
            // The line names both ids. For the empty firmware_id the found value is simply empty,
            // which leaves two spaces in the line.
            EXPECT_NE(log().find(fmt_text("read_discovery_report: device 0000:81:00.0 has a "
                                          "firmware_id that is not its card type, the subdevid "
                                          "(e8a5 expected, %s found), not flashed\n",
                                          c.firmware_id)),
                      std::string::npos)
                << log();
        }
    }
}

TEST_F(ReportUpgrade, ReportsThatAreNotRead) {
    const std::string good = report_xml({report_device{}});
    // Empty elements are enough, since a device counts by its element and not by its content; 120
    // is over the limit of 100.
    std::string many_devices;
    for (int i = 0; i < 120; ++i) {
        many_devices += "<device/>";
    }
    struct refusal_case {
        const char* label;
        std::optional<std::string> content;  ///< nullopt: no file
        const char* line;
    };
    // The table below keeps pointers into these two strings, so they have to outlive it.
    const std::string failed_open = "read_discovery_report: Failed to open nicdiscovery.xml\n";
    const std::string failed_parse = "read_discovery_report: Failed to parse nicdiscovery.xml\n";
    // A file that cannot be opened and one that cannot be parsed get different lines. A document
    // type is refused even when it declares nothing, and a report with too many devices is refused
    // as a whole instead of being read up to the limit.
    const refusal_case cases[] = {
        {"missing file", std::nullopt, failed_open.c_str()},
        {"empty file", "", failed_parse.c_str()},
        {"truncated", good.substr(0, good.size() / 2), failed_parse.c_str()},
        {"two roots", good + good, failed_parse.c_str()},
        {"not XML", "hello\n", failed_parse.c_str()},
        {"undeclared entity", report_xml({report_device{}}, "", "<x value=\"&nope;\"/>\n"),
         failed_parse.c_str()},
        {"document type without entities",
         report_xml({report_device{}}, "<!DOCTYPE korvel_rom_discovery>\n"), failed_parse.c_str()},
        {"too many devices",
         "<korvel_rom_discovery><devices>" + many_devices + "</devices></korvel_rom_discovery>",
         "read_discovery_report: nicdiscovery.xml holds 120 devices, more than 100\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case without content needs the file to be absent, and the case before may have
        // written one. That is also why run is not used here: it always writes a report.
        fs::remove(dir_ / "nicdiscovery.xml");
        log_->restart();
        reset_report_globals();
        g_calls.clear();
        g_probes = 0;
        g_written.clear();
        if (c.content) {
            write("nicdiscovery.xml", *c.content);
        }
        EXPECT_EQ(run_report_upgrade(g_XMLDiscoveryReport), 2);
        EXPECT_TRUE(g_calls.empty());
        // Stays 0, as no report was taken in.
        EXPECT_EQ(read_discovery, 0);
        const std::string text = log();
        EXPECT_EQ(text.rfind(tag_error, 0), 0u) << text;
        EXPECT_NE(text.find(std::string("] ") + c.line + "\n"), std::string::npos) << text;
        // A log entry is followed by an empty line, so one entry makes two newlines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one line: " << text;
    }
}

TEST_F(ReportUpgrade, HostileDocumentTypesAreNeitherFetchedNorExpanded) {
    // Entities nested ten deep (ten billion characters), a loop, an external
    // entity naming a local file, an external subset on the network.
    std::string laughs = "<!DOCTYPE korvel_rom_discovery [\n<!ENTITY l0 \"lol\">\n";
    // Each level names the one below it ten times: l1 stands for 10 copies of the text, l2 for
    // 100, and l10 for 10 to the power of 10.
    for (int level = 1; level <= 10; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int k = 0; k < 10; ++k) {
            laughs += "&l" + std::to_string(level - 1) + ";";
        }
        laughs += "\">\n";
    }
    laughs += "]>\n";
    const std::string loop =
        "<!DOCTYPE korvel_rom_discovery [\n<!ENTITY a \"x&b;\">\n<!ENTITY b \"y&a;\">\n]>\n";
    const std::string external = "<!DOCTYPE korvel_rom_discovery [\n<!ENTITY secret SYSTEM \"" +
                                 (dir_ / "secret.txt").string() +
                                 "\">\n<!ENTITY inline \"0000:81\">\n]>\n";
    const std::string subset =
        "<!DOCTYPE korvel_rom_discovery SYSTEM \"http://127.0.0.1:9/x.dtd\">\n";
    // The file is there and readable, so the refusal cannot come from its absence.
    write("secret.txt", "0000:81");

    struct entity_case {
        const char* label;
        std::string prolog;
        std::string busnumber;
    };
    // The last two cases use values that would be harmless by themselves, an inline entity and a
    // plain bus number: the document type is enough to refuse the report.
    const entity_case cases[] = {
        {"billion laughs", laughs, "&l10;"},
        {"entity loop", loop, "&a;"},
        {"external entity", external, "&inline;"},
        {"external subset", subset, "0000:81"},
    };
    for (const entity_case& c : cases) {
        SCOPED_TRACE(c.label);
        report_device device;
        device.busnumber = c.busnumber;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(report_xml({device}, c.prolog)), 2);
        // A generous bound: expanding the nested entities or waiting for the network would be
        // likely to exceed it, while a refusal at the document type takes next to no time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_TRUE(g_calls.empty());
        // The refusal comes before any device record is made.
        EXPECT_TRUE(g_ninfo.empty());
        EXPECT_NE(log().find("read_discovery_report: Failed to parse nicdiscovery.xml\n"),
                  std::string::npos);
    }
}

TEST_F(ReportUpgrade, ExactlyAHundredDevicesAreRead) {
    // The highest count that is still read; ReportsThatAreNotRead goes past it.
    std::vector<report_device> devices(100);
    for (int i = 0; i < 100; ++i) {
        devices[i].busnumber = fmt_text("0000:%02x", i);
        // Just the last device is flashed, which shows that it was read too: index 99 is bus 0x63,
        // unit 99 and HFI number "100".
        devices[i].action = i == 99 ? "upgrade" : "Nothing";
    }
    EXPECT_EQ(run(report_xml(devices)), 0);
    EXPECT_EQ(g_ninfo.size(), 100u);
    EXPECT_EQ(hfi_numbers(), (std::vector<std::string>{hfi_of_bus(99)}));
    // The next line indexes the list, so an empty one has to stop the test here.
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0].argv[2], k_root + "/sys/bus/pci/devices/0000:63:00.0/resource0");
}

TEST_F(ReportUpgrade, OnlyWellFormedAddressesReachAFlashingTool) {
    struct address_case {
        const char* label;
        std::optional<std::string> busnumber, devicenumber, funcnumber;
    };
    const std::string huge(100 * 1024, '0');
    // The three parts are joined into an address and the whole is checked before it becomes part
    // of a sysfs path. The form is narrow: lower-case hex, four digits for the domain, two each
    // for bus and slot, and a function from 0 to 7. A part holding a path or white space makes the
    // whole invalid, even when the rest is well formed.
    const address_case cases[] = {
        {"climbing parts", "../../..", "..", ".."},
        {"a path inside the function", "0000:81", "00", "0/../../x"},
        {"a whole address with a path as bus", "0000:81:00.0/../../x", "00", "0"},
        {"upper-case hex", "0000:8A", "00", "0"},
        {"function 8", "0000:81", "00", "8"},
        {"three-digit slot", "0000:81", "000", "0"},
        {"short domain", "000:81", "00", "0"},
        {"missing parts", std::nullopt, std::nullopt, std::nullopt},
        {"100 kB bus number", huge, "00", "0"},
        {"newline inside", "0000:81\n", "00", "0"},
        {"space", " 0000:81", "00", "0"},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.label);
        report_device device;
        device.busnumber = c.busnumber;
        device.devicenumber = c.devicenumber;
        device.funcnumber = c.funcnumber;
        log_->restart();
        EXPECT_EQ(run(report_xml({device})), 2);
        EXPECT_TRUE(g_calls.empty());
        const std::string text = log();
        EXPECT_NE(text.find("read_discovery_report: device 1 has no valid PCI address ("),
                  std::string::npos)
            << text;
        // The 100 KiB bus number must not reach the log in full.
        EXPECT_LT(text.size(), 400u) << "the address is cut in the log";
        // Two entries, the refusal and the closing line, each followed by an empty line. The
        // newline inside one of the addresses must not add to them.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    }

    // A bad address of a device that is not flashed is harmless and not counted.
    report_device left_alone;
    left_alone.action = "Nothing";
    left_alone.busnumber = "../../..";
    EXPECT_EQ(run(report_xml({left_alone, report_device{}})), 0);
    EXPECT_EQ(g_calls.size(), 3u);

    EXPECT_TRUE(is_pci_address(std::string("0000:81:00.0")));
    EXPECT_TRUE(is_pci_address(std::string("ffff:ff:1f.7")));
    EXPECT_FALSE(is_pci_address(std::nullopt));
    // A trailing newline is the case a pattern anchored with "$" can let through.
    EXPECT_FALSE(is_pci_address(std::string("0000:81:00.0\n")));
}

TEST_F(ReportUpgrade, ADeviceWithoutActionIsNotFlashedAndKeepsNoAddress) {
    report_device device;
    device.action = std::nullopt;
    EXPECT_EQ(run(report_xml({device})), 0);
    EXPECT_TRUE(g_calls.empty());
    // With the action "Nothing" the address is filled in; without an action leaf it stays unset,
    // though the parts it is made from were read.
    EXPECT_FALSE(g_ninfo[0].pbus_info.has_value());
    EXPECT_EQ(g_ninfo[0].busnumber, "0000:81");
}

TEST_F(ReportUpgrade, LeavesOutsideEveryDeviceAreIgnored) {
    // These leaves have names the reader knows and values that would show: another card type, an
    // address that climbs, a request to flash.
    const std::string strays =
        "    <device_id value=\"9999:99:99.9\"/>\n    <venid value=\"1111\"/>\n"
        "    <macaddress value=\"stray\"/>\n    <busnumber value=\"../..\"/>\n"
        "    <action value=\"upgrade\"/>\n    <firmware_id value=\"00e8\"/>\n";
    // The second device sets no MAC text and asks for nothing.
    report_device second;
    second.macaddress = std::nullopt;
    second.action = "Nothing";
    std::string report = report_xml({report_device{}, second}, "", strays);
    // The same leaves beside the header, and between the two devices.
    report.insert(report.find("    <devices>"), strays);
    // The inner search finds the end of the first device and the outer one the start of the next,
    // so the text lands between the two. Both run on the report as already changed by the
    // insertion above.
    report.insert(report.find("        <device>", report.find("</device>")), strays);
    EXPECT_EQ(run(report), 0);
    ASSERT_EQ(g_ninfo.size(), 2u);
    EXPECT_EQ(g_ninfo[0].pinterfacename, "0000:81:00.0");
    // An empty MAC leaf gives an empty text, a missing one no value at all. A stray leaf taken for
    // a device would overwrite one or the other.
    EXPECT_EQ(g_ninfo[0].pcurrent_mac, "");
    EXPECT_FALSE(g_ninfo[1].pcurrent_mac.has_value());
    EXPECT_EQ(g_ninfo[1].flags & nic_to_flash, 0);
    // One entry for each device; a stray firmware_id would add to the list.
    EXPECT_EQ(firmware_id, (std::vector<std::string>{"e8a5", "e8a5"}));
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].argv[2], k_resource);
}

TEST_F(ReportUpgrade, SelfClosingAndNestedDevicesKeepTheRecordsApart) {
    // <device/> is a device of its own: the next device fills record 1.
    std::string report = report_xml({report_device{}});
    report.insert(report.find("        <device>"), "        <device/>\n");
    EXPECT_EQ(run(report), 0);
    ASSERT_EQ(g_ninfo.size(), 2u);
    // The empty element still takes record 0, which keeps its fields unset and is not flashed.
    EXPECT_FALSE(g_ninfo[0].pinterfacename.has_value());
    EXPECT_EQ(g_ninfo[1].pinterfacename, "0000:81:00.0");
    EXPECT_EQ(hfi_numbers(), (std::vector<std::string>{hfi_of_bus(0x81)}));

    // A device inside a device: two records, nothing written past them.
    report = report_xml({report_device{}});
    const std::string inner = device_xml(report_device{});
    // Placed before the outer device's firmware item, so the inner device opens and closes while
    // the outer one is still open.
    report.insert(report.find("            <fw_item>"), inner);
    EXPECT_EQ(run(report), 0);
    EXPECT_EQ(g_ninfo.size(), 2u);
}

TEST_F(ReportUpgrade, DuplicateLeavesAndExtraAttributes) {
    std::string report = report_xml({report_device{}});
    // A second action and a second device_id: the last copy stays, the flag too.
    report.insert(report.find("                <duration"),
                  "                <action value=\"Nothing\"/>\n");
    // Placed after the original device_id, so it is the later copy that has to win.
    report.insert(report.find("            <venid"),
                  "            <device_id value=\"0000:82:00.0\"/>\n");
    // The rule belongs to the element: an attribute of another name counts.
    const std::string devid = "<devid value=\"24F0\"/>";
    report.replace(report.find(devid), devid.size(), "<devid other=\"24F0\"/>");
    EXPECT_EQ(run(report), 0);
    EXPECT_EQ(g_ninfo[0].pinterfacename, "0000:82:00.0");
    EXPECT_EQ(g_ninfo[0].dev_id, 0x24f0);
    // The bus leaves still name 0000:81, so the device is flashed although its device_id now names
    // another address.
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(ReportUpgrade, AFirmwareIdOverItsLimitMatchesNothing) {
    support::write_images({"nic_fw/l1", "nic_fw/l2", "nic_fw/l3"});
    // The limit itself and one more: the longest id that still matches and the shortest that does
    // not.
    for (size_t length : {k_firmware_id_max, k_firmware_id_max + 1}) {
        SCOPED_TRACE(length);
        // The card type e8a5 behind leading zeros: the same number.
        const std::string card_type = std::string(length - 4, '0') + "e8a5";
        // Replaces the catalogue of SetUp. Its one entry has the same long card type as the
        // report, so a mismatch can come only from the length. Version 1.0.0 is what
        // version_of_image gives for l1, which the read-back needs.
        write(
            "nic_fw/NICFWData.xml",
            "<c><nic name=\"Long\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" DEVICE_TYPE=\"" +
                card_type +
                "\" subdevid=\"x\" rom=\"1.0.0\" fwFile1=\"l1\" fwFile2=\"l2\" "
                "fwFile3=\"l3\"/></c>");
        report_device device;
        device.firmware_id = card_type;
        device.version = "1.0.0";
        const bool fits = length <= k_firmware_id_max;
        EXPECT_EQ(run(report_xml({device})), fits ? 0 : 2);
        EXPECT_EQ(g_calls.size(), fits ? 3u : 0u);
    }
}

TEST_F(ReportUpgrade, LargeValuesAreTakenWhole) {
    const std::string big(100 * 1024, 'm');
    report_device device;
    device.device_id = big;
    device.macaddress = big;
    // A run of digits too long for any integer type; the major version is expected to be 0.
    device.active_version = std::string(100 * 1024, '7');
    // The word that asks for flashing stands behind 100 KiB of other text, so a value cut short
    // would lose it and no step would run.
    device.action = "Nothing " + big + " upgrade";
    EXPECT_EQ(run(report_xml({device})), 0);
    EXPECT_EQ(g_ninfo[0].pinterfacename->size(), big.size());
    EXPECT_EQ(g_ninfo[0].pcurrent_mac->size(), big.size());
    EXPECT_EQ(g_ninfo[0].uCurROMmaj, 0u);
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(ReportUpgrade, CharacterReferencesInValuesAreText) {
    report_device device;
    // "&#58;" is a colon and "&#x61;" the letter a. Such references need no declaration, so the
    // parser resolves them, unlike the entities refused above; the address and card type are
    // checked on the resolved text.
    device.busnumber = "0000&#58;81";
    device.firmware_id = "e8&#x61;5";
    EXPECT_EQ(run(report_xml({device})), 0);
    EXPECT_EQ(g_ninfo[0].pbus_info, "0000:81:00.0");
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(ReportUpgrade, TheReaderRunsAgainInTheSameProcess) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The first step fails and ends the first device after one call; the second device makes
        // its three. That gives 4 calls and a single HFI number, as the first device never reached
        // its third step. Records or failures left over from an earlier round would change these
        // numbers.
        g_step_results = {7};
        EXPECT_EQ(run(report_xml({report_device{}, report_device{}})), 2);
        EXPECT_EQ(g_calls.size(), 4u);
        EXPECT_EQ(hfi_numbers(), (std::vector<std::string>{hfi_of_bus(0x81)}));
    }
}

}  // namespace
