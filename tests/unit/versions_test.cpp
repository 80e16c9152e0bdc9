// Version texts: the split into three numbers, the hex readers, the sort key,
// the sorted version list and the two comparisons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rarud_OPA.h"

namespace {

struct parse_case {
    const char* text;
    uint32_t major, minor, release;
};

TEST(Parseversions, SplitsTextsIntoThreeNumbers) {
    // The table keeps only pointers into these two strings, so they must be declared before it and
    // outlive the loop.
    const std::string long_text(10000, '7');
    const std::string long_dotted = std::string(5000, '9') + "." + std::string(5000, '8');
    // From the second dot on, the digits are joined: "10.4.2.0.5" gives release 205. A text
    // without dots gives zeros unless it holds "0x", when its hex digits become the release, cut
    // to the low 32 bits. A negative part wraps, so -1 becomes 4294967295.
    const parse_case cases[] = {
        {"1.27.0", 1, 27, 0},
        {"1.2", 1, 2, 0},
        {"1.2.3.4", 1, 2, 34},
        {"10.4.2.0.5", 10, 4, 205},
        {"1.2.3456", 1, 2, 345},
        {"1.2.3-beta", 1, 2, 3},
        {"R1.2.3", 0, 2, 3},
        {".5", 0, 5, 0},
        {"0x1A", 0, 0, 26},
        {"ab0x12", 0, 0, 0xab012},
        {"0x123456789", 0, 0, 0x23456789},
        {"0x", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"-1.0.0", 4294967295u, 0, 0},
        {" 7.-2.3", 7, 4294967294u, 3},
        {"1234.56789.1", 123, 567, 1},  // long parts keep their first three characters
        {long_text.c_str(), 0, 0, 0},
        {long_dotted.c_str(), 999, 888, 0},
    };
    for (const parse_case& c : cases) {
        // Shortened so that a failure does not print ten thousand characters.
        SCOPED_TRACE(std::string(c.text).substr(0, 40));
        // 11 is not expected in any row, so an output left unwritten is noticed.
        uint32_t major = 11, minor = 11, release = 11;
        EXPECT_EQ(parseversions(c.text, &major, &minor, &release), 0);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(release, c.release);
    }
}

// Characters that are not hex digits are skipped and do not end the number: "ab0x12" is read as
// ab012, or 700434. Beyond eight digits the upper ones fall out of the 32 bits.
TEST(HexReaders, HexadecimalToDecimalCountsEveryHexDigit) {
    EXPECT_EQ(hexadecimalToDecimal("0x1A"), 26u);
    EXPECT_EQ(hexadecimalToDecimal("ab0x12"), 700434u);
    EXPECT_EQ(hexadecimalToDecimal("0x123456789"), 591751049u);
    EXPECT_EQ(hexadecimalToDecimal("0x"), 0u);
    EXPECT_EQ(hexadecimalToDecimal("f f\x80"), 0xffu);
    EXPECT_EQ(hexadecimalToDecimal("FFFFFFFF"), 0xffffffffu);
}

// Unlike the reader above, this one stops at the first character outside its classes, so "0x12"
// gives 0. The characters from '*' to '?' count by their low four bits: '-' is 0x2D and gives D,
// hence "-1" is 0xD1.
TEST(HexReaders, AxtoiReadsAtMostFourDigitsOfItsClasses) {
    struct axtoi_case {
        const char* text;
        int32_t value;
    };
    const axtoi_case cases[] = {
        {"8086", 32902}, {"24f0", 9456},  {"24F0", 9456},  {"1234567", 4660},
        {"0x12", 0},     {"-1", 0xD1},    {"*+,", 0xABC},  {":;<=>?", 0xABCD},
        {"", 0},         {"g1", 0},       {"00E8", 0xE8},  {"e8", 0xE8},
        {"12 4", 0x12},  {"\xff", 0},     {"ffff", 0xffff},
    };
    for (const axtoi_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(axtoi(c.text), c.value);
    }
}

TEST(VersionSortKey, KeysFollowTheDigitSequence) {
    EXPECT_EQ(version_sort_key(1, 27, 0), 1270000000);
    EXPECT_EQ(version_sort_key(1, 9, 0), 1900000000);
    EXPECT_EQ(version_sort_key(1, 10, 0), 1100000000);
    EXPECT_EQ(version_sort_key(12, 3, 0), version_sort_key(1, 23, 0));
    EXPECT_EQ(version_sort_key(12, 3, 0), 1230000000);
    EXPECT_EQ(version_sort_key(0, 0, 26), 26000000);
    EXPECT_EQ(version_sort_key(123456, 789012, 3), 1234567890);
    EXPECT_EQ(version_sort_key(4294967295u, 0, 0), -100000000);
    // A minus sign after the first component stops the reading in front of it.
    EXPECT_EQ(version_sort_key(1, 4294967295u, 0), 1);
    EXPECT_EQ(version_text(4294967295u, 0, 0), "-1.0.0");
}

// These compare part by part, so their order differs from that of the sort key: 1.10.0 is newer
// than 1.9.0 but has the smaller key, and a major of 4294967295 is the largest here but sorts as
// -1.
TEST(Comparisons, NewerAndSameCompareUnsignedComponents) {
    EXPECT_TRUE(is_newer_fw(1, 10, 0, 1, 9, 0));
    EXPECT_TRUE(is_newer_fw(1, 10, 0, 1, 9, 5));
    EXPECT_FALSE(is_newer_fw(1, 99, 99, 2, 0, 0));
    EXPECT_FALSE(is_newer_fw(1, 2, 3, 1, 2, 3));
    EXPECT_TRUE(is_newer_fw(1, 2, 4, 1, 2, 3));
    EXPECT_TRUE(is_newer_fw(4294967295u, 0, 0, 99, 99, 99));
    EXPECT_TRUE(is_same_fw(1, 2, 3, 1, 2, 3));
    EXPECT_FALSE(is_same_fw(1, 2, 3, 1, 2, 4));
}

class VersionList : public ::testing::Test {
protected:
    // The list is built for adapter 0, so that entry has to exist.
    void SetUp() override { g_ninfo.assign(1, nic_info{}); }
    void TearDown() override { g_ninfo.clear(); }

