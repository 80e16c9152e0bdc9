// The -u mode through the built binary on simulated servers, with the fake
// tools' journal as the witness of what was flashed: the edge cases of the
// mode, the -d then -u round trip, and hand-edited reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::catalogue;
using support::valid_report;

std::string entry(const std::string& card_type, const std::string& rom, const std::string& image) {
    return support::catalogue_entry("Rarud OPA HFI", card_type, rom, image);
}

// Card type e8a5 is offered 1.0.0 (images o_*) and 1.3.0 (a_*), e8a6 1.2.3
// (b_*), e8a7 1.0.0 (c_*); e8a8 nothing.
const std::string k_catalogue =
    catalogue({entry("e8a5", "1.0.0", "o"), entry("e8a5", "1.3.0", "a"),
               entry("e8a6", "1.2.3", "b"), entry("e8a7", "1.0.0", "c")});
// Must list the letters used in k_catalogue, since the image files are written from this list and
// not from the catalogue.
const std::vector<std::string> k_images = {"o", "a", "b", "c"};

/// One device of a hand-written report.
struct report_device {
    std::string bus = "0000:81";
    // Written as firmware_id. It is kept apart from subdevid so that a case can make the two
    // disagree, which -u has to refuse.
    std::string card_type = "e8a5";
    // nullopt leaves the action element out of the report, which is not the same as an element
    // with an empty value.
    std::optional<std::string> action = "upgrade";
    std::string active_version = "1.2.3";
    std::string version = "1.3.0";
    std::string subdevid = "E8A5";
};

// The four blanks per level matter beyond looks: bad_input_cases() finds its insertion points by
// indentation and name. The value is not escaped, so a case can pass an entity reference such as
// &bus; as a bus and have the parser see it.
std::string leaf(int depth, const std::string& name, const std::string& value) {
    return std::string(depth * 4, ' ') + "<" + name + " value=\"" + value + "\"/>\n";
}

// The bus appears both in device_id, with ":00.0" added, and alone in busnumber, so a malformed
// bus spoils both forms of the address.
std::string device_xml(const report_device& d) {
    std::string xml = "        <device>\n";
    xml += leaf(3, "device_id", d.bus + ":00.0") + leaf(3, "venid", "8086") +
           leaf(3, "devid", "24F0") + leaf(3, "subvenid", "8086") +
           leaf(3, "subdevid", d.subdevid) + leaf(3, "macaddress", "") +
           leaf(3, "product_id", "Rarud OPA HFI") + leaf(3, "busnumber", d.bus) +
           leaf(3, "devicenumber", "00") + leaf(3, "funcnumber", "0") + leaf(3, "slotnumber", "") +
           leaf(3, "nictype", "RARUD_OPA");
    xml += "            <fw_item>\n" + leaf(4, "type", "ROM") +
           leaf(4, "firmware_id", d.card_type) + leaf(4, "version", d.version) +
           leaf(4, "active_version", d.active_version);
    if (d.action) {
        xml += leaf(4, "action", *d.action);
    }
    xml += leaf(4, "duration", "210") + leaf(4, "message", "") + leaf(4, "shared", "no") +
           "            </fw_item>\n        </device>\n";
    return xml;
}

// The prolog goes between the XML declaration and the root element, where a DOCTYPE has to stand.
// The text in after_devices lands inside the root but behind the device list, a place for leaves
// that belong to no device.
std::string report_xml(const std::vector<report_device>& devices, const std::string& prolog = "",
                       const std::string& after_devices = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
                      "<korvel_rom_discovery version=\"2.0.0.0\">\n" +
                      leaf(1, "type", "RARUD_NIC") + leaf(1, "alt_name", "Quorvane") +
                      leaf(1, "version", "1.6.0") + leaf(1, "takes_effect", "reboot") +
                      "    <devices>\n";
    for (const report_device& d : devices) {
        xml += device_xml(d);
    }
    return xml + "    </devices>\n" + after_devices + "</korvel_rom_discovery>\n";
}

