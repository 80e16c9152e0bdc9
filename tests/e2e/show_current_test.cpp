// The -c mode through the built binary on simulated servers: a golden
// transcript, the order and count of the rows, and status 0 whatever the
// inventory found.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::catalogue;
using support::expect_golden;
using support::rarud;

const auto entry = support::catalogue_entry;

std::string spaces(size_t n) {
    return std::string(n, ' ');
}

/// The error file's path is random: it becomes <error file>.
std::string mask_error_file(std::string out, const simserver::server& server) {
    const std::vector<std::string> files = server.tmp_files();
    EXPECT_EQ(files.size(), 1u) << "the inventory leaves one error file";
    for (const std::string& file : files) {
        // Each search starts again at the front, as the path may be printed more than once; the
        // loop ends because the replacement text does not contain the path.
        for (size_t at = out.find(file); at != std::string::npos; at = out.find(file)) {
            out.replace(at, file.size(), "<error file>");
        }
    }
    return out;
}

TEST(ShowCurrentE2E, GoldenTranscriptOfTwoRarudAdaptersAndAnotherFunction) {
    simserver::server server;
    // Adapter 0000:81:00.0 is offered three versions whose sort keys begin
    // 130, 123 and 110; 0000:82:00.0 has no catalogue entry.
    support::build_small_server(server);

    const simserver::run_result result = server.run({"-c"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_golden("show_current.txt", mask_error_file(result.out, server));
    // Two version probes, one per adapter, nothing flashed.
    EXPECT_EQ(result.journal, "opatmmtool\n" + support::probe_call(server, "0000:81:00.0") + "\n" +
                                  support::probe_call(server, "0000:82:00.0") + "\n");
    // The adapter without a catalogue entry is reported in the log, while the status stays 0 and
    // standard error stays empty.
    EXPECT_NE(result.log.find("For 0000:82:00.0 no matching firmware file in XML\n"),
              std::string::npos);
}

TEST(ShowCurrentE2E, RowsOfOneAdapter) {
    // 1.2.3 is what the simulated version probe answers by default, so it stands in every case,
    // whatever the catalogue offers.
    const std::string heading = spaces(6) + "ROM" + spaces(7) + "1.2.3";
    struct rows_case {
        const char* label;
        std::vector<std::string> entries;
        std::string rows;
    };
    const std::string interface = "0000:81:00.0";
    // Rows follow the sort key, not the catalogue order: 1.3.0, 1.2.3 and 1.10.0 go in and come
    // out as 1.10.0, 1.2.3, 1.3.0, since their keys begin 110, 123 and 130. Only the first row
    // carries the heading. Blanks and tabs are matched exactly; without an entry there is one
    // space fewer before the second ROM.
    const rows_case cases[] = {
        {"sort-key order",
         {entry("N", "e8a5", "1.3.0", "a"), entry("N", "e8a5", "1.2.3", "b"),
          entry("N", "e8a5", "1.10.0", "c")},
         heading + spaces(7) + "ROM\t  1.10.0\t  " + interface + "\n" + spaces(20) +
             "\t\t\t  1.2.3\t  " + interface + "\n" + spaces(20) + "\t\t\t  1.3.0\t  " + interface +
             "\n\n"},
        {"one image",
         {entry("N", "e8a5", "2.0.0", "a")},
         heading + spaces(7) + "ROM\t  2.0.0\t  " + interface + "\n\n"},
        {"no catalogue entry", {}, heading + spaces(6) + "ROM\t\tNothing\t\t" + interface + "\n\n"},
    };
    for (const rows_case& c : cases) {
        SCOPED_TRACE(c.label);
        simserver::server server;
        server.write_pci_ids(simserver::server::default_pci_ids());
        server.add_function(rarud(interface, 0xe8a5));
        server.write_catalogue(catalogue(c.entries));
        const simserver::run_result result = server.run({"-c"});
        EXPECT_EQ(result.status, 0);
        const std::string rule = std::string(72, '-') + "\n";
        const size_t table = result.out.find(rule);
        // The test must stop here when the rule is missing: npos plus the 73 characters of the
        // rule wraps round to 72, and the comparison below would start at an unrelated place.
        ASSERT_NE(table, std::string::npos) << result.out;
        // Compares up to the very end of the output, so an extra row or any text after the closing
        // blank line fails too.
        EXPECT_EQ(result.out.substr(table + rule.size()), c.rows);
    }
}

TEST(ShowCurrentE2E, StatusIsZeroWhenNoAdapterIsShown) {
    struct empty_case {
        const char* label;
        std::vector<simserver::pci_function> functions;
        bool version_probe_fails;
    };
    simserver::pci_function other;
    other.address = "0000:03:00.0";
    other.vendor = 0x15b3;
    const empty_case cases[] = {
        {"no function of the class", {}, false},
        {"another vendor's function only", {other}, false},
        {"the version probe fails", {rarud("0000:81:00.0", 0xe8a5)}, true},
    };
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.label);
        simserver::server server;
        server.write_pci_ids(simserver::server::default_pci_ids());
        for (const simserver::pci_function& f : c.functions) {
            server.add_function(f);
        }
        // In this case the adapter is present but its probe ends with status 1, which must not
        // become the status of the run.
        if (c.version_probe_fails) {
            server.set_tool_script("hfi1_eprom", "exit 1");
        }
        const simserver::run_result result = server.run({"-c"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.find("PCI-ID"), std::string::npos) << result.out;
    }
}

TEST(ShowCurrentE2E, AnEventLogThatCannotBeOpenedEndsWithStatusOne) {
    simserver::server server;
    server.add_function(rarud("0000:81:00.0", 0xe8a5));
    // A directory in the log's place makes the open fail with EISDIR, 21 on Linux, even for root,
    // whom file permissions would not stop.
    fs::create_directories(fs::path(server.package_dir()) / "rarud_OPA.log");
    const simserver::run_result result = server.run({"-c"});
    EXPECT_EQ(result.status, 1);
    // rfind from position 0 tests for a prefix; the text after the error number is left open.
    EXPECT_EQ(result.err.rfind("FWUPG_ERROR: could not open rarud_OPA.log (21), ", 0), 0u)
        << result.err;
    EXPECT_EQ(result.out.find("List of RedeRezu"), std::string::npos);
    // The start-up trial has already run when the log failure ends the run, and no version probe
    // follows it.
    EXPECT_EQ(result.journal, "opatmmtool\n");
}

}  // namespace
