// The flashing sequence with a recording program runner: the entry it
// chooses, the three programs and their argument lists, the outcome bits,
// the refusals, and the compact MAC text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "rarud_OPA.h"
#include "shutdown_inhibitor.h"
#include "support/test_support.h"
#include "system_paths.h"

namespace {

namespace fs = std::filesystem;

struct recorded_call {
    std::string announcement;
    std::string program;
    std::vector<std::string> argv;
};

std::vector<recorded_call> g_calls;  ///< what the runner was asked to start
std::vector<int> g_step_results;     ///< result of call n; 0 beyond the list

int recording_runner(const std::string& announcement, const std::string& program,
                     const std::vector<std::string>& argv) {
    g_calls.push_back({announcement, program, argv});
    size_t n = g_calls.size() - 1;
    return n < g_step_results.size() ? g_step_results[n] : 0;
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

constexpr char k_root[] = "/sim";
constexpr char k_bus[] = "0000:81:00.0";
const std::string k_resource = std::string(k_root) + "/sys/bus/pci/devices/0000:81:00.0/resource0";

void reset_run_state() {
    g_iFlag = 0;
    g_ninfo.clear();
    g_nNics = 0;
    fw_number.clear();
    ver_buf.clear();
    read_discovery = 0;
    g_calls.clear();
    g_step_results.clear();
}

class Flashing : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = support::per_test_dir("unit-flashing");
        fs::create_directories(dir_);
        log_.emplace(dir_ / "rarud_OPA.log");
        ASSERT_NE(pevent_fout, nullptr);
        saved_root_ = system_paths::root();
        system_paths::set_root_for_testing(k_root);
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

    /// The event log so far, every time stamp replaced by "T".
    std::string log_text() const { return support::without_time_stamps(log_->text()); }

    fs::path dir_;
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
            nic.pxmlName[i] = "entry" + std::to_string(i);
            nic.pxmlFwImage[i] = "img" + std::to_string(i) + ".bin";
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
    EXPECT_EQ(g_calls[0].argv, (std::vector<std::string>{"hfi1_eprom", "-d", k_resource, "-w", "-o",
                                                         "./nic_fw/img0.bin"}));
    EXPECT_EQ(g_calls[0].announcement, "Command Executed: ./nic_fw/hfi1_eprom -d " + k_resource +
                                           " -w -o ./nic_fw/img0.bin\n");
    EXPECT_EQ(g_calls[1].program, "./nic_fw/hfi1_eprom");
    EXPECT_EQ(g_calls[1].argv, (std::vector<std::string>{"hfi1_eprom", "-d", k_resource, "-w", "-b",
                                                         "./nic_fw/second0.bin"}));
    EXPECT_EQ(g_calls[1].announcement, "Command Executed: ./nic_fw/hfi1_eprom -d " + k_resource +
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

TEST_F(Flashing, HfiNumberIsTheOneBasedIndexAndTheNoticeIsLoggedOnce) {
    selected_adapters(12, {"1.1.0"});
    g_ninfo[0].pcurrent_mac.reset();
    testing::internal::CaptureStdout();
    flash(0);
    flash(11);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[2].argv[3], "1");
    EXPECT_EQ(g_calls[5].argv[3], "12");
    const std::string log = log_text();
    EXPECT_EQ(log.find("several minutes"), log.rfind("several minutes"));
    EXPECT_NE(log.find("\nSelecting entry0 MAC:              \n"), std::string::npos);
    EXPECT_NE(log.find("MAC              Upgrade SUCCESS\n"), std::string::npos);
    EXPECT_EQ(g_ninfo[0].pcurrent_mac, "");
}

TEST_F(Flashing, FirstFailingStepEndsTheSequence) {
    struct failure_case {
        std::vector<int> results;
        size_t calls;
        int32_t result;
        int32_t bits;
        size_t successes;
    };
    const failure_case cases[] = {
        {{3}, 1, 3, run_failed, 0},
        {{0, 1}, 2, 1, run_failed | run_flashed, 1},
        {{0, 0, 137}, 3, 137, run_failed | run_flashed, 2},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.calls);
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
        const std::string error = "[ERROR]     [T] Firmware Upgrade failed\n \n\n";
        ASSERT_GE(log.size(), error.size());
        EXPECT_EQ(log.substr(log.size() - error.size()), error);
        EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]"));
    }
}

TEST_F(Flashing, RefusesAnAdapterItCannotNameCompletelyBeforeItsFirstStep) {
    struct refusal_case {
        const char* name;
        void (*spoil)(nic_info&);
        const char* reason;
    };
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
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        c.spoil(g_ninfo[0]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash(0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(g_iFlag & (run_failed | run_flashed), run_failed);
        std::string log = log_text();
        std::string error =
            std::string("[ERROR]     [T] Firmware Upgrade not started for ") + c.reason + "\n\n";
        ASSERT_GE(log.size(), error.size());
        EXPECT_EQ(log.substr(log.size() - error.size()), error);
    }
}

TEST_F(Flashing, PathLimitsAreHonouredToTheCharacter) {
    // "/sim/sys/bus/pci/devices/" and "/resource0" take 35 characters.
    struct limit_case {
        const char* name;
        std::string bus;
        std::string third;
        bool flashed;
    };
    const limit_case cases[] = {
        {"resource path of 4095", std::string(4060, 'b'), "third0.bin", true},
        {"resource path of 4096", std::string(4061, 'b'), "third0.bin", false},
        {"image path of 999", k_bus, long_image_name(990), true},
        {"image path of 1000", k_bus, long_image_name(991), false},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        restart_log();
        selected_adapters(1, {"1.1.0"});
        g_ninfo[0].pbus_info = c.bus;
        g_ninfo[0].pxmlFwImageIOPA3[0] = c.third;
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash(0), c.flashed ? 0 : 1);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(g_calls.size(), c.flashed ? 3u : 0u);
        if (c.flashed) {
            EXPECT_EQ(g_calls[0].argv[2].size(), 35 + c.bus.size());
            EXPECT_EQ(g_calls[2].argv[5], "./nic_fw/" + c.third);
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
