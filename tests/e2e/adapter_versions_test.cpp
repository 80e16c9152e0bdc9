// Each adapter's own version, and the read-back after a write, through the
// real binary on simulated servers whose adapters run versions of their own:
// the probe names the adapter, every mode shows and decides by that
// adapter's version, and a write that does not read back as the entry's
// version counts as failed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

using support::count_of;
using support::flashing_calls;
using support::probe_call;

constexpr char k_first[] = "0000:81:00.0";   ///< card type e8a5, images a_*
constexpr char k_second[] = "0000:82:00.0";  ///< card type e8a5 as well here

/// Two adapters of one card type, offered 1.3.0 (images a_*); the first
/// runs 1.3.0 (flashed by hand), the second 1.2.3 (a spare from the shelf).
void build_server(simserver::server& server) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud(k_first, 0xe8a5));
    server.add_function(support::rarud(k_second, 0xe8a5));
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("HFI A", "e8a5", "1.3.0", "a")}));
    support::write_entry_images(server, {"a"});
    server.set_running_version(k_first, "1.3.0");
    server.set_running_version(k_second, "1.2.3");
}

/// The three steps of a flash of the adapter at address with images a_*.
std::vector<std::string> steps_of(const simserver::server& server, const std::string& address,
                                  int hfi) {
    const std::string resource = server.root() + "/sys/bus/pci/devices/" + address + "/resource0";
    return {"hfi1_eprom [-d] [" + resource + "] [-w] [-o] [./nic_fw/a_1.bin]",
            "hfi1_eprom [-d] [" + resource + "] [-w] [-b] [./nic_fw/a_2.bin]",
            "opatmmtool [-v] [-h] [" + std::to_string(hfi) + "] [-f] [./nic_fw/a_3.bin] [update]"};
}