    void set_images(const std::vector<const char*>& versions) {
        nic_info& nic = g_ninfo[0];
        // Only the first fw_count entries are read, so values from a longer earlier set may stay
        // behind them.
        nic.fw_count = static_cast<int32_t>(versions.size());
        for (size_t i = 0; i < versions.size(); ++i) {
            uint32_t major = 0;
            parseversions(versions[i], &major, &nic.uFwROMmin[i], &nic.uFwROMrel[i]);
            nic.uFwROMmaj[i] = static_cast<int32_t>(major);
        }
    }

    std::vector<std::string> sorted() {
        std::vector<std::string> list;
        build_fw_version_list(0, list);
        return list;
    }
};

TEST_F(VersionList, SortsBySortKeyNotByNumbers) {
    set_images({"1.9.0", "1.10.0"});
    EXPECT_EQ(sorted(), (std::vector<std::string>{"1.10.0", "1.9.0"}));
    set_images({"1.3.0", "1.2.3", "1.10.0"});
    EXPECT_EQ(sorted(), (std::vector<std::string>{"1.10.0", "1.2.3", "1.3.0"}));
    set_images({"-1.0.0", "1.0.0"});
    EXPECT_EQ(sorted(), (std::vector<std::string>{"-1.0.0", "1.0.0"}));
    set_images({"2.0.0", "2.0.0", "1.0.0"});
    EXPECT_EQ(sorted(), (std::vector<std::string>{"1.0.0", "2.0.0", "2.0.0"}));
    set_images({});
    EXPECT_TRUE(sorted().empty());
}

TEST_F(VersionList, EqualKeysAreExchangedByTheSwap) {
    // sort_fw takes the number of rows from the adapter, so this must match the vectors' length.
    g_ninfo[0].fw_count = 3;
    std::vector<std::string> rows = {"a", "b", "c"};
    std::vector<int64_t> keys = {5, 5, 1};
    sort_fw(0, rows, keys);
    EXPECT_EQ(keys, (std::vector<int64_t>{1, 5, 5}));
    EXPECT_EQ(rows, (std::vector<std::string>{"c", "b", "a"}));

    set_images({"12.3.0", "1.23.0", "0.0.1"});
    EXPECT_EQ(sorted(), (std::vector<std::string>{"0.0.1", "1.23.0", "12.3.0"}));
}

TEST_F(VersionList, HoldsEveryImageAnAdapterCanHold) {
    std::vector<std::string> texts;
    std::vector<const char*> versions;
    for (int i = 0; i < k_max_fw_entries; ++i) {
        texts.push_back("1." + std::to_string(k_max_fw_entries - i) + ".0");
    }
    // Pointers are taken only once texts is complete, because a growing vector moves its strings
    // and would leave earlier c_str() results dangling.
    for (const std::string& t : texts) {
        versions.push_back(t.c_str());
    }
    set_images(versions);
    std::vector<std::string> list = sorted();
    // front() and back() are undefined on an empty list, so a wrong size ends the test here.
    ASSERT_EQ(list.size(), static_cast<size_t>(k_max_fw_entries));
    EXPECT_EQ(list.front(), "1.100.0");  // keys 1100000000 and up: 1.100.0 ties 1.10.0 and 1.1.0
    EXPECT_EQ(list.back(), "1.99.0");    // key 1990000000
}

}  // namespace
