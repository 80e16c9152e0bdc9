// The flashing sequence with a recording program runner: the entry it
// chooses, the three programs and their argument lists, the outcome bits,
// the refusals, and the compact MAC text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flashing/flashing.h"
#include "os/process.h"
#include "rarud_OPA.h"
#include "os/shutdown_inhibitor.h"
#include "support/test_support.h"
#include "os/system_paths.h"

namespace {

namespace fs = std::filesystem;

struct recorded_call {
    std::string announcement;
    std::string program;
    std::vector<std::string> argv;
};

std::vector<recorded_call> g_calls;   ///< the flashing steps the runner was asked to start
std::vector<process::program_end> g_step_results;  ///< how step n ends; exit 0 beyond the list
std::vector<recorded_call> g_probes;  ///< the version probes (the read-back)
/// The version each first image holds, and the one the adapter was last
/// written with (what a probe answers); probe_answer replaces the answer.
std::map<std::string, std::string> g_image_versions;
std::string g_written = "1.0.0";
std::optional<std::string> g_probe_answer;
process::program_end g_probe_status = process::program_end::exited(0);

process::program_end recording_runner(const std::string& announcement, const std::string& program,
                                      const std::vector<std::string>& argv) {
    if (std::find(argv.begin(), argv.end(), "-V") != argv.end()) {
        // As the tool would, on the standard output it was given.
        g_probes.push_back({announcement, program, argv});
        const std::string answer = g_probe_answer.value_or("loader file version: " + g_written);
        EXPECT_EQ(write(STDOUT_FILENO, answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
        return g_probe_status;
    }
    g_calls.push_back({announcement, program, argv});
    size_t n = g_calls.size() - 1;
    const process::program_end result =
        n < g_step_results.size() ? g_step_results[n] : process::program_end::exited(0);
    if (result.succeeded() && argv.size() == 6 && argv[4] == "-o") {
        g_written = g_image_versions[argv[5]];
    }
    return result;
}

/// An image name of exactly `length` characters, in directories of nine
/// characters (one file name may not hold more than 255).
std::string long_image_name(size_t length) {
    std::string name;
    while (length - name.size() > 10) {
        name += "dddddddd/";
    }
    name.append(length - name.size(), 'x');
    return name;
}

constexpr char k_bus[] = "0000:81:00.0";

void reset_run_state() {
    g_iFlag = 0;
    g_ninfo.clear();
    g_nNics = 0;
    fw_number.clear();
    ver_buf.clear();
    read_discovery = 0;
    g_calls.clear();
    g_step_results.clear();
    g_probes.clear();
    g_image_versions.clear();
    g_written = "1.0.0";
    g_probe_answer.reset();
    g_probe_status = process::program_end::exited(0);
}

/// Writes an executable stand-in for a flashing tool (the runner never
/// starts it: the plan only checks that it could).
void write_tool(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
}

class Flashing : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = support::per_test_dir("unit-flashing");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_.emplace(dir_ / "rarud_OPA.log");
        ASSERT_NE(pevent_fout, nullptr);
        saved_root_ = system_paths::root();
        // The simulation root: the adapter's function with its resource file
        // and the hfi1 driver's unit 0.
        root_ = (dir_ / "root").string();
        add_function(k_bus, 0);
        resource_ = devices_dir() + "/" + k_bus + "/resource0";
        system_paths::set_root_for_testing(root_);
        saved_runner_ = process::set_program_runner(recording_runner);
        saved_taker_ = shutdown_inhibitor::set_lock_taker(support::fake_held_lock);
        // The images the sequence checks lie below the working directory.
        cwd_.emplace(dir_);
        std::vector<std::string> images = {"nic_fw/" + long_image_name(990)};
        for (const char* kind : {"img", "second", "third"}) {
            for (int i = 0; i < 4; ++i) {
                images.push_back(std::string("nic_fw/") + kind + std::to_string(i) + ".bin");
            }
        }
        support::write_images(images);
        write_tool(dir_ / "nic_fw/hfi1_eprom");
        write_tool(dir_ / "nic_fw/opatmmtool");
        reset_run_state();
    }

    void TearDown() override {
        cwd_.reset();
        shutdown_inhibitor::set_lock_taker(saved_taker_);
        process::set_program_runner(saved_runner_);
        system_paths::set_root_for_testing(saved_root_);
        log_.reset();
        reset_run_state();
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    void restart_log() { log_->restart(); }

    std::string devices_dir() const { return root_ + "/sys/bus/pci/devices"; }
    /// The sysfs directory of a function at address, with its resource file
    /// and, unless unit is negative, infiniband/hfi1_<unit>.
    void add_function(const std::string& address, int unit) const {
        const fs::path dir = fs::path(devices_dir()) / address;
        fs::create_directories(dir);
        std::ofstream(dir / "resource0").flush();
        fs::remove_all(dir / "infiniband");
        if (unit >= 0) {
            fs::create_directories(dir / "infiniband" / ("hfi1_" + std::to_string(unit)));
        }
    }

    /// The event log so far, every time stamp replaced by "T".
    std::string log_text() const { return support::without_time_stamps(log_->text()); }

    fs::path dir_;
    std::string root_;      ///< the simulation root of the test
    std::string resource_;  ///< the resource file of k_bus
    std::optional<support::scratch_log> log_;
    std::string saved_root_;
    process::program_runner saved_runner_ = nullptr;
    shutdown_inhibitor::lock_taker saved_taker_ = nullptr;
    std::optional<support::working_directory> cwd_;
};

/// Makes `count` selected adapters; adapter k offers `offered` in catalogue
/// order, entry i named "entry<i>" with image "img<i>.bin".
void selected_adapters(size_t count, const std::vector<const char*>& offered) {
    g_ninfo.assign(count, nic_info{});
    g_nNics = static_cast<int32_t>(count);
    fw_number.assign(count, 0);
    for (nic_info& nic : g_ninfo) {
        nic.flags = nic_fw_known | nic_to_flash;
        nic.pbus_info = k_bus;
        nic.pcurrent_mac = "aa:bb:cc:dd:ee:ff";
        for (size_t i = 0; i < offered.size(); ++i) {
            uint32_t major = 0;
            parseversions(offered[i], &major, &nic.uFwROMmin[i], &nic.uFwROMrel[i]);
            nic.uFwROMmaj[i] = static_cast<int32_t>(major);
            nic.fw_rom_known[i] = true;
            nic.pxmlName[i] = "entry" + std::to_string(i);
            nic.pxmlFwImage[i] = "img" + std::to_string(i) + ".bin";
            g_image_versions["./nic_fw/" + *nic.pxmlFwImage[i]] = offered[i];
            nic.pxmlFwImageIOPA2[i] = "second" + std::to_string(i) + ".bin";
            nic.pxmlFwImageIOPA3[i] = "third" + std::to_string(i) + ".bin";
        }
        nic.fw_count = static_cast<int32_t>(offered.size());
    }
}

/// As the upgrade run does: the decision's version list, then the flashing.
int32_t flash(uint32_t idx) {
    build_fw_version_list(idx, ver_buf);
    return do_update_firmware(idx);
}

TEST_F(Flashing, ChoosesTheFirstEntryMatchingTheLastRowOfTheSortedList) {
    struct choice_case {
        std::vector<const char*> offered;
        int chosen;
    };
    const choice_case cases[] = {
        {{"1.0.0", "1.2.0", "1.1.0"}, 1},
        {{"1.1.0", "1.1.0"}, 0},
        {{"1.9.0", "1.10.0"}, 0},  // the sort key places 1.10.0 below 1.9.0
        {{"1.0.0"}, 0},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.offered.size());
        reset_run_state();
        restart_log();
        selected_adapters(1, c.offered);
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash(0), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(g_calls.size(), 3u);
        // All three files of the chosen entry.
        const std::string n = std::to_string(c.chosen);
        EXPECT_EQ(g_calls[0].argv.back(), "./nic_fw/img" + n + ".bin");
        EXPECT_EQ(g_calls[1].argv.back(), "./nic_fw/second" + n + ".bin");
        EXPECT_EQ(g_calls[2].argv[5], "./nic_fw/third" + n + ".bin");
        EXPECT_EQ(fw_number[0], c.chosen);
        std::string selecting = "[INFO]      [T] \nSelecting entry" + std::to_string(c.chosen) +
                                " MAC: aa:bb:cc:dd:ee:ff \n\n";
        EXPECT_NE(log_text().find(selecting), std::string::npos) << log_text();
    }
}

TEST_F(Flashing, RunsTheThreeProgramsWithExactArgumentLists) {
    selected_adapters(1, {"1.1.0"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash(0), 0);
    const std::string success = "Firmware Flashed:\tSUCCESS  for interface 0000:81:00.0\n\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), success + success + success);
    ASSERT_EQ(g_calls.size(), 3u);

    EXPECT_EQ(g_calls[0].program, "./nic_fw/hfi1_eprom");
    EXPECT_EQ(g_calls[0].argv, (std::vector<std::string>{"hfi1_eprom", "-d", resource_, "-w", "-o",
                                                         "./nic_fw/img0.bin"}));
    EXPECT_EQ(g_calls[0].announcement, "Command Executed: ./nic_fw/hfi1_eprom -d " + resource_ +
                                           " -w -o ./nic_fw/img0.bin\n");
    EXPECT_EQ(g_calls[1].program, "./nic_fw/hfi1_eprom");
    EXPECT_EQ(g_calls[1].argv, (std::vector<std::string>{"hfi1_eprom", "-d", resource_, "-w", "-b",
                                                         "./nic_fw/second0.bin"}));
    EXPECT_EQ(g_calls[1].announcement, "Command Executed: ./nic_fw/hfi1_eprom -d " + resource_ +
                                           " -w -b ./nic_fw/second0.bin\n");
    EXPECT_EQ(g_calls[2].program, "./nic_fw/opatmmtool");
    EXPECT_EQ(g_calls[2].argv, (std::vector<std::string>{"opatmmtool", "-v", "-h", "1", "-f",
                                                         "./nic_fw/third0.bin", "update"}));
    EXPECT_EQ(g_calls[2].announcement,
              "Command Executed: ./nic_fw/opatmmtool -v -h 1 -f ./nic_fw/third0.bin update\n");

    const std::string mac_line = "[INFO]      [T] MAC aabbccddeeff Upgrade SUCCESS\n\n";
    EXPECT_EQ(log_text(),
              "[INFO]      [T] \nThe Firmware Upgrade will take several minutes.  Please be "
              "patient.\n\n"
              "[INFO]      [T] \nSelecting entry0 MAC: aa:bb:cc:dd:ee:ff \n\n" +
                  mac_line + mac_line + mac_line);
    EXPECT_EQ(g_ninfo[0].pcurrent_mac, "aabbccddeeff");
    EXPECT_EQ(g_iFlag, run_notice_logged | run_flashed);
}

TEST_F(Flashing, HfiNumberIsOneMoreThanTheUnitOfTheAdaptersFunction) {
    // Neither the place in the inventory nor the address order decides: the
    // hfi1 driver's unit of each function does.
    selected_adapters(12, {"1.1.0"});
    g_ninfo[0].pcurrent_mac.reset();
    g_ninfo[0].pbus_info = "0000:05:00.0";
    add_function("0000:05:00.0", 11);
    testing::internal::CaptureStdout();
    flash(0);
    flash(11);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[0].argv[2], devices_dir() + "/0000:05:00.0/resource0");
    EXPECT_EQ(g_calls[2].argv[3], "12");
    EXPECT_EQ(g_calls[2].announcement,
              "Command Executed: ./nic_fw/opatmmtool -v -h 12 -f ./nic_fw/third0.bin update\n");
    EXPECT_EQ(g_calls[5].argv[3], "1");
    const std::string log = log_text();
    EXPECT_EQ(log.find("several minutes"), log.rfind("several minutes"));
    EXPECT_NE(log.find("\nSelecting entry0 MAC:              \n"), std::string::npos);
    EXPECT_NE(log.find("MAC              Upgrade SUCCESS\n"), std::string::npos);
    EXPECT_EQ(g_ninfo[0].pcurrent_mac, "");
}

TEST_F(Flashing, FirstFailingStepEndsTheSequence) {
    using process::program_end;
    struct failure_case {
        std::vector<program_end> results;
        size_t calls;
        int32_t result;
        int32_t bits;
        size_t successes;
        /// The line after "Firmware Upgrade failed": adapter, step, tool, how it ended.
        const char* detail;
    };
    const program_end ok = program_end::exited(0);
    const failure_case cases[] = {
        {{program_end::exited(3)}, 1, 3, run_failed, 0,
         "step 1 of 3, ./nic_fw/hfi1_eprom: exit status 3"},
        {{ok, program_end::exited(1)}, 2, 1, run_failed | run_flashed, 1,
         "step 2 of 3, ./nic_fw/hfi1_eprom: exit status 1"},
        {{ok, ok, program_end::killed_by(9)}, 3, 137, run_failed | run_flashed, 2,
         "step 3 of 3, ./nic_fw/opatmmtool: killed by signal 9 (SIGKILL)"},
        // An exit status above 128 is the tool's own, not a signal.
        {{ok, program_end::exited(130)}, 2, 130, run_failed | run_flashed, 1,
         "step 2 of 3, ./nic_fw/hfi1_eprom: exit status 130"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.detail);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        g_step_results = c.results;
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash(0), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_calls.size(), c.calls);
        EXPECT_EQ(g_iFlag & (run_failed | run_flashed), c.bits);
        std::string success = "Firmware Flashed:\tSUCCESS  for interface 0000:81:00.0\n\n";
        std::string expected_out;
        for (size_t i = 0; i < c.successes; ++i) {
            expected_out += success;
        }
        EXPECT_EQ(out, expected_out);
        std::string log = log_text();
        const std::string error =
            "[ERROR]     [T] Firmware Upgrade failed\n \n\n"
            "[ERROR]     [T] Firmware Upgrade of interface 0000:81:00.0 failed at " +
            std::string(c.detail) + "; the adapter may hold a partly written image\n\n";
        ASSERT_GE(log.size(), error.size());
        EXPECT_EQ(log.substr(log.size() - error.size()), error);
        EXPECT_EQ(support::count_of(log, "[ERROR]"), 2u);
    }
}

