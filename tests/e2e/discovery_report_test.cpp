// The -d mode through the built binary on simulated servers: a golden
// report, the action rule, the leaves of a device, the report path, and the
// runs that must leave the old report as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::catalogue;
using support::expect_golden;
using support::leaf_value;
using support::rarud;
using support::valid_report;

// The arguments are, in order, the adapter's name, its card type, the offered firmware version and
// the stem of its image names.
const auto entry = support::catalogue_entry;

// k_banner below is built from this string during static initialisation, which follows the order
// of definition within one source file. Moving k_rule under k_banner would make the banner read a
// string that is not constructed yet.
const std::string k_rule(98, '#');
const std::string k_banner =
    "\n" + k_rule +
    "\nQuorvane\nRarud Corporation - Rede-Rezu host fabric adapter firmware "
    "update\n" +
    k_rule + "\n\n";

/// The card type the listing tool gives for a subsystem device id: "%04x".
std::string card_type_of(unsigned subsystem_device) {
    // An unsigned of 32 bits needs at most eight hex digits and the terminator, so 16 bytes
    // suffice. The padding matters for small ids: 0xe8 becomes "00e8", as the catalogue entries
    // spell it.
    char text[16];
    std::snprintf(text, sizeof text, "%04x", subsystem_device);
    return text;
}

/// Address of the i-th adapter of a larger server: buses 0x81 upward.
std::string address_of(unsigned i) {
    // The bus is written in hex, so i = 9 gives 0x8a and "0000:8a:00.0". Values up to 126 keep the
    // bus within two digits (0x81 + 126 = 0xff).
    char text[32];
    std::snprintf(text, sizeof text, "0000:%02x:00.0", 0x81 + i);
    return text;
}

/// Position of the device whose device_id is address.
size_t device_at(const std::string& report, const std::string& address) {
    // The closing quote is part of the needle, so a longer value that begins with the same address
    // does not match. The result is npos when the report has no such device; callers that go on to
    // read leaves from this position check it first.
    return report.find("<device_id value=\"" + address + "\"/>");
}

// Tests compare this list with the exact names they expect, so a temporary file left beside the
// report shows up as an extra name. Directories are skipped.
std::vector<std::string> package_files(const simserver::server& server) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server.package_dir())) {
        if (e.is_regular_file()) {
            names.push_back(e.path().filename().string());
        }
    }
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture object for each test, so server_ starts fresh and no report or
// log carries over from one test to another. The two helpers deal with the default report name;
// tests that pass a path build it themselves.
class DiscoveryReportE2E : public ::testing::Test {
  protected:
    std::string report_path() const { return server_.package_dir() + "/nicdiscovery.xml"; }
    std::string report() const { return server_.read_package_file("nicdiscovery.xml"); }

    simserver::server server_;
};

