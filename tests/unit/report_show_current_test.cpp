// The -c display over hand-made inventory records: every line of a block as
// written (spaces and tabs counted), the rows in sort-key order, the Nothing
// row, and which records get a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rarud_OPA.h"
#include "modes/show_current.h"
#include "support/test_support.h"

namespace {

// Captures what print_installed_firmware writes to standard output for hand-built records and
// compares it with text assembled here. The expected text is built from small parts: this padding
// helper, the fixed heading lines that block_head joins, and the row helpers for what stands under
// the rule. A block ends with an empty line, which the tests add themselves. The fixture loads
// g_ninfo and g_nNics through set_inventory, and its SetUp and TearDown clear them, as they are
// shared by the tests of the process.
std::string spaces(size_t n) {
    return std::string(n, ' ');
}

// The fixed lines of every block, spelled out by their counts of spaces.
const std::string k_heading = " PCI-ID" + spaces(14) + "\t\tNIC\n";
const std::string k_columns = spaces(5) + "(Installed)" + spaces(11) + "(Available)\n";
const std::string k_names = spaces(5) + "Image" + spaces(6) + "Version" + spaces(6) + "Image" +
                            spaces(8) + "Version" + spaces(5) + "\t Interface\n";
const std::string k_rule = std::string(72, '-') + "\n";

// The row that carries the running version, together with the first catalogue version in sort-key
// order.
std::string first_row(const std::string& running, const std::string& available,
                      const std::string& interface) {
    return spaces(6) + "ROM" + spaces(7) + running + spaces(7) + "ROM\t  " + available + "\t  " +
           interface + "\n";
}

// Stands in for the first row when the catalogue has no version. Its padding is not that of
// first_row: six spaces before the second ROM instead of seven, and tabs around the last columns.
std::string nothing_row(const std::string& running, const std::string& interface) {
    return spaces(6) + "ROM" + spaces(7) + running + spaces(6) + "ROM\t\tNothing\t\t" + interface +
           "\n";
}

// A further catalogue version: the installed half stays blank, but the interface is repeated.
std::string continuation_row(const std::string& available, const std::string& interface) {
    return spaces(20) + "\t\t\t  " + available + "\t  " + interface + "\n";
}

// The name may be empty, as it is for an adapter without a catalogue version; the space and tab
// around it stay.
std::string block_head(const std::string& ids, const std::string& name) {
    return k_heading + ids + " \t" + name + " \n\n" + k_columns + k_names + k_rule;
}

using support::adapter;
using support::version;

class ShowCurrent : public ::testing::Test {
  protected:
    void SetUp() override {
        g_iFlag = opt_show_current;
        g_ninfo.clear();
        g_nNics = 0;
    }
    void TearDown() override {
        g_iFlag = 0;
        g_ninfo.clear();
        g_nNics = 0;
    }

    void set_inventory(std::vector<nic_info> records) {
        g_ninfo = std::move(records);
        // The display reads the count as well as the vector, so they are set together.
        g_nNics = static_cast<int32_t>(g_ninfo.size());
    }

    static std::string printed() {
        ::testing::internal::CaptureStdout();
        print_installed_firmware();
        // Text still in the stdio buffer has not yet reached the file that gtest captures into.
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(ShowCurrent, RowsFollowTheSortKeyNotTheVersionNumbers) {
    // Given as 1.3.0, 1.2.3, 1.10.0 and expected as 1.10.0, 1.2.3, 1.3.0: the order of text, where
    // "1.1" comes before "1.2".
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {{1, 3, 0}, {1, 2, 3}, {1, 10, 0}})});
    const std::string expected = block_head("8086-24F0-8086-00E8", "Rarud OPA HFI") +
                                 first_row("1.2.3", "1.10.0", "0000:81:00.0") +
                                 continuation_row("1.2.3", "0000:81:00.0") +
                                 continuation_row("1.3.0", "0000:81:00.0") + "\n";
    EXPECT_EQ(printed(), expected);
}

