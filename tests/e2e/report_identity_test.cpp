// -u flashes a device only when the function at its address is the one the
// report describes: a report of another server, or one written before an
// adapter was moved or swapped, sends no image to whatever sits there now.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

/// A report device: address bus, the four ids as the report writes them,
/// its card type and action.
struct device {
    // The defaults match the function that the test adds at 0000:81:00.0, so a case changes just
    // the field it is about. The hex letters are upper case here and lower case in the expected
    // log lines, so the comparison must not depend on case.
    std::string bus = "0000:81";
    std::string venid = "8086";
    std::string devid = "24F0";
    std::string subvenid = "8086";
    std::string subdevid = "E8A5";
    std::string action = "upgrade";
};

std::string leaf(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + value + "\"/>";
}

// Writes the address twice, whole in device_id and split over busnumber, devicenumber and
// funcnumber: bus 0000:81 gives 0000:81:00.0. The version 1.4.0 and the firmware_id e8a5 are fixed
// and must agree with the one catalogue entry the test writes, or a device could be refused for a
// reason other than its identity.
std::string report(const std::vector<device>& devices) {
    std::string xml = "<?xml version=\"1.0\"?>\n<korvel_rom_discovery version=\"2.0.0.0\">" +
                      leaf("type", "RARUD_NIC") + "<devices>";
    for (const device& d : devices) {
        xml += "<device>" + leaf("device_id", d.bus + ":00.0") + leaf("venid", d.venid) +
               leaf("devid", d.devid) + leaf("subvenid", d.subvenid) +
               leaf("subdevid", d.subdevid) + leaf("busnumber", d.bus) +
               leaf("devicenumber", "00") + leaf("funcnumber", "0") + "<fw_item>" +
               leaf("type", "ROM") + leaf("firmware_id", "e8a5") + leaf("version", "1.4.0") +
               leaf("active_version", "1.2.3") + leaf("action", d.action) + "</fw_item></device>";
    }
    return xml + "</devices></korvel_rom_discovery>\n";
}

struct identity_case {
    const char* label;
    std::vector<device> devices;
    /// Changes the server after the adapters 0000:81:00.0 and 0000:82:00.0
    /// (8086:24f0, subsystem 8086:e8a5) were added.
    std::function<void(simserver::server&)> change;
    // In the cases below, 2 as soon as one device that was to be flashed is not, even when another
    // one was.
    int status;
    std::vector<std::string> flashed_addresses;
    std::string log_line;  ///< after "read_discovery_report: device "; empty: no error line
};

device at(const std::string& bus) {
    device d;
    d.bus = bus;
    return d;
}

std::vector<identity_case> identity_cases() {
    // The test calls change without asking whether it is set, and an empty std::function would
    // throw, so cases without a change pass this one.
    const auto nothing = [](simserver::server&) {};
    // No function exists at 0000:83, so checking this device would fail. Status 0 and a log
    // without errors show that its action kept it from being checked.
    device nothing_to_do = at("0000:83");
    nothing_to_do.action = "Nothing";
    // Here the report is altered instead of the server: it describes e8a6 where the adapter has
    // e8a5.
    device other_card = at("0000:81");
    other_card.subdevid = "E8A6";
    return {
        {"the described function is flashed", {at("0000:81")}, nothing, 0, {"0000:81:00.0"}, ""},
        {"a function that is gone",
         {at("0000:83")},
         nothing,
         2,
         {},
         "0000:83:00.0 cannot be checked (ROOT/sys/bus/pci/devices/0000:83:00.0/vendor: No such "
         "file or directory), not flashed\n"},
        {"another vendor",
         {at("0000:81")},
         [](simserver::server& s) { s.set_function_file("0000:81:00.0", "vendor", "0x15b3\n"); },
         2,
         {},
         "0000:81:00.0 is another function than the report describes (vendor id 8086 expected, "
         "15b3 found), not flashed\n"},
        {"another device and subsystem",
         {at("0000:81")},
         [](simserver::server& s) {
             // Two of the four ids differ, so one log line must name both and leave out the two
             // that still match.
             s.set_function_file("0000:81:00.0", "device", "0x24f1\n");
             s.set_function_file("0000:81:00.0", "subsystem_vendor", "0x1faf\n");
         },
         2,
         {},
         "0000:81:00.0 is another function than the report describes (device id 24f0 expected, "
         "24f1 found, subsystem vendor id 8086 expected, 1faf found), not flashed\n"},
        {"a card swapped for another card type",
         {other_card},
         nothing,
         2,
         {},
         "0000:81:00.0 is another function than the report describes (subsystem device id e8a6 "
         "expected, e8a5 found), not flashed\n"},
        {"an identifier that cannot be read",
         {at("0000:81")},
         [](simserver::server& s) {
             // The file can be read but its text is no number, so the expected reason is "holds no
             // identifier" and not the system's error text for a missing file.
             s.set_function_file("0000:81:00.0", "subsystem_device", "garbage\n");
         },
         2,
         {},
         "0000:81:00.0 cannot be checked (ROOT/sys/bus/pci/devices/0000:81:00.0/subsystem_device: "
         "holds no identifier), not flashed\n"},
        {"one gone, the next flashed, the run failed",
         {at("0000:83"), at("0000:82")},
         nothing,
         2,
         {"0000:82:00.0"},
         "0000:83:00.0 cannot be checked"},
        {"a device not to be flashed is not checked",
         {nothing_to_do, at("0000:81")},
         nothing,
         0,
         {"0000:81:00.0"},
         ""},
    };
}