/// A device as -d writes it for a card of that type at bus: its subdevid
/// is the card type, its version the newest one k_catalogue offers for it.
report_device device(const std::string& bus, const std::string& card_type,
                     const std::optional<std::string>& action) {
    report_device d;
    d.bus = bus;
    d.card_type = card_type;
    d.action = action;
    // The default is E8A5, so without clearing it the loop would append to it and give E8A5E8A6
    // for card type e8a6.
    d.subdevid.clear();
    for (char c : card_type) {
        d.subdevid.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    // These versions repeat what k_catalogue holds and have to change with it, because -u refuses
    // a version that no entry has. A type outside the three, such as e8a8, gets an empty version.
    d.version = card_type == "e8a5"   ? "1.3.0"
                : card_type == "e8a6" ? "1.2.3"
                : card_type == "e8a7" ? "1.0.0"
                                      : "";
    return d;
}

/// The functions that the hand-written reports describe: Rarud adapters at
/// 0000:81:00.0 (card type e8a5), 0000:82:00.0 (e8a6), 0000:83:00.0 (e8a7)
/// and 0000:84:00.0 (e8a8, which the catalogue lacks).
void add_report_functions(simserver::server& server) {
    // The subsystem device ids equal the subdevid values that device() writes, so the identity
    // check passes and a case reaches the step it is about. The tests expect HFI numbers 1, 2 and
    // 3 for the first three adapters.
    server.add_function(support::rarud("0000:81:00.0", 0xe8a5));
    server.add_function(support::rarud("0000:82:00.0", 0xe8a6));
    server.add_function(support::rarud("0000:83:00.0", 0xe8a7));
    server.add_function(support::rarud("0000:84:00.0", 0xe8a8));
}

/// The four journal lines of one adapter flashed with the images of a
/// letter: the three steps and the read-back of its version.
std::vector<std::string> flashed(const simserver::server& server, const std::string& address,
                                 const std::string& image, int hfi) {
    // The path holds the root of one particular server, so these lines cannot be constants. That
    // is why upgrade_case stores a function that builds them and not the lines themselves.
    const std::string resource = server.root() + "/sys/bus/pci/devices/" + address + "/resource0";
    return {
        "hfi1_eprom [-d] [" + resource + "] [-w] [-o] [./nic_fw/" + image + "_1.bin]",
        "hfi1_eprom [-d] [" + resource + "] [-w] [-b] [./nic_fw/" + image + "_2.bin]",
        "opatmmtool [-v] [-h] [" + std::to_string(hfi) + "] [-f] [./nic_fw/" + image +
            "_3.bin] [update]",
        support::probe_call(server, address),
    };
}

/// The journal of a run: the start-up trial of opatmmtool, then these lines.
std::string journal_of(const std::vector<std::vector<std::string>>& groups) {
    // With no groups this is the trial line alone, which is the expected journal of a run that
    // flashes nothing.
    std::string journal = "opatmmtool\n";
    for (const std::vector<std::string>& group : groups) {
        for (const std::string& line : group) {
            journal += line + "\n";
        }
    }
    return journal;
}

/// Every path a flashing tool was handed names a well-formed sysfs address.
void expect_only_wellformed_addresses(const simserver::server& server, const std::string& journal) {
    const std::string prefix = "hfi1_eprom [-d] [" + server.root() + "/sys/bus/pci/devices/";
    // Walks through the journal from one hfi1_eprom call with -d to the next. The journal is
    // searched by the tool's name and not by the full prefix, so a call with a path outside the
    // device directory is found too and fails the prefix check.
    size_t at = 0;
    while ((at = journal.find("hfi1_eprom [-d]", at)) != std::string::npos) {
        const std::string line = journal.substr(at, journal.find('\n', at) - at);
        // Calling rfind with position 0 tests whether the line starts with the prefix. A failed
        // ASSERT leaves only this helper, so the calling test goes on with its other checks.
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const std::string rest = line.substr(prefix.size());
        // 23 is the 12 characters of the address plus the 11 of "/resource0]". The comparison at
        // offset 12 and the indexing below rely on this length.
        ASSERT_GE(rest.size(), 23u) << line;
        const std::string address = rest.substr(0, 12);
        // The closing bracket is part of the comparison, so nothing can follow resource0 within
        // the argument, and no further path part can stand between the address and it.
        bool ok = rest.compare(12, 11, "/resource0]") == 0;
        for (size_t i = 0; i < 12 && ok; ++i) {
            const char c = address[i];
            // Checks the form 0000:81:00.0 by position: colons at 4 and 7, the dot at 10, a
            // function number from 0 to 7 at 11, and lower-case hex digits elsewhere.
            ok = i == 4 || i == 7 ? c == ':'
                 : i == 10        ? c == '.'
                 : i == 11        ? (c >= '0' && c <= '7')
                                  : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
        EXPECT_TRUE(ok) << line;
        // Steps past the start of the call just checked, or the next search would find the same
        // one again and never end.
        ++at;
    }
}

/// Journal lines in groups, one group per adapter.
using line_groups = std::vector<std::vector<std::string>>;

struct upgrade_case {
    std::string label;
    std::optional<std::string> report;  ///< nullopt: no file at the path
    std::string eprom_script;           ///< empty: the fake tool succeeds
    int status;
    /// The flashing lines expected, from the server (its root is in them).
    line_groups (*flashes)(const simserver::server&);
    // The test puts "] " before a text and a newline after it. As these texts end in a newline
    // themselves, an entry has to start right after the log header and be followed by an empty
    // line.
    std::vector<std::string> log_lines;  ///< texts the log must hold
};

void PrintTo(const upgrade_case& c, std::ostream* os) {
    *os << c.label;
}

// Expected as a further entry next to the one that names the device or the failed flash, so a case
// can ask for both.
const char k_failed_total[] = "read_discovery_report: Error at read_NIC_FW_xml_file\n";
const char k_flash_failed[] = "Firmware Upgrade failed\n \n";
// hfi1_eprom's writes fail with status 3 for the adapter at 0000:81:00.0.
const std::string k_fail_81 = std::string(support::k_sh_probes_by_the_kit) +
                              "case \"$*\" in *0000:81:00.0*) exit 3 ;; esac\n";

// For cases in which no adapter may be touched: the journal must then consist of the start-up
// trial alone.
line_groups none(const simserver::server&) {
    return {};
}

std::vector<upgrade_case> upgrade_cases() {
    report_device unknown_version;
    unknown_version.active_version = "n/a";
    // The default device is offered 1.3.0, which the catalogue has, so the version alone is what
    // makes this one fail.
    report_device not_offered;  // a version the catalogue lacks for e8a5
    not_offered.version = "99.99.99";
    // The 1.0.0 entry stands before 1.3.0 in the catalogue. This device must get the o images and
    // the default device the a images, which shows that the version in the report picks the entry,
    // not its place or its age.
    report_device older_offered;  // e8a5's other entry
    older_offered.version = "1.0.0";
    report_device no_version;
    no_version.version = "";
    report_device other_card_type = device("0000:81", "e8a6", "upgrade");
    // device() has set E8A6, which would already fail the identity check against the adapter at
    // 0000:81:00.0. With E8A5 restored only the firmware_id is wrong, so the case reaches the
    // check it is meant for.
    other_card_type.subdevid = "E8A5";  // the card's own, which the function has
    // Also the source of the truncated file. The 40 characters cut off there are the closing tags
    // of the root (24 with its newline) and of the device list (15 with indentation and newline),
    // plus the newline before them, so the devices are complete but the XML is not.
    const std::string good = report_xml({report_device{}});
    return {
        {"upgrade is flashed",
         report_xml({report_device{}}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:81:00.0", "a", 1)}; },
         {}},
        {"rewrite is flashed",
         report_xml({device("0000:82", "e8a6", "rewrite")}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:82:00.0", "b", 2)}; },
         {}},
        {"downgrade is flashed",
         report_xml({device("0000:83", "e8a7", "downgrade")}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:83:00.0", "c", 3)}; },
         {}},
        {"Nothing is looked up, not flashed, not counted",
         report_xml({device("0000:81", "e8a5", "Nothing")}),
         "",
         0,
         none,
         {}},
        {"a rewrite where the report said Nothing",
         report_xml({device("0000:81", "e8a5", "rewrite")}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:81:00.0", "a", 1)}; },
         {}},
        {"the HFI number is the unit of the function, not the report position",
         report_xml({device("0000:82", "e8a6", "upgrade"), device("0000:81", "e8a5", "Nothing")}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:82:00.0", "b", 2)}; },
         {}},
        {"a device without catalogue entry counts",
         report_xml({device("0000:84", "e8a8", "upgrade")}),
         "",
         2,
         none,
         {"read_discovery_report: device 0000:84:00.0 has no catalogue entry for "
          "8086-24F0-8086-E8A8-e8a8, not flashed\n",
          k_failed_total}},
        {"without entry, then flashed: the run failed",
         report_xml({device("0000:84", "e8a8", "upgrade"), device("0000:82", "e8a6", "upgrade")}),
         "",
         2,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:82:00.0", "b", 2)}; },
         {"read_discovery_report: 1 of 2 devices to flash were not flashed\n"}},
        {"without entry, but not to be flashed",
         report_xml({device("0000:84", "e8a8", "Nothing"), device("0000:82", "e8a6", "upgrade")}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:82:00.0", "b", 2)}; },
         {}},
        {"fail, then succeed: both count",
         report_xml({device("0000:81", "e8a5", "upgrade"), device("0000:82", "e8a6", "upgrade")}),
         k_fail_81,
         2,
         [](const simserver::server& s) {
             // The script makes the first write fail, so only that line is expected for this
             // adapter: the second write, the update and the read-back must not follow. The next
             // adapter still gets its full four lines.
             return line_groups{std::vector<std::string>{flashed(s, "0000:81:00.0", "a", 1)[0]},
                                flashed(s, "0000:82:00.0", "b", 2)};
         },
         {k_flash_failed, k_failed_total}},
        {"succeed, then fail: the run failed",
         report_xml({device("0000:82", "e8a6", "upgrade"), device("0000:81", "e8a5", "upgrade")}),
         k_fail_81,
         2,
         [](const simserver::server& s) {
             // The same failure in the other order. Together the two cases show that the status
             // depends neither on the first nor on the last device alone.
             return line_groups{flashed(s, "0000:82:00.0", "b", 2),
                                std::vector<std::string>{flashed(s, "0000:81:00.0", "a", 1)[0]}};
         },
         {k_flash_failed, "read_discovery_report: 1 of 2 devices to flash were not flashed\n"}},
        {"devices without a device", report_xml({}), "", 2, none, {k_failed_total}},
        {"active version n/a",
         report_xml({unknown_version}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:81:00.0", "a", 1)}; },
         {}},
        {"the offered version is flashed, not the first entry",
         report_xml({older_offered}),
         "",
         0,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:81:00.0", "o", 1)}; },
         {}},
        {"a version no entry has is not flashed",
         report_xml({not_offered}),
         "",
         2,
         none,
         {"read_discovery_report: device 0000:81:00.0 is offered version 99.99.99, which no "
          "catalogue entry for it has, not flashed\n",
          k_failed_total}},
        {"no offered version, nothing flashed",
         report_xml({no_version}),
         "",
         2,
         none,
         {"read_discovery_report: device 0000:81:00.0 is offered no version by the report, not "
          "flashed\n"}},
        {"a firmware_id of another card type is refused",
         report_xml({other_card_type, device("0000:82", "e8a6", "upgrade")}),
         "",
         2,
         [](const simserver::server& s) { return line_groups{flashed(s, "0000:82:00.0", "b", 2)}; },
         {"read_discovery_report: device 0000:81:00.0 has a firmware_id that is not its card type, "
          "the subdevid (e8a5 expected, e8a6 found), not flashed\n",
          "read_discovery_report: 1 of 2 devices to flash were not flashed\n"}},
        {"no file at the path",
         std::nullopt,
         "",
         2,
         none,
         {"read_discovery_report: Failed to open report.xml\n"}},
        {"an empty file", "", "", 2, none, {"read_discovery_report: Failed to parse report.xml\n"}},
        {"a truncated file",
         good.substr(0, good.size() - 40),
         "",
         2,
         none,
         {"read_discovery_report: Failed to parse report.xml\n"}},
    };
}

class ReportUpgradeE2E : public ::testing::TestWithParam<upgrade_case> {};

TEST_P(ReportUpgradeE2E, JournalStatusAndLog) {
    const upgrade_case& c = GetParam();
    simserver::server server;
    add_report_functions(server);
    server.write_catalogue(k_catalogue);
    support::write_entry_images(server, k_images);
    // Left alone when the case has no script, so that the fake tool keeps its default behaviour
    // and succeeds.
    if (!c.eprom_script.empty()) {
        server.set_tool_script("hfi1_eprom", c.eprom_script);
    }
    // An empty string still creates a file, which must fail in parsing, while nullopt creates
    // none, which must fail in opening. The two are expected to log different messages.
    if (c.report) {
        server.write_package_file("report.xml", *c.report);
    }
    const simserver::run_result result = server.run({"-u", "report.xml"});
    EXPECT_EQ(result.status, c.status);
    // The whole journal is compared, so an extra call, a missing read-back or a different order of
    // adapters fails the case as well.
    EXPECT_EQ(result.journal, journal_of(c.flashes(server)));
    EXPECT_EQ(result.err, "") << "libxml2 prints nothing of its own";
    for (const std::string& line : c.log_lines) {
        EXPECT_NE(result.log.find("] " + line + "\n"), std::string::npos)
            << "log lacks " << line << "in:\n"
            << result.log;
    }
    // Failing cases name their messages in log_lines. For a successful run the absence of error
    // lines is the check, so a case with status 0 needs no texts.
    if (c.status == 0) {
        EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
    }
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, ReportUpgradeE2E, ::testing::ValuesIn(upgrade_cases()),
                         [](const ::testing::TestParamInfo<upgrade_case>& info) {
                             std::string name;
                             for (char ch : info.param.label) {
                                 // Drops what GoogleTest does not accept in a test name, so two
                                 // labels must not differ in blanks or punctuation only. The cast
                                 // is needed because isalnum is undefined for negative values.
                                 if (std::isalnum(static_cast<unsigned char>(ch))) {
                                     name += ch;
                                 }
                             }
                             return name;
                         });

TEST(ReportUpgradeRoundTrip, TheReportOfDashDFlashesWhatItsActionsAskFor) {
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    // A function of another vendor at a lower address than the adapters. The HFI numbers expected
    // below still start at 1 for 0000:81:00.0, so it must not be counted as an adapter.
    simserver::pci_function other;
    other.address = "0000:03:00.0";
    other.vendor = 0x15b3;
    server.add_function(other);
    const struct {
        const char* address;
        unsigned subsystem_device;
    } adapters[] = {{"0000:81:00.0", 0xe8a5},
                    {"0000:82:00.0", 0xe8a6},
                    {"0000:83:00.0", 0xe8a7},
                    {"0000:84:00.0", 0xe8a8}};
    for (const auto& a : adapters) {
        simserver::pci_function f;
        f.address = a.address;
        f.subsystem_device = a.subsystem_device;
        server.add_function(f);
    }
    // Running 1.2.3: e8a5 is offered 1.0.0 and 1.3.0 (upgrade to 1.3.0, so
    // -u writes 1.3.0's images, not those of the entry before it), e8a6 1.2.3
    // (rewrite), e8a7 1.0.0 (downgrade), e8a8 nothing.
    server.write_catalogue(k_catalogue);
    support::write_entry_images(server, k_images);

    const simserver::run_result discovery = server.run({"-d"});
    // The steps below read and use the file that this run writes, so the test stops here if it
    // failed.
    ASSERT_EQ(discovery.status, 0);
    ASSERT_TRUE(valid_report(server.package_dir() + "/nicdiscovery.xml"));
    const std::string report = server.read_package_file("nicdiscovery.xml");
    // Each of the four adapters is set up to get a different action, so finding all four words
    // shows that none was given the action of another.
    for (const char* action : {"upgrade", "rewrite", "downgrade", "Nothing"}) {
        EXPECT_NE(report.find("<action value=\"" + std::string(action) + "\"/>"), std::string::npos)
            << action;
    }

    const simserver::run_result upgrade = server.run({"-u", "nicdiscovery.xml"});
    // The device without catalogue entry counts as one error of four.
    EXPECT_EQ(upgrade.status, 0);
    // The report goes to -u unedited. The adapter at 0000:84:00.0 has no group, because the
    // catalogue offers it nothing and its action is Nothing.
    EXPECT_EQ(upgrade.journal, journal_of({flashed(server, "0000:81:00.0", "a", 1),
                                           flashed(server, "0000:82:00.0", "b", 2),
                                           flashed(server, "0000:83:00.0", "c", 3)}));
    // The children announce themselves in every mode.
    size_t announced = 0;
    for (size_t at = upgrade.out.find("Command Executed: "); at != std::string::npos;
         at = upgrade.out.find("Command Executed: ", at + 1)) {
        ++announced;
    }
    // Three adapters with three flashing steps each make nine. The read-backs of the version are
    // in the journal but are not announced, or the count would be twelve.
    EXPECT_EQ(announced, 9u) << upgrade.out;
    EXPECT_EQ(upgrade.out.find("Firmware Flashed"), std::string::npos) << "the mode is quiet";
}

struct bad_input_case {
    std::string label;
    std::string report;
    int status;
    bool flashes_81;  ///< the one well-formed device at 0000:81:00.0 is flashed
    // Compared as the beginning of a log entry, so it may stop in the middle of a line. Empty
    // means that the log text is not checked.
    std::string log_line;
};

void PrintTo(const bad_input_case& c, std::ostream* os) {
    *os << c.label;
}

std::vector<bad_input_case> bad_input_cases() {
    const std::string big(100 * 1024, 'v');
    report_device climbing = device("../../..", "e8a5", "upgrade");
    // Begins with a complete, well-formed address, so a check that looks only at the start of the
    // value would accept it.
    report_device inside = device("0000:81:00.0/../../x", "e8a5", "upgrade");
    // Expected to end with status 0 and no flashing: a missing action counts as nothing to do, not
    // as an error.
    report_device no_action = device("0000:81", "e8a5", std::nullopt);

    std::string huge_values = report_xml({report_device{}});
    const std::string product = "<product_id value=\"Rarud OPA HFI\"/>";
    // The text must be found exactly as device_xml() writes it, because replace throws when find
    // returns npos. The four leaves that are blown up here do not decide what is flashed, so the
    // adapter must still be flashed as usual.
    huge_values.replace(huge_values.find(product), product.size(),
                        "<product_id value=\"" + big + "\"/>");
    for (const char* name : {"macaddress", "slotnumber", "message"}) {
        const std::string empty = "<" + std::string(name) + " value=\"\"/>";
        huge_values.replace(huge_values.find(empty), empty.size(),
                            "<" + std::string(name) + " value=\"" + big + "\"/>");
    }
    std::string many;
    // The entries are copies of one device that could be flashed, so only their number, 120
    // against a limit of 100, can be the reason for the refusal.
    for (int i = 0; i < 120; ++i) {
        many += device_xml(report_device{});
    }
    const std::string too_many = "<korvel_rom_discovery version=\"2.0.0.0\"><devices>" + many +
                                 "</devices></korvel_rom_discovery>\n";
    // These leaves have names that matter inside a device. If one were taken for a device's own,
    // the bus would climb out of sysfs, or the Nothing of the second device would turn into
    // upgrade.
    const std::string strays = leaf(1, "busnumber", "../../..") + leaf(1, "action", "upgrade") +
                               leaf(1, "firmware_id", "e8a5");
    std::string outside =
        report_xml({report_device{}, device("0000:82", "e8a6", "Nothing")}, "", strays);
    // With the copy behind the device list the strays stand in three places: before the list,
    // between the two devices and after it. The search for the second device starts at the first
    // closing device tag, or it would find the first device again.
    outside.insert(outside.find("    <devices>"), strays);
    outside.insert(outside.find("        <device>", outside.find("</device>")), strays);

    std::string duplicates = report_xml({report_device{}});
    duplicates.insert(duplicates.find("            <devicenumber"),
                      leaf(3, "busnumber", "0000:81"));
    // After both insertions the bus elements read ../.., 0000:81, 0000:81. The adapter is flashed
    // only if the last one wins, as the first holds no address.
    duplicates.insert(duplicates.find("            <busnumber"), leaf(3, "busnumber", "../.."));
    duplicates.insert(duplicates.find("                <duration"), leaf(4, "action", "upgrade"));

    const std::string external =
        "<!DOCTYPE korvel_rom_discovery [\n<!ENTITY bus SYSTEM \"/etc/hostname\">\n]>\n";
    // The device in this report is a good one, so the reference to an outside DTD alone has to
    // make the parse fail.
    const std::string network =
        "<!DOCTYPE korvel_rom_discovery SYSTEM \"http://127.0.0.1:9/report.dtd\">\n";
    const std::string recursive =
        "<!DOCTYPE korvel_rom_discovery [\n<!ENTITY a \"&b;\">\n<!ENTITY b \"&a;\">\n]>\n";
    std::string laughs = "<!DOCTYPE korvel_rom_discovery [\n<!ENTITY l0 \"0000:81\">\n";
    // Each level refers ten times to the one below, so l9 stands for ten to the ninth copies of
    // the 7 characters in l0, about 7 GB if it were expanded.
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int k = 0; k < 10; ++k) {
            laughs += "&l" + std::to_string(level - 1) + ";";
        }
        laughs += "\">\n";
    }
    laughs += "]>\n";
    const std::string parse_failed = "read_discovery_report: Failed to parse report.xml\n";
    // Stops at the bracket because what follows differs between the two cases that share this
    // text.
    const std::string no_address = "read_discovery_report: device 1 has no valid PCI address (";

    return {
        {"bus parts climbing out of sysfs", report_xml({climbing}), 2, false, no_address},
        {"an address followed by a path", report_xml({inside}), 2, false, no_address},
        {"values of 100 kB", huge_values, 0, true, ""},
        {"120 devices", too_many, 2, false,
         "read_discovery_report: report.xml holds 120 devices, more than 100\n"},
        {"leaves outside every device", outside, 0, true, ""},
        {"a device without action", report_xml({no_action}), 0, false, ""},
        {"duplicate elements: the last one counts", duplicates, 0, true, ""},
        {"an external entity", report_xml({device("&bus;", "e8a5", "upgrade")}, external), 2, false,
         parse_failed},
        {"an external subset on the network", report_xml({report_device{}}, network), 2, false,
         parse_failed},
        {"a recursive entity", report_xml({device("&a;", "e8a5", "upgrade")}, recursive), 2, false,
         parse_failed},
        {"a billion laughs", report_xml({device("&l9;", "e8a5", "upgrade")}, laughs), 2, false,
         parse_failed},
    };
}

class ReportUpgradeBadInput : public ::testing::TestWithParam<bad_input_case> {};

TEST_P(ReportUpgradeBadInput, NothingButAWellFormedAddressReachesATool) {
    const bad_input_case& c = GetParam();
    simserver::server server;
    add_report_functions(server);
    server.write_catalogue(k_catalogue);
    support::write_entry_images(server, k_images);
    server.write_package_file("report.xml", c.report);
    // The limit of 30 ends a run that hangs on one of these inputs, so that it fails its case and
    // does not block the suite.
    const simserver::run_result result = server.run({"-u", "report.xml"}, {}, 30);
    EXPECT_EQ(result.status, c.status);
    // Stands apart from the exact comparison below, so a malformed address is reported as such
    // with the line that holds it.
    expect_only_wellformed_addresses(server, result.journal);
    if (c.flashes_81) {
        EXPECT_EQ(result.journal, journal_of({flashed(server, "0000:81:00.0", "a", 1)}));
    } else {
        EXPECT_EQ(result.journal, "opatmmtool\n");
    }
    EXPECT_EQ(result.err, "");
    if (!c.log_line.empty()) {
        EXPECT_NE(result.log.find("] " + c.log_line), std::string::npos) << result.log;
    }
    if (!c.flashes_81) {
        // The bound also covers the report of 120 devices: one message per device would pass it,
        // as "read_discovery_report: " alone takes 23 characters and 120 times 23 is 2760.
        EXPECT_LT(result.log.size(), 2000u) << "no value is copied whole into the log";
    }
}

INSTANTIATE_TEST_SUITE_P(HandEdited, ReportUpgradeBadInput, ::testing::ValuesIn(bad_input_cases()),
                         [](const ::testing::TestParamInfo<bad_input_case>& info) {
                             std::string name;
                             for (char ch : info.param.label) {
                                 if (std::isalnum(static_cast<unsigned char>(ch))) {
                                     name += ch;
                                 }
                             }
                             return name;
                         });

TEST(ReportUpgradeOneRead, AReportThatIsNoRegularFileIsRefusedAtOnce) {
    struct kind_case {
        const char* label;
        // The function returns void because ASSERT_EQ, used for the pipe, contains a plain return
        // and compiles only in such a function.
        void (*make)(const std::string& path);
    };
    // Reading /dev/zero never reaches an end, so a run that tried to load the whole report would
    // not finish. The symbolic link puts the device at the path without the privileges that
    // creating a device node takes.
    const kind_case cases[] = {
        // Nobody writes to it: a second open would wait for ever, with the lock held.
        {"a named pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a directory", [](const std::string& path) { fs::create_directory(path); }},
        {"a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new server for each kind, so neither the odd file nor a lock left by one round can
        // affect the next.
        simserver::server server;
        add_report_functions(server);
        server.write_catalogue(k_catalogue);
        support::write_entry_images(server, k_images);
        c.make(server.package_dir() + "/report.xml");
        // Bounded: a run that waits is killed, and the test fails.
        const simserver::run_result result = server.run({"-u", "report.xml"}, {}, 20);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err,
                  "FWUPG_ERROR: the report report.xml is not a regular file; nothing was done\n");
        EXPECT_NE(result.log.find("[ERROR]     ["), std::string::npos) << result.log;
        EXPECT_NE(result.log.find("] read_discovery_report: the report report.xml is not a "
                                  "regular file; nothing was done\n"),
                  std::string::npos)
            << result.log;
        // The report holds nothing to flash in any of these rounds, but adapters, catalogue and
        // images are in place, so an empty list is not due to a bare server.
        EXPECT_TRUE(support::flashing_calls(result).empty()) << result.journal;
        // The lock went with the run: the next run is not refused.
        EXPECT_EQ(server.run({"-c"}, {}, 20).status, 0);
    }
}

TEST(ReportUpgradeLog, AnEventLogThatCannotBeOpenedEndsWithStatusOne) {
    simserver::server server;
    server.write_catalogue(k_catalogue);
    support::write_entry_images(server, k_images);
    server.write_package_file("report.xml", report_xml({report_device{}}));
    // A directory takes the log's name, so opening it for writing fails with error 21, EISDIR on
    // Linux, whatever rights the user has.
    fs::create_directories(fs::path(server.package_dir()) / "rarud_OPA.log");
    const simserver::run_result result = server.run({"-u", "report.xml"});
    // Status 1 sets this apart from a report that was refused or not fully flashed, which ends
    // with 2.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("FWUPG_ERROR: could not open rarud_OPA.log (21), ", 0), 0u);
    // Only the start-up trial may be in the journal, although the report asks for an upgrade:
    // without its log the run must not flash.
    EXPECT_EQ(result.journal, "opatmmtool\n");
}

TEST(ReportUpgradeSchema, TheHandWrittenReportsOfTheseTestsAreValid) {
    simserver::server server;
    // Guards the helpers above: as long as their plain output is valid, a refusal in the bad-input
    // cases comes from what the case changed. The two devices cover an action that flashes and one
    // that does not.
    server.write_package_file("report.xml",
                              report_xml({report_device{}, device("0000:82", "e8a6", "Nothing")}));
    EXPECT_TRUE(valid_report(server.package_dir() + "/report.xml"));
}

}  // namespace
