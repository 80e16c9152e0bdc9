// The discovery report writer over hand-made inventory records: the exact
// bytes of a report, the action rule, the bus parts, values the writer must
// not break on, and the save through a temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "modes/discovery_report.h"
#include "rarud_OPA.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::adapter;
using support::leaf_value;
using support::read_whole;
using support::valid_report;
using support::version;

// Runs xml_discovery_report in-process over inventory records built by hand and checks the file it
// saves, the flags it leaves in the records and the log. A test fills g_ninfo and g_nNics through
// set_inventory, calls the writer, then reads the result back from report_. SetUp has to come
// first: it gives the test a directory of its own, opens the log there and points
// g_XMLDiscoveryReport into it. TearDown clears those globals again because the tests of this
// process share them. The bus-part functions and xml_safe_value are plain value functions and are
// tested without writing a report.
class DiscoveryReport : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = support::per_test_dir("unit-report-discovery");
        // TearDown keeps the directory of a failed test, so an earlier run may have left files
        // here that files() would list.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_.emplace(dir_ / "rarud_OPA.log");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without an open
        // log.
        ASSERT_NE(pevent_fout, nullptr);
        g_iFlag = opt_discovery;
        report_ = dir_ / "nicdiscovery.xml";
        g_XMLDiscoveryReport = report_.string();
        g_ninfo.clear();
        g_nNics = 0;
    }
    void TearDown() override {
        // The log goes before its directory is removed below.
        log_.reset();
        g_iFlag = 0;
        g_ninfo.clear();
        g_nNics = 0;
        g_XMLDiscoveryReport.clear();
        // After a failure the report and the log stay on disk to be looked at.
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    void set_inventory(std::vector<nic_info> records) {
        g_ninfo = std::move(records);
        // The count is a global of its own beside the vector and has to follow it;
        // RecordsBeyondTheInventoryCountAreNotWritten sets the two apart on purpose.
        g_nNics = static_cast<int32_t>(g_ninfo.size());
    }
    std::string log() const { return read_whole(dir_ / "rarud_OPA.log"); }
    // The iterator gives entries in no fixed order, so the names are sorted to be comparable with
    // a literal list. It does not descend: a directory counts as one name.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    fs::path report_;
    // Optional, because the log can be opened only once dir_ is known, and has to be closed before
    // TearDown removes the directory.
    std::optional<support::scratch_log> log_;
};

TEST_F(DiscoveryReport, WritesTheDocumentByteForByte) {
    // Running version 1.2.3 becomes active_version, and 1.3.0, the higher of the two images,
    // becomes version, hence "upgrade". The address splits into bus 0000:81, device 00 and
    // function 0.
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {{1, 2, 3}, {1, 3, 0}})});
    ASSERT_EQ(xml_discovery_report(), 0);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<korvel_rom_discovery version=\"2.0.0.0\">\n"
        "    <type value=\"RARUD_NIC\"/>\n"
        "    <alt_name value=\"Quorvane\"/>\n"
        "    <version value=\"1.6.0\"/>\n"
        "    <takes_effect value=\"reboot\"/>\n"
        "    <devices>\n"
        "        <device>\n"
        "            <device_id value=\"0000:81:00.0\"/>\n"
        "            <venid value=\"8086\"/>\n"
        "            <devid value=\"24F0\"/>\n"
        "            <subvenid value=\"8086\"/>\n"
        "            <subdevid value=\"00E8\"/>\n"
        "            <macaddress value=\"\"/>\n"
        "            <product_id value=\"Rarud OPA HFI\"/>\n"
        "            <busnumber value=\"0000:81\"/>\n"
        "            <devicenumber value=\"00\"/>\n"
        "            <funcnumber value=\"0\"/>\n"
        "            <slotnumber value=\"\"/>\n"
        "            <nictype value=\"RARUD_OPA\"/>\n"
        "            <fw_item>\n"
        "                <type value=\"ROM\"/>\n"
        "                <firmware_id value=\"00e8\"/>\n"
        "                <version value=\"1.3.0\"/>\n"
        "                <active_version value=\"1.2.3\"/>\n"
        "                <action value=\"upgrade\"/>\n"
        "                <duration value=\"210\"/>\n"
        "                <message value=\"\"/>\n"
        "                <shared value=\"no\"/>\n"
        "            </fw_item>\n"
        "        </device>\n"
        "    </devices>\n"
        "</korvel_rom_discovery>\n";
    EXPECT_EQ(read_whole(report_), expected);
    EXPECT_TRUE(valid_report(report_));
    // A successful save writes no log line.
    EXPECT_EQ(log(), "");
    // Just the report and the log: the temporary file has taken the report's name.
    EXPECT_EQ(files(), (std::vector<std::string>{"nicdiscovery.xml", "rarud_OPA.log"}));
}