TEST(AdapterVersions, EachModeShowsAndDecidesByTheAdaptersOwnVersion) {
    simserver::server server;
    build_server(server);

    const simserver::run_result shown = server.run({"-c"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.journal, "opatmmtool\n" + probe_call(server, k_first) + "\n" +
                                 probe_call(server, k_second) + "\n");
    EXPECT_NE(shown.out.find("Rarud OPA Card info for 0000:81:00.0 = FW_VERSION 1.3.0,"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("Rarud OPA Card info for 0000:82:00.0 = FW_VERSION 1.2.3,"),
              std::string::npos)
        << shown.out;

    ASSERT_EQ(server.run({"-d"}).status, 0);
    const std::string report = server.read_package_file("nicdiscovery.xml");
    const size_t first = report.find("<device_id value=\"0000:81:00.0\"/>");
    const size_t second = report.find("<device_id value=\"0000:82:00.0\"/>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(support::leaf_value(report, "active_version", first), "1.3.0");
    EXPECT_EQ(support::leaf_value(report, "action", first), "rewrite");
    EXPECT_EQ(support::leaf_value(report, "active_version", second), "1.2.3");
    EXPECT_EQ(support::leaf_value(report, "action", second), "upgrade");

    const simserver::run_result silent = server.run({"-s"});
    EXPECT_EQ(silent.status, 0) << silent.log;
    EXPECT_EQ(flashing_calls(silent), steps_of(server, k_second, 2));
    // The inventory's probes, then the read-back of the adapter written.
    EXPECT_EQ(server.journal_lines("hfi1_eprom").back(), probe_call(server, k_second));
    EXPECT_EQ(count_of(silent.log, "Installed firmware is the latest firmware"), 1u) << silent.log;
    EXPECT_EQ(silent.log.find("[ERROR]"), std::string::npos) << silent.log;

    // Both run 1.3.0 now.
    const simserver::run_result again = server.run({"-s"});
    EXPECT_EQ(again.status, 1) << again.log;
    EXPECT_TRUE(flashing_calls(again).empty());
}

/// A mode that flashes the second adapter, and how it is run.
struct mode {
    const char* name;
    std::vector<std::string> args;
    bool report;  ///< -u on the report -d writes just before
};

const mode k_flashing_modes[] = {
    {"-s", {"-s"}, false},
    {"-y", {"-y"}, false},
    {"-u", {"-u", "nicdiscovery.xml"}, true},
};

simserver::run_result run_mode(simserver::server& server, const mode& m) {
    if (m.report) {
        EXPECT_EQ(server.run({"-d"}).status, 0);
    }
    return server.run(m.args);
}

/// The inventory's probes answer as the kit makes them; once an image is
/// written, a probe ends with status and prints nothing.
void probes_after_a_write_exit_with(simserver::server& s, int status) {
    const std::string written = support::sh_quote(s.base_dir() + "/written");
    s.set_tool_script("hfi1_eprom",
                      "if [ -n \"$simserver_probe\" ]; then\n"
                      "    [ -e " +
                          written + " ] && exit " + std::to_string(status) +
                          "\n"
                          "    return\n"
                          "fi\n"
                          ": > " +
                          written + "\n");
}

TEST(ReadBack, AWriteCountsOnlyWhenTheAdapterThenGivesTheEntrysVersion) {
    struct read_back_case {
        const char* name;
        void (*arrange)(simserver::server&);
        const char* read;  ///< what the error line says was read back; null: no error
    };
    const read_back_case cases[] = {
        {"the image holds the entry's version", [](simserver::server&) {}, nullptr},
        {"a mis-built image holds another version",
         [](simserver::server& s) { s.set_image_version("a_1.bin", "1.2.9"); },
         "version 1.2.9 read back"},
        {"the probe fails after the write",
         [](simserver::server& s) { probes_after_a_write_exit_with(s, 3); },
         "no version read back (exit status 3)"},
        {"the probe answers without a version after the write",
         [](simserver::server& s) { probes_after_a_write_exit_with(s, 0); },
         "no version read back (no version in its output)"},
    };
    for (const read_back_case& c : cases) {
        for (const mode& m : k_flashing_modes) {
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            simserver::server server;
            build_server(server);
            c.arrange(server);
            const simserver::run_result result = run_mode(server, m);
            const std::vector<std::string> calls = flashing_calls(result);
            ASSERT_GE(calls.size(), 3u) << result.journal;
            EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                      steps_of(server, k_second, 2));
            EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), calls.size()) << result.log;
            const std::string error =
                "] Firmware read-back of interface 0000:82:00.0 after its "
                "three steps: " +
                std::string(c.read != nullptr ? c.read : "") + ", 1.3.0 expected\n";
            if (c.read == nullptr) {
                EXPECT_EQ(result.status, 0) << result.log;
                EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
                continue;
            }
            EXPECT_EQ(count_of(result.log, error), 1u) << result.log;
            // -s flashes the outdated adapter only; -y and -u (rewrite) both.
            EXPECT_EQ(count_of(result.log, "Firmware read-back of"), calls.size() / 3)
                << result.log;
            // Counted as failed as a failed step is (-u: every device of
            // the report failed; -s, -y: a failure).
            EXPECT_EQ(result.status, 2) << result.log;
        }
    }
}

TEST(ReadBack, RunsWithTheSignalsHeldAndIsNotCutShortByThem) {
    // A Ctrl-C to the process group while the read-back probe runs: the
    // probe ends normally, its answer counts, then the run ends by SIGINT.
    simserver::server server;
    build_server(server);
    const std::string base = support::sh_quote(server.base_dir());
    server.set_tool_script("hfi1_eprom",
                           "if [ -n \"$simserver_probe\" ] && [ -e " + base + "/written ]; then\n" +
                               support::sh_mark_and_wait(base + "/started", base + "/release") +
                               "fi\n"
                               "[ -z \"$simserver_probe\" ] && : > " +
                               base + "/written\n");
    simserver::background_run run = server.start({"-s"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/started", 60));
    run.signal_group(SIGINT);
    support::touch(server.base_dir() + "/release");
    const simserver::run_result result = run.wait(120);
    EXPECT_EQ(result.status, 128 + SIGINT) << result.err << result.log;
    EXPECT_EQ(flashing_calls(result), steps_of(server, k_second, 2));
    EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("] SIGINT received: the run stopped after the flashing sequence of "
                              "interface 0000:82:00.0; no further adapter is flashed\n"),
              std::string::npos)
        << result.log;
}

}  // namespace