TEST_F(Flashing, RefusesAnAdapterItCannotNameCompletelyBeforeItsFirstStep) {
    struct refusal_case {
        const char* name;
        void (*spoil)(nic_info&);
        const char* reason;
    };
    const std::string function_dir = devices_dir() + "/" + k_bus;
    const refusal_case cases[] = {
        {"no PCI address", [](nic_info& n) { n.pbus_info.reset(); }, "HFI 1: no PCI address"},
        {"no first image", [](nic_info& n) { n.pxmlFwImage[0].reset(); },
         "interface 0000:81:00.0: no first image name"},
        {"no second image", [](nic_info& n) { n.pxmlFwImageIOPA2[0].reset(); },
         "interface 0000:81:00.0: no second image name"},
        {"no third image", [](nic_info& n) { n.pxmlFwImageIOPA3[0].reset(); },
         "interface 0000:81:00.0: no third image name"},
        {"image path of 1000 characters",
         [](nic_info& n) { n.pxmlFwImageIOPA3[0] = std::string(991, 'x'); },
         "interface 0000:81:00.0: third image path too long"},
        // Every file is checked before the first step: none of them runs.
        {"first image absent", [](nic_info& n) { n.pxmlFwImage[0] = "gone.bin"; },
         "interface 0000:81:00.0: image file ./nic_fw/gone.bin is absent"},
        {"third image a directory", [](nic_info& n) { n.pxmlFwImageIOPA3[0] = "dddddddd"; },
         "interface 0000:81:00.0: image file ./nic_fw/dddddddd is not a regular file"},
        {"second image through a file", [](nic_info& n) { n.pxmlFwImageIOPA2[0] = "img1.bin/x"; },
         "interface 0000:81:00.0: image file ./nic_fw/img1.bin/x is unreadable (Not a "
         "directory)"},
    };
    // What is wrong on the server rather than in the record: the spoiling
    // is undone after each case.
    struct server_case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
        std::string reason;
    };
    const fs::path tmmtool = dir_ / "nic_fw/opatmmtool";
    const fs::path eprom = dir_ / "nic_fw/hfi1_eprom";
    const std::string infiniband = function_dir + "/infiniband";
    const server_case server_cases[] = {
        {"no resource file", [&] { fs::remove(function_dir + "/resource0"); },
         [&] { add_function(k_bus, 0); }, "resource file " + resource_ + " is absent"},
        {"opatmmtool absent", [&] { fs::remove(tmmtool); }, [&] { write_tool(tmmtool); },
         "tool ./nic_fw/opatmmtool is absent"},
        {"opatmmtool not executable",
         [&] { fs::permissions(tmmtool, fs::perms::owner_read | fs::perms::owner_write); },
         [&] { write_tool(tmmtool); },
         "tool ./nic_fw/opatmmtool is not executable (Permission denied)"},
        {"hfi1_eprom a directory",
         [&] {
             fs::remove(eprom);
             fs::create_directory(eprom);
         },
         [&] {
             fs::remove(eprom);
             write_tool(eprom);
         },
         "tool ./nic_fw/hfi1_eprom is not a regular file"},
        {"hfi1_eprom a dangling link",
         [&] {
             fs::remove(eprom);
             fs::create_symlink("gone", eprom);
         },
         [&] {
             fs::remove(eprom);
             write_tool(eprom);
         },
         "tool ./nic_fw/hfi1_eprom cannot be resolved (No such file or directory)"},
        {"no infiniband entry", [&] { add_function(k_bus, -1); }, [&] { add_function(k_bus, 0); },
         "no RDMA device of the hfi1 driver (" + infiniband + " is absent: is the driver bound?)"},
        {"an empty infiniband directory",
         [&] {
             add_function(k_bus, -1);
             fs::create_directory(infiniband);
         },
         [&] { add_function(k_bus, 0); },
         "no RDMA device of the hfi1 driver in " + infiniband + " (is the driver bound?)"},
        {"two units", [&] { fs::create_directory(infiniband + "/hfi1_3"); },
         [&] { add_function(k_bus, 0); },
         "several RDMA devices of the hfi1 driver in " + infiniband},
    };
    auto expect_refused = [&](const std::string& reason) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash(0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(g_iFlag & (run_failed | run_flashed), run_failed);
        std::string log = log_text();
        std::string error = "[ERROR]     [T] Firmware Upgrade not started for " + reason;
        EXPECT_EQ(support::count_of(log, "[ERROR]"), 1u) << log;
        EXPECT_NE(log.find(error), std::string::npos) << log;
        EXPECT_EQ(log.back(), '\n');
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        c.spoil(g_ninfo[0]);
        expect_refused(c.reason + std::string("\n\n"));
    }
    for (const server_case& c : server_cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        c.spoil();
        expect_refused("interface 0000:81:00.0: " + c.reason);
        c.mend();
    }
}