TEST_F(DiscoveryReport, ActionRuleAndHighestVersion) {
    struct action_case {
        const char* label;
        version running;
        std::vector<version> images;
        const char* action;
        const char* version_value;
        bool to_flash;
    };
    // The action and the version shown follow different orders. Running 1.9.0 with images 1.9.0
    // and 1.10.0 is an upgrade, as 10 is more than 9, yet the version shown is 1.9.0, whose sort
    // key comes last. Likewise a major of 4294967295 is compared unsigned and beats 9.9.9, while
    // 1.0.0 is shown. "downgrade" and "Nothing" leave the device unmarked for flashing.
    const action_case cases[] = {
        {"newer image", {1, 2, 3}, {{1, 2, 3}, {1, 3, 0}}, "upgrade", "1.3.0", true},
        {"equal image", {1, 3, 0}, {{1, 2, 3}, {1, 3, 0}}, "rewrite", "1.3.0", true},
        {"only older images", {2, 0, 0}, {{1, 2, 3}, {1, 3, 0}}, "downgrade", "1.3.0", false},
        {"no image", {1, 2, 3}, {}, "Nothing", "", false},
        {"newer by number, lower by key",
         {1, 9, 0},
         {{1, 9, 0}, {1, 10, 0}},
         "upgrade",
         "1.9.0",
         true},
        {"newer release", {1, 2, 3}, {{1, 2, 4}}, "upgrade", "1.2.4", true},
        {"equal and newer: newer wins",
         {1, 2, 3},
         {{1, 2, 3}, {1, 2, 4}},
         "upgrade",
         "1.2.4",
         true},
        {"negative major is huge",
         {9, 9, 9},
         {{4294967295u, 0, 0}, {1, 0, 0}},
         "upgrade",
         "1.0.0",
         true},
        {"older minor", {1, 3, 0}, {{1, 2, 9}}, "downgrade", "1.2.9", false},
    };
    for (const action_case& c : cases) {
        SCOPED_TRACE(c.label);
        set_inventory({adapter("0000:81:00.0", c.running, c.images)});
        ASSERT_EQ(xml_discovery_report(), 0);
        const std::string report = read_whole(report_);
        // The header has a version leaf too (1.6.0), so the search for the leaves starts at the
        // firmware item.
        const size_t item = report.find("<fw_item>");
        EXPECT_EQ(leaf_value(report, "action", item), c.action);
        EXPECT_EQ(leaf_value(report, "version", item), c.version_value);
        // The writer also marks the record itself, and that mark must agree with the action in the
        // file.
        EXPECT_EQ((g_ninfo[0].flags & nic_to_flash) != 0, c.to_flash);
        EXPECT_TRUE(valid_report(report_));
    }
}

TEST_F(DiscoveryReport, BusPartsOfAnAddress) {
    struct bus_case {
        std::optional<std::string> address;
        const char* bus;
        const char* device;
        const char* function;
    };
    // The bus is what stands before the last colon, the device runs from the second colon to the
    // next dot, and the function follows the last dot. So "a:b:c:d.e" gives "a:b:c", "c:d" and
    // "e". A part whose separators are missing or in the wrong order is empty, as the device of
    // "0000:81.00:1" is; nothing here checks that the address is valid.
    const bus_case cases[] = {
        {"0000:81:00.0", "0000:81", "00", "0"},
        {"ffff:ff:1f.7", "ffff:ff", "1f", "7"},
        {std::nullopt, "", "", ""},
        {"", "", "", ""},
        {"0000:81", "0000", "", ""},
        {"0000:81:00", "0000:81", "", ""},
        {"0000:81.00:1", "0000:81.00", "", "00:1"},
        {"0000:81:00.0.1", "0000:81", "00", "1"},
        {"a:b:c:d.e", "a:b:c", "c:d", "e"},
        {"::.", ":", "", ""},
    };
    for (const bus_case& c : cases) {
        SCOPED_TRACE(c.address.value_or("(absent)"));
        EXPECT_EQ(report_bus_number(c.address), c.bus);
        EXPECT_EQ(report_device_number(c.address), c.device);
        EXPECT_EQ(report_function_number(c.address), c.function);
    }
}

