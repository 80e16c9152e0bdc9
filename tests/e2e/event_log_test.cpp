// The event log rarud_OPA.log through the built binary: appended to across
// runs, opened by every mode first, and a failed open that ends each mode
// before it looks at an adapter. Runs that end before a mode never open it.
// A log that cannot be written is said once and stops nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string k_banner_start = "\n" + std::string(98, '#') + "\nQuorvane\n";

/// A server with one Rarud adapter, so that a mode that went on would probe it.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        simserver::pci_function adapter;
        adapter.address = "0000:81:00.0";
        server_.add_function(adapter);
        server_.write_pci_ids(simserver::server::default_pci_ids());
    }

    /// Makes rarud_OPA.log a directory: opening it for appending fails with
    /// EISDIR (21), also for root, who is not stopped by permissions.
    void block_the_log() { fs::create_directory(server_.package_dir() + "/rarud_OPA.log"); }

    simserver::server server_;
};

// The mode entries, each with an argument list that reaches it.
const std::vector<std::vector<std::string>> k_every_mode = {
    {},                 // interactive upgrade
    {"-s"},             // silent upgrade
    {"-s", "-f"},       // silent forced upgrade
    {"-y"},             // upgrade answering yes
    {"-p"},             // upgrade, -p only checked
    {"-f"},             // upgrade, force without -s
    {"-c"},             // installed firmware display
    {"-d"},             // discovery report
    {"-d", "out.xml"},  // discovery report to a given path
    {"-u", "r.xml"},    // report-driven upgrade
    {"-su", "r.xml"},   // report-driven upgrade, silent
};

/// "FWUPG_ERROR: could not open rarud_OPA.log (21), console_log.cpp,<line>\n" and nothing else.
bool is_open_failure_line(const std::string& text) {
    const std::string prefix = "FWUPG_ERROR: could not open rarud_OPA.log (21), console_log.cpp,";
    if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 2 || text.back() != '\n') {
        return false;
    }
    const std::string line = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    return line.find_first_not_of("0123456789") == std::string::npos && line[0] != '0';
}

std::string describe(const std::vector<std::string>& args) {
    std::string text = "vorex";
    for (const std::string& arg : args) {
        text += " " + arg;
    }
    return text;
}

TEST_F(EventLog, EachRunAppendsAndKeepsTheEarlierLines) {
    const std::string earlier =
        "[INFO]      [Mon Jan  1 00:00:00 2024] earlier run\n"
        "[ERROR]     [Mon Jan  1 00:00:01 2024] 100% kept\n";
    server_.write_package_file("rarud_OPA.log", earlier);

    const simserver::run_result first = server_.run({"-s"});
    ASSERT_EQ(first.log.rfind(earlier, 0), 0u) << first.log;

    const simserver::run_result second = server_.run({"-c"});
    EXPECT_EQ(second.log.rfind(first.log, 0), 0u) << second.log;

    const simserver::run_result third = server_.run({"-d"});
    EXPECT_EQ(third.log.rfind(second.log, 0), 0u) << third.log;
}

TEST_F(EventLog, EveryModeCreatesTheLog) {
    for (const std::vector<std::string>& args : k_every_mode) {
        SCOPED_TRACE(describe(args));
        simserver::server fresh;
        EXPECT_FALSE(fresh.package_file_exists("rarud_OPA.log"));
        fresh.run(args);
        EXPECT_TRUE(fs::is_regular_file(fresh.package_dir() + "/rarud_OPA.log"));
    }
}

TEST_F(EventLog, AFailedOpenEndsEveryModeBeforeItsWork) {
    block_the_log();
    for (const std::vector<std::string>& args : k_every_mode) {
        SCOPED_TRACE(describe(args));
        const simserver::run_result result = server_.run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(is_open_failure_line(result.err)) << result.err;
        // The banner was printed before the mode; nothing of the mode follows it.
        EXPECT_EQ(result.out.rfind(k_banner_start, 0), 0u) << result.out;
        const size_t closing_rule = result.out.find(std::string(98, '#') + "\n\n", 100);
        ASSERT_NE(closing_rule, std::string::npos) << result.out;
        EXPECT_EQ(result.out.size(), closing_rule + 100) << result.out;
        // No adapter was probed and no report was written.
        EXPECT_EQ(result.journal, "opatmmtool\n");
        EXPECT_TRUE(server_.tmp_files().empty());
        EXPECT_FALSE(server_.package_file_exists("nicdiscovery.xml"));
        EXPECT_FALSE(server_.package_file_exists("out.xml"));
        EXPECT_TRUE(fs::is_directory(server_.package_dir() + "/rarud_OPA.log"));
    }
}

TEST_F(EventLog, RunsThatEndBeforeAModeNeverOpenTheLog) {
    struct early_case {
        std::vector<std::string> args;
        int status;
    };
    const early_case cases[] = {
        {{"-h"}, 1},
        {{"-z"}, 1},
        {{"-u"}, 1},
        {{"abc"}, 1},
        {{"-sc"}, 1},
        {{"-s", "-y"}, 1},
        {{"a", "b", "c", "d"}, 1},
        {{"eth0", "-bootenable", "rom"}, 0},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        {
            // In a fresh package directory the log is not created.
            simserver::server fresh;
            const simserver::run_result result = fresh.run(c.args);
            EXPECT_EQ(result.status, c.status);
            EXPECT_FALSE(fresh.package_file_exists("rarud_OPA.log"));
        }
        // With a log that cannot be opened, the run ends as it always does.
        block_the_log();
        const simserver::run_result result = server_.run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err.find("FWUPG_ERROR"), std::string::npos) << result.err;
    }
}

TEST_F(EventLog, ALogOnAFullDiskIsSaidOnceAndTheAdaptersAreFlashedAllTheSame) {
    // Every write to /dev/full fails with ENOSPC, as on a full file system.
    server_.add_function(support::rarud("0000:82:00.0", 0xe8a5));
    server_.write_catalogue(
        support::catalogue({support::catalogue_entry("Rarud OPA HFI", "e8a5", "1.4.0", "a")}));
    support::write_entry_images(server_, {"a"});
    fs::create_symlink("/dev/full", server_.package_dir() + "/rarud_OPA.log");
    const std::string said =
        "FWUPG_ERROR: cannot write the event log rarud_OPA.log: No space left on device; its "
        "lines of this run may be lost, the run goes on\n";

    const simserver::run_result silent = server_.run({"-s"});
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.err, said) << "once, however many lines were lost";
    EXPECT_EQ(support::flashing_calls(silent).size(), 6u) << silent.journal;

    // A failed step keeps its status: the log's fault does not change it.
    // (The adapters run 1.4.0 now: back to 1.2.3, so that -s flashes again.)
    server_.set_running_version("1.2.3");
    server_.set_tool_script("opatmmtool", "case \"$*\" in *update*) exit 5 ;; esac\n");
    const simserver::run_result failed = server_.run({"-s"});
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.err, said);
    EXPECT_EQ(support::flashing_calls(failed).size(), 6u) << failed.journal;
    EXPECT_TRUE(fs::is_symlink(server_.package_dir() + "/rarud_OPA.log"));
}

}  // namespace