TEST_F(DiscoveryReportE2E, GoldenReportOfASmallServer) {
    support::build_small_server(server_);

    const simserver::run_result result = server_.run({"-d"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, k_banner) << "the mode is quiet";
    EXPECT_EQ(result.err, "");
    expect_golden("discovery_report.xml", report());
    EXPECT_TRUE(valid_report(report_path()));
    // The journal is compared whole, so it fixes the order of the tool calls too: opatmmtool
    // first, then one probe per adapter in address order. An additional probe of an adapter would
    // fail here.
    EXPECT_EQ(result.journal, "opatmmtool\n" + support::probe_call(server_, "0000:81:00.0") + "\n" +
                                  support::probe_call(server_, "0000:82:00.0") + "\n");
    EXPECT_EQ(package_files(server_),
              (std::vector<std::string>{"nicdiscovery.xml", "rarud_OPA.log"}));
}

TEST_F(DiscoveryReportE2E, ActionRuleForEachAdapter) {
    // The versions in offered become catalogue entries for this adapter's card type; action and
    // version are what the report must then say.
    struct action_case {
        const char* address;
        unsigned subsystem_device;
        const char* running;
        std::vector<const char*> offered;
        const char* action;
        const char* version;
    };
    // The first three rows offer the same two versions, and 1.3.0 is reported; it is newer than
    // 1.2.3 (upgrade), equal to 1.3.0 (rewrite) and older than 2.0.0 (downgrade). With nothing
    // offered the action is "Nothing" and the version leaf is empty. The card types differ between
    // rows, so the entries of one row do not apply to the adapter of another.
    const action_case cases[] = {
        {"0000:81:00.0", 0xe8a5, "1.2.3", {"1.2.3", "1.3.0"}, "upgrade", "1.3.0"},
        {"0000:82:00.0", 0xe8a6, "1.3.0", {"1.2.3", "1.3.0"}, "rewrite", "1.3.0"},
        {"0000:83:00.0", 0xe8a7, "2.0.0", {"1.2.3", "1.3.0"}, "downgrade", "1.3.0"},
        {"0000:84:00.0", 0xe8a8, "1.2.3", {}, "Nothing", ""},
        {"0000:85:00.0", 0xe8a9, "1.9.0", {"1.9.0", "1.10.0"}, "upgrade", "1.9.0"},
    };
    std::vector<std::string> entries;
    for (const action_case& c : cases) {
        server_.add_function(rarud(c.address, c.subsystem_device));
        // Each adapter runs its own version, and is asked for it.
        server_.set_running_version(c.address, c.running);
        for (const char* rom : c.offered) {
            entries.push_back(entry("N", card_type_of(c.subsystem_device), rom, "x"));
        }
    }
    server_.write_catalogue(catalogue(entries));

    const simserver::run_result result = server_.run({"-d"});
    // A failed run may leave no report to read, so the test stops here instead of going on to the
    // leaves.
    ASSERT_EQ(result.status, 0);
    const std::string text = report();
    EXPECT_TRUE(valid_report(report_path()));
    for (const action_case& c : cases) {
        SCOPED_TRACE(c.address);
        const size_t device = device_at(text, c.address);
        // leaf_value is given this position as its start, so the address has to be found before
        // the three leaves are compared.
        ASSERT_NE(device, std::string::npos) << text;
        EXPECT_EQ(leaf_value(text, "active_version", device), c.running);
        EXPECT_EQ(leaf_value(text, "version", device), c.version);
        EXPECT_EQ(leaf_value(text, "action", device), c.action);
    }
}

TEST_F(DiscoveryReportE2E, LeavesOfADevice) {
    server_.add_function(rarud("0000:81:00.0", 0x00e8));
    // The name is passed with its XML entities and is expected back in the same form below, so the
    // comparison is on escaped text. The id 0x00e8 checks that leading zeros survive.
    server_.write_catalogue(catalogue({entry("Rarud &amp; &lt;Co&gt;", "00e8", "1.3.0", "a")}));
    ASSERT_EQ(server_.run({"-d"}).status, 0);
    const std::string text = report();
    EXPECT_TRUE(valid_report(report_path()));
    // The same id appears in two spellings: subdevid is upper case ("00E8") and firmware_id lower
    // case ("00e8"). busnumber carries the PCI domain as well as the bus.
    const struct {
        const char* leaf;
        const char* value;
    } leaves[] = {
        {"device_id", "0000:81:00.0"},
        {"venid", "8086"},
        {"devid", "24F0"},
        {"subvenid", "8086"},
        {"subdevid", "00E8"},
        {"macaddress", ""},
        {"product_id", "Rarud &amp; &lt;Co&gt;"},
        {"busnumber", "0000:81"},
        {"devicenumber", "00"},
        {"funcnumber", "0"},
        {"slotnumber", ""},
        {"nictype", "RARUD_OPA"},
        {"firmware_id", "00e8"},
        {"duration", "210"},
        {"message", ""},
        {"shared", "no"},
    };
    const size_t device = text.find("<device>");
    for (const auto& l : leaves) {
        SCOPED_TRACE(l.leaf);
        EXPECT_EQ(leaf_value(text, l.leaf, device), l.value);
    }
}

TEST_F(DiscoveryReportE2E, AnAdapterWithoutCardTypeIsLeftOut) {
    server_.add_function(rarud("0000:81:00.0", 0xe8a5));
    server_.add_function(rarud("0000:82:00.0", 0xe8a6));
    server_.add_function(rarud("0000:83:00.0", 0xe8a7));
    // Without subsystem identifiers the listing tool prints no Subsystem line.
    server_.set_function_file("0000:82:00.0", "subsystem_device", std::nullopt);
    server_.set_function_file("0000:82:00.0", "subsystem_vendor", std::nullopt);
    ASSERT_EQ(server_.run({"-d"}).status, 0);
    const std::string text = report();
    EXPECT_TRUE(valid_report(report_path()));
    const size_t first = device_at(text, "0000:81:00.0");
    const size_t second = device_at(text, "0000:83:00.0");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    // Leaving out the middle adapter must not disturb the order of the two around it.
    EXPECT_LT(first, second);
    EXPECT_EQ(device_at(text, "0000:82:00.0"), std::string::npos);
    size_t devices = 0;
    // The needle ends in ">", so neither "<devices>" nor "<device_id" is counted. Searching again
    // from at + 1 moves past the match just found.
    for (size_t at = text.find("<device>"); at != std::string::npos;
         at = text.find("<device>", at + 1)) {
        ++devices;
    }
    EXPECT_EQ(devices, 2u);
}

TEST_F(DiscoveryReportE2E, ASecondRunReplacesTheReport) {
    server_.add_function(rarud("0000:81:00.0", 0xe8a5));
    server_.write_catalogue(catalogue({entry("N", "e8a5", "1.2.3", "a")}));
    ASSERT_EQ(server_.run({"-d"}).status, 0);
    // The search starts at the first fw_item, which belongs to the only adapter. Running and
    // offered version are both 1.2.3 here, hence a rewrite; the 1.4.0 entry added below turns it
    // into an upgrade.
    EXPECT_EQ(leaf_value(report(), "action", report().find("<fw_item>")), "rewrite");
    server_.write_catalogue(
        catalogue({entry("N", "e8a5", "1.2.3", "a"), entry("N", "e8a5", "1.4.0", "b")}));
    ASSERT_EQ(server_.run({"-d"}).status, 0);
    EXPECT_EQ(leaf_value(report(), "action", report().find("<fw_item>")), "upgrade");
    EXPECT_EQ(leaf_value(report(), "version", report().find("<fw_item>")), "1.4.0");
    EXPECT_TRUE(valid_report(report_path()));
    EXPECT_EQ(package_files(server_),
              (std::vector<std::string>{"nicdiscovery.xml", "rarud_OPA.log"}));
}

TEST_F(DiscoveryReportE2E, TheReportPathFromTheCommandLine) {
    server_.add_function(rarud("0000:81:00.0", 0xe8a5));
    // The directory has to exist beforehand, because the mode does not create it: a report path in
    // a missing directory ends the run with status 2.
    fs::create_directories(fs::path(server_.package_dir()) / "reports");
    const std::string absolute = server_.package_dir() + "/reports/absolute.xml";
    struct path_case {
        std::vector<std::string> args;
        std::string written;
    };
    // Relative paths are resolved against the package directory and an absolute path is taken as
    // given. The last row uses the slash spelling of the option.
    const path_case cases[] = {
        {{"-d", "other.xml"}, server_.package_dir() + "/other.xml"},
        {{"-d", "reports/relative.xml"}, server_.package_dir() + "/reports/relative.xml"},
        {{"-d", absolute}, absolute},
        {{"/d", "slash.xml"}, server_.package_dir() + "/slash.xml"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(server_.run(c.args).status, 0);
        EXPECT_TRUE(fs::exists(c.written));
        EXPECT_TRUE(valid_report(c.written));
    }
    // Checked after all four runs: a path on the command line replaces the default name and does
    // not add a second report.
    EXPECT_FALSE(server_.package_file_exists("nicdiscovery.xml"));
}

TEST_F(DiscoveryReportE2E, AFailedInventoryWritesNoReport) {
    const std::string old_report = "the report of an earlier run\n";
    // An adapter of another vendor: it differs from the Rarud adapters, whose vendor id is 8086.
    simserver::pci_function other;
    other.address = "0000:03:00.0";
    other.vendor = 0x15b3;
    struct failure_case {
        const char* label;
        std::vector<simserver::pci_function> functions;
        bool version_probe_fails;
    };
    const failure_case cases[] = {
        {"no function of the class", {}, false},
        {"no Rarud function", {other}, false},
        {"no Rarud adapter with version and card type", {rarud("0000:81:00.0", 0xe8a5)}, true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.label);
        // A server of its own per case, so that functions, tool scripts and reports of one case do
        // not reach the next.
        simserver::server server;
        for (const simserver::pci_function& f : c.functions) {
            server.add_function(f);
        }
        if (c.version_probe_fails) {
            server.set_tool_script("hfi1_eprom", "exit 1");
        }
        // The first run has no report to start from and must not create one; the second, after the
        // old report is put in place, must leave its bytes alone.
        EXPECT_EQ(server.run({"-d", "fresh.xml"}).status, 2);
        EXPECT_FALSE(server.package_file_exists("fresh.xml"));
        server.write_package_file("nicdiscovery.xml", old_report);
        EXPECT_EQ(server.run({"-d"}).status, 2);
        EXPECT_EQ(server.read_package_file("nicdiscovery.xml"), old_report);
    }
}

TEST_F(DiscoveryReportE2E, AnUnwritableTargetKeepsTheOldReport) {
    server_.add_function(rarud("0000:81:00.0", 0xe8a5));
    server_.write_catalogue(catalogue({entry("N", "e8a5", "1.3.0", "a")}));

    // A directory stands where the report should go.
    fs::create_directories(fs::path(server_.package_dir()) / "taken.xml" / "kept");
    // A file cannot be renamed over a directory, which gives the "Is a directory" text below. The
    // directory "kept" inside it shows that the target was not cleared away to make room.
    simserver::run_result result = server_.run({"-d", "taken.xml"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(fs::is_directory(fs::path(server_.package_dir()) / "taken.xml" / "kept"));
    EXPECT_NE(result.log.find("[ERROR]     ["), std::string::npos);
    EXPECT_NE(result.log.find("] Failed to save the discovery report taken.xml: cannot rename the "
                              "temporary file over it: Is a directory\n"),
              std::string::npos)
        << result.log;

    // A directory that does not exist.
    result = server_.run({"-d", "missing/report.xml"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.log.find("] Failed to save the discovery report missing/report.xml: cannot "
                              "create a temporary file beside it: No such file or directory\n"),
              std::string::npos)
        << result.log;
    // package_files skips directories, so taken.xml is not listed. The log being the only file
    // means that neither failed run left a temporary file.
    EXPECT_EQ(package_files(server_), (std::vector<std::string>{"rarud_OPA.log"}));
}

TEST_F(DiscoveryReportE2E, AFullDiskKeepsTheOldReportWhole) {
    // Ten adapters make a report of about ten kilobytes; the file size limit
    // of two kilobytes stops its writing half-way, as a full disk would.
    for (unsigned i = 0; i < 10; ++i) {
        server_.add_function(rarud(address_of(i), 0xe8a5));
    }
    server_.write_catalogue(catalogue({entry("N", "e8a5", "1.3.0", "a")}));
    // The old report is 3001 bytes, longer than the limit set below. It is written by the test
    // process, which the limit does not bind.
    const std::string old_report = std::string(3000, 'o') + "\n";
    server_.write_package_file("nicdiscovery.xml", old_report);

    // The wrapper lies outside the package directory, so it does not appear in the file list
    // compared at the end.
    const fs::path wrapper = fs::path(server_.root()).parent_path() / "vorex-with-file-limit";
    // ulimit -f counts blocks of 512 bytes, so 4 gives 2048. An ignored SIGXFSZ stays ignored
    // across exec, so the write that goes too far fails with EFBIG instead of killing the process.
    // The limit also binds the event log, which has to stay short enough to hold the error line.
    // The unnamed stream is closed at the end of the statement, before the script is run.
    std::ofstream(wrapper) << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 4\nexec '" VOREX_BINARY
                              "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    server_.set_binary_for_testing(wrapper.string());

    const simserver::run_result result = server_.run({"-d"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(report(), old_report);
    EXPECT_NE(
        result.log.find("] Failed to save the discovery report nicdiscovery.xml: cannot write "
                        "the temporary file: File too large\n"),
        std::string::npos)
        << result.log;
    EXPECT_EQ(package_files(server_),
              (std::vector<std::string>{"nicdiscovery.xml", "rarud_OPA.log"}));
}

TEST_F(DiscoveryReportE2E, AnEventLogThatCannotBeOpenedEndsWithStatusOne) {
    server_.add_function(rarud("0000:81:00.0", 0xe8a5));
    // Opening a directory for appending fails with EISDIR, the 21 in the message below, also when
    // the tests run as root.
    fs::create_directories(fs::path(server_.package_dir()) / "rarud_OPA.log");
    const simserver::run_result result = server_.run({"-d"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("FWUPG_ERROR: could not open rarud_OPA.log (21), ", 0), 0u);
    EXPECT_FALSE(server_.package_file_exists("nicdiscovery.xml"));
}

}  // namespace