TEST_F(DiscoveryReport, OnlyCompleteAdaptersInInventoryOrder) {
    nic_info no_card_type;  // a function whose probes gave no complete result
    no_card_type.pinterfacename = "0000:82:00.0";
    no_card_type.pbus_info = "0000:82:00.0";
    nic_info second = adapter("0000:83:00.1", {1, 0, 0}, {});
    second.sub_dev_id = 0xabcd;
    // The incomplete record stands between two complete ones: skipping it must neither end the
    // list nor disturb the next device.
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {{1, 2, 3}}), no_card_type, second});
    ASSERT_EQ(xml_discovery_report(), 0);
    const std::string report = read_whole(report_);
    size_t first = report.find("<device>");
    size_t next = report.find("<device>", first + 1);
    ASSERT_NE(next, std::string::npos);
    // Two devices for three records.
    EXPECT_EQ(report.find("<device>", next + 1), std::string::npos);
    EXPECT_EQ(leaf_value(report, "device_id", first), "0000:81:00.0");
    EXPECT_EQ(leaf_value(report, "device_id", next), "0000:83:00.1");
    // The id is written as four upper-case hex digits.
    EXPECT_EQ(leaf_value(report, "subdevid", next), "ABCD");
    EXPECT_EQ(leaf_value(report, "funcnumber", next), "1");
    EXPECT_TRUE(valid_report(report_));
}

TEST_F(DiscoveryReport, NoCompleteAdapterStillWritesAnEmptyDevicesList) {
    set_inventory({nic_info{}});
    ASSERT_EQ(xml_discovery_report(), 0);
    const std::string report = read_whole(report_);
    // Without devices the list is one self-closing element, and the header before it stays.
    EXPECT_NE(
        report.find(
            "    <takes_effect value=\"reboot\"/>\n    <devices/>\n</korvel_rom_discovery>\n"),
        std::string::npos)
        << report;
    EXPECT_TRUE(valid_report(report_));
}

TEST_F(DiscoveryReport, ValuesAreWrittenWholeAndEscaped) {
    nic_info nic = adapter("0000:81:00.0", {1, 2, 3}, {{1, 2, 3}});
    // 100 KiB, far more than a fixed-size line buffer would be likely to hold.
    const std::string long_name(100 * 1024, 'n');
    nic.pxmlName[0] = long_name + "&<>\"'%s";
    // Card type bytes that are not UTF-8, and control characters XML cannot carry.
    nic.dev_type = std::string("e8\x01\xff\xc3\xa9\t", 7);
    set_inventory({nic});
    ASSERT_EQ(xml_discovery_report(), 0);
    const std::string report = read_whole(report_);
    // The apostrophe needs no escape in a value within double quotes, and "%s" has to come out as
    // text, not be taken as a format.
    EXPECT_EQ(leaf_value(report, "product_id"), long_name + "&amp;&lt;&gt;&quot;'%s");
    // The bytes 01 and ff each become "?", while the valid two-byte sequence c3 a9 passes. The tab
    // is written as a character reference because an XML reader turns a literal tab in an
    // attribute into a space.
    EXPECT_EQ(leaf_value(report, "firmware_id"), "e8??\xc3\xa9&#9;");
    EXPECT_NE(report.find("</korvel_rom_discovery>\n"), std::string::npos);
    EXPECT_TRUE(valid_report(report_));
}

