// Hand-edited catalogues spoiled after the adapter's entry, through the built
// binary on a simulated server: -s still flashes the adapter and -d still
// reports its upgrade, from the entries in front of the error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

using support::catalogue_entry;
using support::leaf_value;
using support::rarud;

constexpr char k_address[] = "0000:81:00.0";

/// A server whose adapter (card type e8a5, running 1.2.3) is offered 1.3.0
/// by the first entry of a catalogue that the tail then spoils.
void build_server(simserver::server& server, const std::string& spoiled_tail) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(rarud(k_address, 0xe8a5));
    // The root element is left open here on purpose: whether and how it is closed is up to each
    // tail. The adapter's entry is therefore complete and well formed before the first error in
    // any case.
    server.write_catalogue("<?xml version=\"1.0\"?>\n<NICFWData>\n" +
                           catalogue_entry("Rarud OPA HFI 100", "e8a5", "1.3.0", "a") +
                           spoiled_tail);
    // These names belong to the "a" handed to catalogue_entry; a different prefix there needs
    // different images here and in the expected journal.
    for (const char* image : {"a_1.bin", "a_2.bin", "a_3.bin"}) {
        server.write_package_file(std::string("nic_fw/") + image, "image");
    }
}

// One way to spoil the catalogue: a label for the failure trace and the text that follows the good
// entry.
struct spoiled_case {
    const char* what;
    std::string tail;
};

// Both tests walk this one list, so a case added here is checked for flashing and for discovery
// alike. It is built on first use and kept, which makes the returned reference valid for the whole
// run.
const std::vector<spoiled_case>& spoiled_cases() {
    static const std::vector<spoiled_case> cases = {
        {"stray text after the root", "</NICFWData>\nstray text\n"},
        {"mismatched tags right after the entry", "  <Open></Close>\n</NICFWData>\n"},
        {"a bare & in a later entry", "  <nic name=\"R & D\" venid=\"8086\"/>\n</NICFWData>\n"},
        {"a truncation inside a later entry", "  <nic name=\"Rarud OPA HFI 100\" venid=\"80"},
    };
    return cases;
}

TEST(SpoiledCatalogueE2E, SilentUpgradeFlashesFromTheEntryBeforeTheError) {
    for (const spoiled_case& c : spoiled_cases()) {
        SCOPED_TRACE(c.what);
        simserver::server server;
        build_server(server, c.tail);
        const simserver::run_result result = server.run({"-s"});
        EXPECT_EQ(result.status, 0) << result.log;
        const std::string resource =
            server.root() + "/sys/bus/pci/devices/" + k_address + "/resource0";
        // The three calls are searched as one string, so they must stand next to each other and in
        // this order; a call missing, repeated or slipped in between fails the search.
        EXPECT_NE(
            result.journal.find("hfi1_eprom [-d] [" + resource +
                                "] [-w] [-o] [./nic_fw/a_1.bin]\n"
                                "hfi1_eprom [-d] [" +
                                resource +
                                "] [-w] [-b] [./nic_fw/a_2.bin]\n"
                                "opatmmtool [-v] [-h] [1] [-f] [./nic_fw/a_3.bin] [update]\n"),
            std::string::npos)
            << result.journal;
        // Exit status 0 alone would not show that the entry was matched, so the log is checked for
        // the opposite message too.
        EXPECT_EQ(result.log.find("no matching firmware file"), std::string::npos) << result.log;
    }
}

TEST(SpoiledCatalogueE2E, DiscoveryReportsTheUpgradeFromTheEntryBeforeTheError) {
    for (const spoiled_case& c : spoiled_cases()) {
        SCOPED_TRACE(c.what);
        simserver::server server;
        build_server(server, c.tail);
        const simserver::run_result result = server.run({"-d", "report.xml"});
        EXPECT_EQ(result.status, 0) << result.log;
        const std::string report = server.read_package_file("report.xml");
        const size_t device = report.find("<device");
        // The offset is where the two lookups below start, so the test stops here when there is no
        // device element.
        ASSERT_NE(device, std::string::npos) << report;
        EXPECT_EQ(leaf_value(report, "version", device), "1.3.0") << report;
        EXPECT_EQ(leaf_value(report, "action", device), "upgrade") << report;
        // Nothing is flashed by -d.
        EXPECT_EQ(result.journal.find("[-w]"), std::string::npos) << result.journal;
    }
}

}  // namespace