TEST_F(ShowCurrent, RowCountsFollowTheCatalogue) {
    struct row_case {
        const char* label;
        std::vector<version> images;
        std::string rows;
    };
    // Equal versions are not merged: two entries of 1.4.0 give two rows.
    const row_case cases[] = {
        {"no catalogue version", {}, nothing_row("1.2.3", "0000:81:00.0")},
        {"one catalogue version", {{2, 0, 0}}, first_row("1.2.3", "2.0.0", "0000:81:00.0")},
        {"two equal versions",
         {{1, 4, 0}, {1, 4, 0}},
         first_row("1.2.3", "1.4.0", "0000:81:00.0") + continuation_row("1.4.0", "0000:81:00.0")},
    };
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.label);
        set_inventory({adapter("0000:81:00.0", {1, 2, 3}, c.images)});
        // The adapter name is expected only where there is an image to go with it.
        EXPECT_EQ(printed(),
                  block_head("8086-24F0-8086-00E8", c.images.empty() ? "" : "Rarud OPA HFI") +
                      c.rows + "\n");
    }
}

TEST_F(ShowCurrent, OnlyCompleteAdaptersGetABlockInInventoryOrder) {
    nic_info other_vendor;  // a zero record, as the builder leaves one
    nic_info no_version = adapter("0000:82:00.0", {0, 0, 0}, {{1, 0, 0}});
    // This record has a card type and a catalogue version, but with its flags cleared no running
    // version is known, and that alone keeps it from getting a block.
    no_version.flags = 0;
    no_version.dev_type = "00e8";
    nic_info second = adapter("0000:83:00.0", {1, 0, 0}, {{1, 1, 0}}, "Second");
    second.sub_dev_id = 0xabcd;
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {}), other_vendor, no_version, second});

    // The first adapter has no images, so its block has an empty name and the Nothing row; the two
    // incomplete records leave no gap before the next block.
    const std::string expected = block_head("8086-24F0-8086-00E8", "") +
                                 nothing_row("1.2.3", "0000:81:00.0") + "\n" +
                                 block_head("8086-24F0-8086-ABCD", "Second") +
                                 first_row("1.0.0", "1.1.0", "0000:83:00.0") + "\n";
    EXPECT_EQ(printed(), expected);
}

TEST_F(ShowCurrent, NothingIsPrintedWithoutACompleteAdapter) {
    set_inventory({nic_info{}, nic_info{}});
    // Not even the heading is printed.
    EXPECT_EQ(printed(), "");
    set_inventory({});
    EXPECT_EQ(printed(), "");
}

TEST_F(ShowCurrent, LongTextsAreNeverCut) {
    const std::string name(3000, 'N');
    const std::string address = "0000:81:00.0" + std::string(2000, 'x');
    // The address appears in the first row and again in the continuation row, so both kinds of row
    // are tried with a long text.
    nic_info nic = adapter(address, {1, 2, 3}, {{1, 2, 4}, {1, 2, 5}}, name);
    set_inventory({nic});
    const std::string expected = block_head("8086-24F0-8086-00E8", name) +
                                 first_row("1.2.3", "1.2.4", address) +
                                 continuation_row("1.2.5", address) + "\n";
    EXPECT_EQ(printed(), expected);
}

TEST_F(ShowCurrent, PercentSignsArePrintedAsThemselves) {
    // The name is data and must never serve as a format string: "%n" there would make printf write
    // to memory.
    set_inventory({adapter("0000:81:00.0", {1, 2, 3}, {{1, 2, 3}}, "100% %s %n name")});
    const std::string out = printed();
    EXPECT_NE(out.find("8086-24F0-8086-00E8 \t100% %s %n name \n\n"), std::string::npos) << out;
}

TEST_F(ShowCurrent, NegativeAndHugeVersionsPrintAsSignedNumbers) {
    // A catalogue major written -1.0.0 is stored as 4294967295 and prints as -1.
    set_inventory({adapter("0000:81:00.0", {4294967295u, 0, 0}, {{4294967295u, 0, 0}, {1, 0, 0}})});
    // The sign also decides the order: "-1.0.0" sorts before "1.0.0", although its stored number
    // is the larger one.
    const std::string expected = block_head("8086-24F0-8086-00E8", "Rarud OPA HFI") +
                                 first_row("-1.0.0", "-1.0.0", "0000:81:00.0") +
                                 continuation_row("1.0.0", "0000:81:00.0") + "\n";
    EXPECT_EQ(printed(), expected);
}

}  // namespace