TEST_F(DiscoveryReport, XmlSafeValueKeepsWhatXmlCarries) {
    struct safe_case {
        std::string in;
        std::string out;
    };
    // One "?" replaces each rejected byte, not each sequence: the surrogate ed a0 80 gives three.
    // Tab, line feed and carriage return pass unchanged, since escaping them is not this
    // function's work. The case with a NUL gives its length, as the literal would otherwise end
    // there.
    const safe_case cases[] = {
        {"plain", "plain"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {std::string("nul\0x", 5), "nul?x"},
        {"\x1b[31m", "?[31m"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc3", "?"},                 // cut sequence
        {"\xc0\xaf", "??"},            // overlong
        {"\xed\xa0\x80", "???"},       // surrogate
        {"\xef\xbf\xbe", "???"},       // U+FFFE is not an XML character
        {"\xf4\x90\x80\x80", "????"},  // beyond U+10FFFF
        {"\x80x", "?x"},
    };
    for (const safe_case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xml_safe_value(c.in), c.out);
    }
}

TEST_F(DiscoveryReport, ASecondReportReplacesTheFirst) {
    {
        // The inner block closes the stream, so the old text is on disk before the writer runs.
        std::ofstream old(report_);
        // The old text is longer than the new report: if the file were overwritten in place
        // without being cut, its tail would follow the root element and make the report invalid.
        old << "an older report, longer than the one that replaces it" << std::string(10000, '.')
            << "\n";
    }
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {})});
    ASSERT_EQ(xml_discovery_report(), 0);
    // rfind with position 0 matches at the start or nowhere, which makes it a starts-with test.
    EXPECT_EQ(read_whole(report_).rfind("<?xml", 0), 0u);
    EXPECT_TRUE(valid_report(report_));
    EXPECT_EQ(files(), (std::vector<std::string>{"nicdiscovery.xml", "rarud_OPA.log"}));
}

TEST_F(DiscoveryReport, TheReportIsReadableLikeAnyCreatedFile) {
    // The umask belongs to the whole process, so it is fixed here and put back after the call.
    // Mode 0666 under umask 022 gives the 0644 expected below, where a file made by mkstemp alone
    // would have 0600.
    const mode_t saved = ::umask(022);
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {})});
    ASSERT_EQ(xml_discovery_report(), 0);
    ::umask(saved);
    struct stat info {};
    ASSERT_EQ(::stat(report_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(DiscoveryReport, AReportThatCannotBeSavedIsOneErrorLineAndChangesNothing) {
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {})});

    // A directory that does not exist: no temporary file can be made.
    g_XMLDiscoveryReport = (dir_ / "missing" / "nicdiscovery.xml").string();
    EXPECT_EQ(xml_discovery_report(), 1);

    // A directory where the report should be: the rename fails.
    fs::create_directories(dir_ / "taken.xml" / "inside");
    g_XMLDiscoveryReport = (dir_ / "taken.xml").string();
    EXPECT_EQ(xml_discovery_report(), 1);
    // The directory in the way must survive with its content.
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.xml" / "inside"));

    const std::string text = log();
    const std::string missing =
        "Failed to save the discovery report " + (dir_ / "missing" / "nicdiscovery.xml").string() +
        ": cannot create a temporary file beside it: No such file or directory\n\n";
    const std::string taken = "Failed to save the discovery report " +
                              (dir_ / "taken.xml").string() +
                              ": cannot rename the temporary file over it: Is a directory\n\n";
    EXPECT_NE(text.find(missing), std::string::npos) << text;
    EXPECT_NE(text.find(taken), std::string::npos) << text;
    // One failed save gives one log entry, so two calls give two tags and two times.
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 4) << "two lines, each a tag and a time";
    EXPECT_EQ(text.rfind(tag_error, 0), 0u);
    // No temporary file is left behind.
    EXPECT_EQ(files(), (std::vector<std::string>{"rarud_OPA.log", "taken.xml"}));
}

TEST_F(DiscoveryReport, RecordsBeyondTheInventoryCountAreNotWritten) {
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {}), adapter("0000:82:00.0", {1, 2, 3}, {})});
    // Two records but a count of one: the count, not the size of the vector, bounds what is
    // written.
    g_nNics = 1;
    ASSERT_EQ(xml_discovery_report(), 0);
    const std::string report = read_whole(report_);
    EXPECT_EQ(report.find("0000:82:00.0"), std::string::npos);
    // More images than the record can hold are never read past.
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {})});
    // The record was built without images; just the count claims a thousand.
    g_ninfo[0].fw_count = 1000;
    ASSERT_EQ(xml_discovery_report(), 0);
    EXPECT_TRUE(valid_report(report_));
}

}  // namespace