TEST_F(Flashing, PathLimitsAreHonouredToTheCharacter) {
    // The root's devices directory and "/" and "/resource0" take `fixed`
    // characters; a bus text makes up the rest.
    const size_t fixed = devices_dir().size() + 1 + std::string("/resource0").size();
    struct limit_case {
        const char* name;
        std::string bus;
        std::string third;
        bool too_long;
    };
    const limit_case cases[] = {
        {"resource path of 4095", std::string(4095 - fixed, 'b'), "third0.bin", false},
        {"resource path of 4096", std::string(4096 - fixed, 'b'), "third0.bin", true},
        {"image path of 999", k_bus, long_image_name(990), false},
        {"image path of 1000", k_bus, long_image_name(991), true},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        g_ninfo[0].pbus_info = c.bus;
        g_ninfo[0].pxmlFwImageIOPA3[0] = c.third;
        testing::internal::CaptureStdout();
        const int32_t result = flash(0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(log_text().find("path too long") != std::string::npos, c.too_long);
        if (c.bus == k_bus) {
            // An adapter that can exist: flashed unless its path is too long.
            EXPECT_EQ(result, c.too_long ? 1 : 0);
            ASSERT_EQ(g_calls.size(), c.too_long ? 0u : 3u);
            if (!c.too_long) {
                EXPECT_EQ(g_calls[2].argv[5], "./nic_fw/" + c.third);
            }
        } else {
            // No function of such a name exists: refused all the same.
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(g_calls.empty());
        }
    }
}

TEST_F(Flashing, NothingToDoLeavesTheBitsAlone) {
    struct idle_case {
        const char* name;
        void (*arrange)();
        const char* out;
    };
    const idle_case cases[] = {
        {"not selected", [] { g_ninfo[0].flags = nic_fw_known; }, ""},
        {"no catalogue entry", [] { g_ninfo[0].fw_count = 0; },
         "Quitting......................as nothing found in repository\n"},
        {"list matches no entry", [] { ver_buf = {"9.9.9"}; },
         "You have not entered the right Index for firmware version ....................\n"},
    };
    for (const idle_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        build_fw_version_list(0, ver_buf);
        c.arrange();
        testing::internal::CaptureStdout();
        EXPECT_EQ(do_update_firmware(0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(g_iFlag, 0);
        EXPECT_EQ(log_text(), "");
    }
}

TEST_F(Flashing, ReportRunFlashesEntryZeroAndKeepsTheMacAsGiven) {
    selected_adapters(1, {"1.0.0", "2.0.0"});
    g_nNics = 0;  // the report-driven run keeps its own count
    fw_number.clear();
    read_discovery = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_update_firmware(0), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].argv.back(), "./nic_fw/img0.bin");
    const std::string mac_line = "[INFO]      [T] MAC aa:bb:cc:dd:ee:ff Upgrade SUCCESS\n\n";
    EXPECT_EQ(log_text(), mac_line + mac_line + mac_line);
    EXPECT_EQ(g_ninfo[0].pcurrent_mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(g_iFlag, run_flashed);
}

TEST_F(Flashing, APlanHoldsWhatTheAdaptersRecordNeedsAndItsImagesOpen) {
    selected_adapters(1, {"1.0.0", "1.1.0"});
    nic_info& nic = g_ninfo[0];
    nic.ven_id = 0x8086;
    nic.dev_id = 0x24f0;
    nic.sub_ven_id = 0x8086;
    nic.sub_dev_id = 0xe8a5;
    nic.dev_type = "e8a5";
    nic.uCurROMmaj = 1;
    nic.uCurROMmin = 0;
    nic.uCurROMrel = 7;
    add_function(k_bus, 4);
    build_fw_version_list(0, ver_buf);
    {
        const std::optional<flashing::plan> p = flashing::plan_flashing(0);
        ASSERT_TRUE(p && p->ready()) << log_text();
        EXPECT_EQ(p->address, k_bus);
        EXPECT_EQ(p->ids.vendor, 0x8086u);
        EXPECT_EQ(p->ids.subsystem_device, 0xe8a5u);
        EXPECT_EQ(p->card_type, "e8a5");
        EXPECT_EQ(p->mac, "aabbccddeeff");
        EXPECT_EQ(p->entry, 1);
        EXPECT_EQ(p->entry_name, "entry1");
        EXPECT_EQ(p->from_version, "1.0.7");
        EXPECT_EQ(p->to_version, "1.1.0");
        EXPECT_EQ(p->resource, resource_);
        EXPECT_EQ(p->hfi_unit, 4u);
        EXPECT_EQ(p->hfi_number, "5");
        const char* names[] = {"img1.bin", "second1.bin", "third1.bin"};
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(names[k]);
            EXPECT_EQ(p->images[k].name, names[k]);
            EXPECT_EQ(p->images[k].path, std::string("./nic_fw/") + names[k]);
            // The descriptor names the file that was checked, and its size.
            ASSERT_TRUE(p->images[k].file.is_open());
            EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(p->images[k].file.fd())),
                      fs::canonical(dir_ / "nic_fw" / names[k]));
            EXPECT_EQ(p->images[k].file.size(), fs::file_size(dir_ / "nic_fw" / names[k]));
        }
    }
    EXPECT_TRUE(g_calls.empty()) << "a plan writes nothing";
    EXPECT_EQ(g_iFlag & (run_failed | run_flashed), 0);
}

