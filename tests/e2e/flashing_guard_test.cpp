// What keeps an adapter from being half-written or mis-written, through the
// real binary on simulated servers: images checked before the first step,
// the three files of one catalogue entry, terminating signals held until the
// sequence is over, and a console that goes away. The fake tools' journal
// and their record of finished steps witness what was written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

using support::count_of;
using support::flashing_calls;
using support::touch;

namespace fs = std::filesystem;

constexpr char k_first[] = "0000:81:00.0";   ///< card type e8a5, images a_*
constexpr char k_second[] = "0000:82:00.0";  ///< card type e8a6, images b_*

/// The version probes to the kit, then: a first step (-o) that marks
/// <base>/started and waits for <base>/release when wait_in_step_1, and
/// every flashing step recorded in <base>/finished as it ends (then the
/// kit's write).
void set_recording_tools(simserver::server& server, bool wait_in_step_1) {
    const std::string base = support::sh_quote(server.base_dir());
    std::string eprom = support::k_sh_probes_by_the_kit;
    if (wait_in_step_1) {
        eprom += "if [ \"$4\" = -o ]; then\n" +
                 support::sh_mark_and_wait(base + "/started", base + "/release") + "fi\n";
    }
    eprom += "printf 'hfi1_eprom %s %s\\n' \"$4\" \"$5\" >> " + base + "/finished\n";
    server.set_tool_script("hfi1_eprom", eprom);
    server.set_tool_script("opatmmtool",
                           "[ $# -eq 0 ] && exit 0\n"
                           "echo \"opatmmtool updates HFI $3\"\n"
                           "printf 'opatmmtool %s %s\\n' \"$3\" \"$5\" >> " +
                               base + "/finished\nexit 0\n");
}

/// The record of finished steps of a complete flash of adapter a (image
/// prefix) at HFI number hfi.
std::vector<std::string> finished_flash(const std::string& image, int hfi) {
    return {"hfi1_eprom -o ./nic_fw/" + image + "_1.bin",
            "hfi1_eprom -b ./nic_fw/" + image + "_2.bin",
            "opatmmtool " + std::to_string(hfi) + " ./nic_fw/" + image + "_3.bin"};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FlashingGuard, AnImageThatCannotBeWrittenStopsItsAdapterBeforeTheFirstStep) {
    struct image_case {
        const char* name;
        void (*spoil)(simserver::server&, const std::string& path);
        const char* problem;
    };
    const image_case cases[] = {
        {"missing", [](simserver::server&, const std::string& path) { fs::remove(path); },
         "is absent"},
        {"empty", [](simserver::server&, const std::string& path) { fs::resize_file(path, 0); },
         "is empty"},
        {"a directory",
         [](simserver::server&, const std::string& path) {
             fs::remove(path);
             fs::create_directory(path);
         },
         "is not a regular file"},
        {"a dangling symbolic link",
         [](simserver::server&, const std::string& path) {
             fs::remove(path);
             fs::create_symlink("gone.bin", path);
         },
         "is unreadable (No such file or directory)"},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        support::build_two_adapters(server);
        set_recording_tools(server, false);
        // The second file of the first adapter: step 1 would have run before.
        c.spoil(server, server.package_dir() + "/nic_fw/a_2.bin");
        const simserver::run_result result = server.run({"-s"});
        EXPECT_EQ(result.status, 2) << result.err << result.log;
        // None of the first adapter's steps, all of the second's.
        EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
                  finished_flash("b", 2));
        EXPECT_EQ(flashing_calls(result).size(), 3u) << result.journal;
        EXPECT_EQ(count_of(result.log, "[ERROR]    "), 1u) << result.log;
        EXPECT_NE(result.log.find("] Firmware Upgrade not started for interface 0000:81:00.0: "
                                  "image file ./nic_fw/a_2.bin " +
                                  std::string(c.problem) + "\n"),
                  std::string::npos)
            << result.log;
        EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), 3u);
    }
}

