// Where a catalogue entry's images come from, through the built binary on a
// simulated server: an element of another entry lends the matched one none
// of its images, an entry given a second image is not flashed at all, and
// neither is an entry without a rom version, in any mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

constexpr char k_address[] = "0000:81:00.0";

/// The entry for the adapter's card type 2628, with its three images.
const std::string k_entry_2628 =
    "  <nic name=\"HFI 2628\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" "
    "DEVICE_TYPE=\"2628\" subdevid=\"0000\" rom=\"1.3.0\" fwFile1=\"a_1.bin\" "
    "fwFile2=\"a_2.bin\" fwFile3=\"a_3.bin\"/>\n";

struct entry_case {
    const char* what;
    std::string after_entry;  ///< what the catalogue holds after the 2628 entry
    /// The images -s writes, in the order of the steps; none: nothing is flashed.
    std::vector<std::string> images;
    std::string warning;  ///< a log text expected, if any
};

std::vector<std::string> written_images(const simserver::run_result& result) {
    std::vector<std::string> images;
    for (const std::string& call : support::flashing_calls(result)) {
        if (call.find("[-w]") == std::string::npos && call.find("[update]") == std::string::npos) {
            continue;
        }
        const size_t image = call.find("[./nic_fw/");
        if (image != std::string::npos) {
            const size_t start = image + std::string("[./nic_fw/").size();
            images.push_back(call.substr(start, call.find(']', start) - start));
        }
    }
    return images;
}

TEST(CatalogueEntryE2E, AnEntryIsFlashedOnlyWithItsOwnImages) {
    const entry_case cases[] = {
        {"an element of another card type, without subdevid, after the entry",
         "  <nic name=\"HFI 2629\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" "
         "DEVICE_TYPE=\"2629\" rom=\"1.4.0\" fwFile1=\"b_1.bin\" fwFile2=\"b_2.bin\" "
         "fwFile3=\"b_3.bin\"/>\n",
         {"a_1.bin", "a_2.bin", "a_3.bin"},
         ""},
        {"an element holding only a third image after the entry",
         "  <image fwFile3=\"b_3.bin\"/>\n",
         {},
         "Catalogue entry \"HFI 2628\" matching 8086-24F0-8086-2628-2628 for interface "
         "0000:81:00.0 has a second fwFile3 value; the entry is not used\n"},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        simserver::server server;
        server.write_pci_ids(simserver::server::default_pci_ids());
        server.add_function(support::rarud(k_address, 0x2628));
        server.write_catalogue(support::catalogue({k_entry_2628, c.after_entry}));
        support::write_entry_images(server, {"a", "b"});

        const simserver::run_result result = server.run({"-s"});
        EXPECT_EQ(written_images(result), c.images) << result.journal;
        if (c.warning.empty()) {
            EXPECT_EQ(result.status, 0) << result.log;
            EXPECT_EQ(result.log.find("Catalogue entry"), std::string::npos) << result.log;
        } else {
            EXPECT_NE(result.log.find("[WARNING]   ["), std::string::npos) << result.log;
            EXPECT_NE(result.log.find("] " + c.warning), std::string::npos) << result.log;
            EXPECT_NE(result.log.find("For 0000:81:00.0 no matching firmware file in XML"),
                      std::string::npos)
                << result.log;
        }

        // -d offers what -s would write: the entry's own version, or none.
        const simserver::run_result discovery = server.run({"-d", "report.xml"});
        EXPECT_EQ(discovery.status, 0) << discovery.log;
        const std::string report = server.read_package_file("report.xml");
        const size_t device = report.find("<device");
        ASSERT_NE(device, std::string::npos) << report;
        EXPECT_EQ(support::leaf_value(report, "version", device), c.images.empty() ? "" : "1.3.0")
            << report;
    }
}

TEST(CatalogueEntryE2E, AnEntryWithoutARomVersionIsNeverFlashed) {
    const std::string no_rom =
        "  <nic name=\"HFI 2628 unversioned\" venid=\"8086\" devid=\"24F0\" subvenid=\"8086\" "
        "DEVICE_TYPE=\"2628\" subdevid=\"0000\" fwFile1=\"a_1.bin\" fwFile2=\"a_2.bin\" "
        "fwFile3=\"a_3.bin\"/>\n";
    const std::string refusal =
        "] Firmware Upgrade not started for interface 0000:81:00.0: catalogue entry \"HFI 2628 "
        "unversioned\" has no rom version\n";
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud(k_address, 0x2628));
    server.write_catalogue(support::catalogue({no_rom}));
    support::write_entry_images(server, {"a"});

    // -c and -d show it as version 0.0.0, as ever; -d offers a downgrade.
    const simserver::run_result shown = server.run({"-c"});
    EXPECT_EQ(shown.status, 0) << shown.log;
    EXPECT_NE(shown.out.find("0.0.0"), std::string::npos) << shown.out;
    ASSERT_EQ(server.run({"-d"}).status, 0);
    const std::string report = server.read_package_file("nicdiscovery.xml");
    EXPECT_EQ(support::leaf_value(report, "version", report.find("<device")), "0.0.0") << report;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-s", "-f"}, {"-y"}, {"-u", "nicdiscovery.xml"}}) {
        SCOPED_TRACE(args[0]);
        const simserver::run_result result = server.run(args);
        EXPECT_EQ(result.status, 2) << result.log;
        EXPECT_EQ(written_images(result), std::vector<std::string>{}) << result.journal;
        EXPECT_NE(result.log.find("[ERROR]     ["), std::string::npos) << result.log;
        EXPECT_NE(result.log.find(refusal), std::string::npos) << result.log;
    }
}

}  // namespace