TEST_F(Flashing, AnImageChangedSinceThePlanRefusesTheAdapterBeforeItsFirstStep) {
    selected_adapters(1, {"1.1.0"});
    build_fw_version_list(0, ver_buf);
    const std::optional<flashing::plan> p = flashing::plan_flashing(0);
    ASSERT_TRUE(p && p->ready()) << log_text();
    // Between the plan and the first step, the third file is appended to.
    std::ofstream(dir_ / "nic_fw/third0.bin", std::ios::app) << "more";
    testing::internal::CaptureStdout();
    EXPECT_EQ(flashing::carry_out(*p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(g_calls.empty()) << "nothing is written";
    EXPECT_EQ(g_iFlag & (run_failed | run_flashed), run_failed);
    const std::string log = log_text();
    EXPECT_NE(log.find("[ERROR]     [T] Image file ./nic_fw/third0.bin of interface 0000:81:00.0 "
                       "changed before step 3: it has "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR]     [T] Firmware Upgrade not started for interface 0000:81:00.0: "
                       "image file ./nic_fw/third0.bin changed before step 3 (has "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Firmware Upgrade failed"), std::string::npos) << log;
}

TEST_F(Flashing, AfterThreeGoodStepsTheVersionIsReadBackAndMustBeTheEntrys) {
    struct read_back_case {
        const char* name;
        std::optional<std::string> answer;  ///< what the probe prints; nullopt: the adapter's
        process::program_end status;        ///< how the probe ends
        const char* error;                  ///< what the error line says was read; null: none
    };
    const process::program_end ok = process::program_end::exited(0);
    const read_back_case cases[] = {
        {"the entry's version", std::nullopt, ok, nullptr},
        {"the same version written otherwise", "Loader File Version: 1.1", ok, nullptr},
        {"another version", "loader file version: 1.0.9\n", ok, "version 1.0.9 read back"},
        {"no version line", "no adapter here\n", ok,
         "no version read back (no version in its output)"},
        {"nothing at all", "", ok, "no version read back (no version in its output)"},
        {"a failing probe", std::nullopt, process::program_end::exited(4),
         "no version read back (exit status 4)"},
        {"a probe ended by a signal", std::nullopt, process::program_end::killed_by(9),
         "no version read back (ended by signal 9)"},
    };
    for (const read_back_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        g_probe_answer = c.answer;
        g_probe_status = c.status;
        testing::internal::CaptureStdout();
        const int32_t result = flash(0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The probe's answer went to the read-back, not to the console.
        EXPECT_EQ(support::count_of(out, "Firmware Flashed:\tSUCCESS"), 3u);
        EXPECT_EQ(out.find("version"), std::string::npos) << out;
        ASSERT_EQ(g_calls.size(), 3u);
        ASSERT_EQ(g_probes.size(), 1u);
        EXPECT_EQ(g_probes[0].program, "./nic_fw/hfi1_eprom");
        EXPECT_EQ(g_probes[0].argv,
                  (std::vector<std::string>{"hfi1_eprom", "-d", resource_, "-V", "-o"}));
        EXPECT_EQ(g_probes[0].announcement, "");
        const std::string log = log_text();
        if (c.error == nullptr) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(g_iFlag & (run_failed | run_flashed), run_flashed);
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
            continue;
        }
        EXPECT_NE(result, 0);
        EXPECT_EQ(g_iFlag & (run_failed | run_flashed), run_failed | run_flashed);
        EXPECT_EQ(support::count_of(log, "[ERROR]"), 1u) << log;
        EXPECT_NE(log.find("[ERROR]     [T] Firmware read-back of interface 0000:81:00.0 after its "
                           "three steps: " +
                           std::string(c.error) + ", 1.1.0 expected\n\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(Flashing, NoReadBackAfterAFailedStep) {
    selected_adapters(1, {"1.1.0"});
    g_step_results = {process::program_end::exited(0), process::program_end::exited(0),
                      process::program_end::exited(2)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash(0), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_TRUE(g_probes.empty());
}

TEST_F(Flashing, TheReadBackWorksAndLeavesStandardOutputAsItWasAlsoWhenItIsClosed) {
    selected_adapters(1, {"1.1.0"});
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    close(STDOUT_FILENO);
    const int32_t result = flash(0);
    const bool still_closed = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(result, 0) << log_text();
    EXPECT_TRUE(still_closed);
    EXPECT_EQ(g_probes.size(), 1u);
}

TEST(FormatMac, KeepsTheDigitPairsAsFarAsTheTextGoes) {
    struct mac_case {
        const char* input;
        const char* compact;
    };
    const mac_case cases[] = {
        {"aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
        {"00:11:22:33:44:55:66", "001122334455"},
        {"", ""},
        {"aa:b", "aab"},
        {"a", "a"},
        {nullptr, ""},
    };
    for (const mac_case& c : cases) {
        SCOPED_TRACE(c.input != nullptr ? c.input : "(absent)");
        EXPECT_EQ(format_mac(c.input), c.compact);
    }
}

}  // namespace