TEST(FlashingGuard, ASymbolicLinkToAnImageIsFlashed) {
    simserver::server server;
    support::build_two_adapters(server);
    set_recording_tools(server, false);
    const std::string path = server.package_dir() + "/nic_fw/a_3.bin";
    fs::rename(path, server.package_dir() + "/nic_fw/real_3.bin");
    fs::create_symlink("real_3.bin", path);
    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
              concat(finished_flash("a", 1), finished_flash("b", 2)));
}

TEST(FlashingGuard, TwoEntriesForOneCardTypeFlashTheChosenEntrysThreeFiles) {
    // The newer entry is listed first: it is chosen, and the older one,
    // listed last, must not lend it its second and third files.
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud(k_first, 0xe8a5));
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("HFI new", "e8a5", "1.4.0", "new"),
                            support::catalogue_entry("HFI old", "e8a5", "1.3.0", "old")}));
    support::write_entry_images(server, {"new", "old"});
    set_recording_tools(server, false);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-s"}, std::vector<std::string>{"-y"}}) {
        SCOPED_TRACE(args[0]);
        fs::remove(server.base_dir() + "/finished");
        const simserver::run_result result = server.run(args);
        EXPECT_EQ(result.status, 0) << result.log;
        EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
                  finished_flash("new", 1));
    }
}

struct signal_case {
    const char* name;
    int sig;
    bool to_group;  ///< to the process group (a terminal's Ctrl-C, a hang-up)
    const char* sig_name;
};

void PrintTo(const signal_case& c, std::ostream* out) {
    *out << c.name;
}

class HeldSignal : public ::testing::TestWithParam<signal_case> {};

/// While it lives, the runs this test starts may leave core files as large
/// as the hard limit allows (the soft one is often 0, which would hide a
/// core file of vorex); the limit before is put back at the end.
class core_files_allowed {
  public:
    core_files_allowed() {
        if (getrlimit(RLIMIT_CORE, &saved_) == 0) {
            const rlimit allowed = {saved_.rlim_max, saved_.rlim_max};
            changed_ = setrlimit(RLIMIT_CORE, &allowed) == 0;
        }
    }
    ~core_files_allowed() {
        if (changed_) {
            setrlimit(RLIMIT_CORE, &saved_);
        }
    }
    core_files_allowed(const core_files_allowed&) = delete;
    core_files_allowed& operator=(const core_files_allowed&) = delete;

  private:
    rlimit saved_{};
    bool changed_ = false;
};