// GoogleTest finds this function by argument-dependent lookup and prints the label instead of the
// bytes of the struct.
void PrintTo(const identity_case& c, std::ostream* out) {
    *out << c.label;
}

class ReportIdentity : public ::testing::TestWithParam<identity_case> {};

TEST_P(ReportIdentity, OnlyTheDescribedFunctionIsFlashed) {
    const identity_case& c = GetParam();
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    for (const char* address : {"0000:81:00.0", "0000:82:00.0"}) {
        server.add_function(support::rarud(address, 0xe8a5));
    }
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("Rarud OPA HFI", "e8a5", "1.4.0", "a")}));
    support::write_entry_images(server, {"a"});
    // The change overwrites id files of functions that already exist, so it comes after
    // add_function, and before the run that reads them.
    c.change(server);
    server.write_package_file("report.xml", report(c.devices));

    const simserver::run_result result = server.run({"-u", "report.xml"});
    EXPECT_EQ(result.status, c.status);
    std::vector<std::string> flashed;
    for (const std::string& line : server.journal_lines("hfi1_eprom")) {
        // Of an adapter's two hfi1_eprom writes only the one with -o is taken, which gives one
        // address per adapter. The address is the 12 characters after the prefix, as in
        // 0000:81:00.0.
        if (line.find("[-w] [-o]") != std::string::npos) {
            const std::string prefix = "[" + server.root() + "/sys/bus/pci/devices/";
            flashed.push_back(line.substr(line.find(prefix) + prefix.size(), 12));
        }
    }
    EXPECT_EQ(flashed, c.flashed_addresses) << result.journal;
    // One call is the start-up trial and one more belongs to each flashed adapter, so an
    // opatmmtool update of a refused device would show here.
    EXPECT_EQ(server.journal_lines("opatmmtool").size(), 1 + c.flashed_addresses.size());
    if (c.log_line.empty()) {
        EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
    } else {
        std::string line = "read_discovery_report: device " + c.log_line;
        // The server's root is not known when the table is built, so the texts carry ROOT in its
        // place. The search starts at the front again after a replacement, so the loop ends only
        // if the root itself does not contain ROOT.
        for (size_t at = line.find("ROOT"); at != std::string::npos; at = line.find("ROOT")) {
            line.replace(at, 4, server.root());
        }
        EXPECT_NE(result.log.find("[ERROR]     [", 0), std::string::npos);
        // The text is matched from the end of the log line's header but not to the end of the
        // line, so a case may give just a beginning, such as "0000:83:00.0 cannot be checked".
        EXPECT_NE(result.log.find("] " + line), std::string::npos) << result.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportIdentity, ::testing::ValuesIn(identity_cases()),
                         [](const ::testing::TestParamInfo<identity_case>& info) {
                             std::string name;
                             for (const char* ch = info.param.label; *ch != '\0'; ++ch) {
                                 // Test names may hold only letters, digits and underscores and
                                 // must be unique, so labels have to differ even without their
                                 // blanks and commas: "another vendor" becomes anothervendor.
                                 if (std::isalnum(static_cast<unsigned char>(*ch))) {
                                     name += *ch;
                                 }
                             }
                             return name;
                         });

TEST(ReportIdentityRoundTrip, MinusUAcceptsWhatMinusDWroteWhateverBlanksTheIdFilesEndIn) {
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud("0000:81:00.0", 0x1234));
    // The three files end in different blanks. -d must keep them out of the report, and -u must
    // still find the ids equal when it reads the files again.
    server.set_function_file("0000:81:00.0", "vendor", "0x8086\r\n");
    server.set_function_file("0000:81:00.0", "subsystem_device", "0x1234\t\n");
    server.set_function_file("0000:81:00.0", "device", "0x24f0 \n");
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("Rarud OPA HFI", "1234", "1.4.0", "a")}));
    support::write_entry_images(server, {"a"});

    const simserver::run_result discovery = server.run({"-d"});
    ASSERT_EQ(discovery.status, 0) << discovery.err;
    const std::string report = server.read_package_file("nicdiscovery.xml");
    EXPECT_EQ(support::leaf_value(report, "subdevid"), "1234") << report;
    EXPECT_EQ(support::leaf_value(report, "action"), "upgrade") << report;

    const simserver::run_result upgrade = server.run({"-u", "nicdiscovery.xml"});
    EXPECT_EQ(upgrade.status, 0) << upgrade.log;
    // Two hfi1_eprom writes and one opatmmtool update make the three calls for the single adapter.
    EXPECT_EQ(support::flashing_calls(upgrade).size(), 3u) << upgrade.journal;
    EXPECT_EQ(upgrade.log.find("[ERROR]"), std::string::npos) << upgrade.log;
}

}  // namespace