/// The files named core or core.<pid> in dir.
std::vector<std::string> core_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "core" || name.rfind("core.", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

TEST_P(HeldSignal, LetsTheAdaptersStepsEndThenStopsTheRunBySignal) {
    const signal_case& c = GetParam();
    simserver::server server;
    support::build_two_adapters(server);
    set_recording_tools(server, true);
    const core_files_allowed allowed;
    simserver::background_run run = server.start({"-s"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/started", 60))
        << "step 1 never started";
    if (c.to_group) {
        run.signal_group(c.sig);
    } else {
        run.signal(c.sig);
    }
    // The signal is pending or handled now; the step goes on to its end.
    touch(server.base_dir() + "/release");
    const simserver::run_result result = run.wait(120);

    EXPECT_EQ(result.status, 128 + c.sig) << result.err << result.log;
    // All three steps of the first adapter ran to their end, none of the
    // second adapter's was started.
    EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
              finished_flash("a", 1));
    EXPECT_EQ(flashing_calls(result).size(), 3u) << result.journal;
    EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), 3u) << result.log;
    EXPECT_EQ(count_of(result.err, "vorex: "), 1u) << result.err;
    EXPECT_NE(result.err.find(std::string("vorex: ") + c.sig_name +
                              " received: the run will stop once the flashing steps of "
                              "interface 0000:81:00.0 are done\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.log.find(std::string("[WARNING]   [")), std::string::npos);
    EXPECT_NE(result.log.find(std::string("] ") + c.sig_name +
                              " received: the run stopped after the flashing sequence of "
                              "interface 0000:81:00.0; no further adapter is flashed\n"),
              std::string::npos)
        << result.log;
    // No core file of a healthy process is left behind.
    EXPECT_EQ(core_files(server.package_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    DuringStep1, HeldSignal,
    ::testing::Values(signal_case{"CtrlCToTheProcessGroup", SIGINT, true, "SIGINT"},
                      signal_case{"TerminationRequestToVorex", SIGTERM, false, "SIGTERM"},
                      signal_case{"HangUpOfTheSession", SIGHUP, true, "SIGHUP"},
                      signal_case{"QuitFromTheTerminal", SIGQUIT, true, "SIGQUIT"}),
    [](const ::testing::TestParamInfo<signal_case>& info) { return info.param.name; });

TEST(FlashingGuard, AHeldSignalEndsAReportDrivenRunAfterTheDevicesSteps) {
    simserver::server server;
    support::build_two_adapters(server);
    set_recording_tools(server, false);
    ASSERT_EQ(server.run({"-d"}).status, 0);
    set_recording_tools(server, true);
    simserver::background_run run = server.start({"-u", "nicdiscovery.xml"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/started", 60));
    run.signal(SIGTERM);
    touch(server.base_dir() + "/release");
    const simserver::run_result result = run.wait(120);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err << result.log;
    EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
              finished_flash("a", 1));
    EXPECT_NE(result.log.find("] SIGTERM received: the run stopped after the flashing sequence "
                              "of interface 0000:81:00.0; no further adapter is flashed\n"),
              std::string::npos)
        << result.log;
}

TEST(FlashingGuard, OutsideASequenceASignalKeepsItsDefaultEffect) {
    // The version probe waits: nothing is being written, so SIGTERM ends vorex
    // at once.
    simserver::server server;
    support::build_two_adapters(server);
    const std::string base = support::sh_quote(server.base_dir());
    server.set_tool_script(
        "hfi1_eprom", "if [ -n \"$simserver_probe\" ]; then\n" +
                          support::sh_mark_and_wait(base + "/started", base + "/release") + "fi\n");
    simserver::background_run run = server.start({"-s"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/started", 60));
    run.signal(SIGTERM);
    const simserver::run_result result = run.wait(120);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_TRUE(flashing_calls(result).empty()) << result.journal;
    EXPECT_EQ(result.log.find("[WARNING]"), std::string::npos) << result.log;
    EXPECT_EQ(result.err.find("vorex: "), std::string::npos) << result.err;
}

TEST(FlashingGuard, WithoutLogindOneWarningAndTheFlashingGoesOn) {
    // The kit gives every run a system bus address where nothing listens.
    simserver::server server;
    support::build_two_adapters(server);
    set_recording_tools(server, false);
    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
              concat(finished_flash("a", 1), finished_flash("b", 2)));
    EXPECT_EQ(count_of(result.log, "[WARNING]"), 1u) << result.log;
    EXPECT_EQ(count_of(result.log, "] No shutdown inhibitor lock (no system bus at " +
                                       server.no_system_bus() +
                                       ": No such file or directory); flashing goes on without "
                                       "one\n"),
              1u)
        << result.log;
}

TEST(FlashingGuard, AConsoleWhoseReaderWentAwayCutsNothingShort) {
    struct console_case {
        const char* name;
        simserver::run_input input;
    };
    const console_case cases[] = {
        {"standard output", {.stdout_reader_gone = true}},
        {"standard output and error", {.stdout_reader_gone = true, .stderr_reader_gone = true}},
    };
    simserver::run_result with_console;
    {
        simserver::server server;
        support::build_two_adapters(server);
        set_recording_tools(server, false);
        with_console = server.run({"-s"});
        ASSERT_EQ(with_console.status, 0) << with_console.log;
    }
    for (const console_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        support::build_two_adapters(server);
        set_recording_tools(server, false);
        const simserver::run_result result = server.run({"-s"}, c.input);
        EXPECT_EQ(result.status, with_console.status) << result.log;
        EXPECT_EQ(lines_of(simserver::read_file(server.base_dir() + "/finished")),
                  concat(finished_flash("a", 1), finished_flash("b", 2)));
        EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), 6u) << result.log;
        EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
    }
}

}  // namespace
