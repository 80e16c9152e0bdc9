// Tests of the address parser and the two adapter probes: their line scans
// over tool outputs held in memory, and the probes through the simulated
// server's tools.
#include "common/common_utilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "simserver/simserver.h"
#include "support/test_support.h"
#include "os/system_paths.h"

extern "C" {
#include <pci/pci.h>
}

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// pci_filter_parse_pciid

constexpr int k_any = -1;

// One row holds an input, the message expected for it and the filter after the call. Refused
// inputs have expected fields too, because parts parsed before the bad one stay stored:
// "0000:81:20.0" leaves domain 0 and bus 0x81 set, while slot and func remain k_any.
struct parse_case {
    const char* input;
    const char* message;          // null: accepted
    int domain, bus, slot, func;  // filter fields afterwards (k_any: left as it was)
};

// The tests compare these texts character by character, so a change of wording in the parser must
// be made here as well.
constexpr char k_bad_domain[] = "Invalid domain number";
constexpr char k_bad_bus[] = "Invalid bus number";
constexpr char k_no_separator[] = "Invalid input. Either colon or dot missing!";
constexpr char k_bad_slot[] = "Invalid slot number";
constexpr char k_bad_function[] = "Invalid function number";

// The limits come in pairs of rows: slot 1f (31) passes and 20 (32) is refused, function 7 passes
// and 8 is refused. The parts are checked from left to right, so "10000" reports its domain
// although its separators are missing too.
const parse_case k_parse_cases[] = {
    {"0000:81:00.0", nullptr, 0, 0x81, 0, 0},
    {"ffff:ff:1f.7", nullptr, 0xffff, 0xff, 31, 7},
    {"01ff:05:00.1", nullptr, 0x1ff, 5, 0, 1},  // beyond 0xff: still a domain
    {"1000:05:00.0", nullptr, 0x1000, 5, 0, 0},
    {"ABCD:8F:1E.3", nullptr, 0xabcd, 0x8f, 0x1e, 3},
    {"*:*:*.*", nullptr, k_any, k_any, k_any, k_any},
    {"::.", nullptr, k_any, k_any, k_any, k_any},
    {"0000:81:00.", nullptr, 0, 0x81, 0, k_any},
    {"0000:*:03.*", nullptr, 0, k_any, 3, k_any},
    {"0000:8g:00.0", nullptr, 0, 8, 0, 0},  // leading hex digits only
    {"0000:81:0z.6x", nullptr, 0, 0x81, 0, 6},
    {"0000:181:00.0", nullptr, 0, 0x18, 0, 0},     // the bus part is at most two characters
    {"0000:81:123.0", nullptr, 0, 0x81, 0x12, 0},  // so is the slot part
    {"10000:81:00.0", k_bad_domain, k_any, k_any, k_any, k_any},  // never read as 1000
    {"-1:81:00.0", k_bad_domain, k_any, k_any, k_any, k_any},
    {"10000", k_bad_domain, k_any, k_any, k_any, k_any},  // the domain is checked first
    {"0000:-1:00.0", k_bad_bus, 0, k_any, k_any, k_any},
    {"0000:-1", k_bad_bus, 0, k_any, k_any, k_any},
    {"0000:81:00", k_no_separator, 0, 0x81, k_any, k_any},
    {"0000.0", k_no_separator, 0, k_any, k_any, k_any},
    {"", k_no_separator, k_any, k_any, k_any, k_any},
    {"*", k_no_separator, k_any, k_any, k_any, k_any},
    {"0000:81:20.0", k_bad_slot, 0, 0x81, k_any, k_any},
    {"0000:81:-1.0", k_bad_slot, 0, 0x81, k_any, k_any},
    {"0000:81:00.8", k_bad_function, 0, 0x81, 0, k_any},
    {"0000:81:00.-1", k_bad_function, 0, 0x81, 0, k_any},
    {"0000:81:00.123456789abcdef0123", k_bad_function, 0, 0x81, 0, k_any},
};

TEST(PciFilterParsePciid, ParsesAddressesAndNamesTheFirstBadPart) {
    for (const parse_case& c : k_parse_cases) {
        SCOPED_TRACE("input \""s + c.input + "\"");
        pci_filter filter;
        // The k_any expectations rest on this call, which sets each address field to -1; a field
        // that still holds -1 afterwards was not written by the parser.
        pci_filter_init(nullptr, &filter);
        // The copy is compared with the input after the call, to show that the parser does not cut
        // the caller's string at its separators in place.
        const std::string before = c.input;
        const char* message = pci_filter_parse_pciid(&filter, c.input);
        if (c.message == nullptr) {
            // The message is streamed only when the check fails, and in that case it is not null.
            EXPECT_EQ(message, nullptr) << message;
        } else {
            // ASSERT leaves the whole test, so the rows after a missing message are not run.
            ASSERT_NE(message, nullptr);
            EXPECT_STREQ(message, c.message);
        }
        EXPECT_EQ(filter.domain, c.domain);
        EXPECT_EQ(filter.bus, c.bus);
        EXPECT_EQ(filter.slot, c.slot);
        EXPECT_EQ(filter.func, c.func);
        EXPECT_EQ(before, c.input);
    }
}

TEST(PciFilterParsePciid, LeavesFieldsOfEmptyPartsAsTheyWere) {
    pci_filter filter;
    pci_filter_init(nullptr, &filter);
    ASSERT_EQ(pci_filter_parse_pciid(&filter, "0001:02:03.4"), nullptr);
    // Stars and an empty slot part alike leave the earlier 1, 2, 3 and 4 in place. A caller that
    // reuses a filter and wants wildcards must therefore initialise it again first.
    ASSERT_EQ(pci_filter_parse_pciid(&filter, "*:*:.*"), nullptr);
    EXPECT_EQ(filter.domain, 1);
    EXPECT_EQ(filter.bus, 2);
    EXPECT_EQ(filter.slot, 3);
    EXPECT_EQ(filter.func, 4);
}

TEST(CmpPciIdNums, ComparesWithoutRegardToCase) {
    const std::string a = "0000:AB:00.0", b = "0000:ab:00.0", c = "0000:ac:00.0";
    // Only this check depends on folding case: 'A' is 0x41 and 'a' is 0x61, so a plain byte
    // comparison would not give 0. The two checks below would keep their signs either way.
    EXPECT_EQ(cmp_pci_id_nums(&a, &b), 0);
    EXPECT_LT(cmp_pci_id_nums(&b, &c), 0);
    EXPECT_GT(cmp_pci_id_nums(&c, &a), 0);
}

// ---------------------------------------------------------------------------
// The line scans of the probes, over outputs held in memory

/// Runs a scan over output as the stream of a pipe would deliver it.
int32_t scan(int32_t (*scanner)(FILE*, text*), const std::string& output, text* result) {
    // The stream reads straight from this copy, so it has to live until fclose. Its length comes
    // from the string and not from a search for NUL, which lets the rows with NUL bytes hand over
    // everything behind them.
    std::string buffer = output;
    FILE* stream = fmemopen(buffer.data(), buffer.size(), "r");
    // The "no output" rows pass a size of 0, which a C library may refuse. The -1 matches no row's
    // expected result, so such a row cannot pass unnoticed.
    if (stream == nullptr) {
        ADD_FAILURE() << "fmemopen";
        return -1;
    }
    const int32_t status = scanner(stream, result);
    std::fclose(stream);
    return status;
}

// The text has three outcomes that callers can tell apart: absent when no line matched, empty when
// a line matched but nothing was left of it, and otherwise the cut value. The result alone does
// not separate the first two: "loader file version: none" gives 1 with an empty text, while no
// output gives 1 with no text.
struct probe_case {
    const char* name;
    std::string output;
    int32_t result;
    std::optional<std::string> text;  // nullopt: left absent
};

const std::string k_line_of_digits = "loader file version: " + std::string(100000, '7') + "\n";

// The search text is 19 characters long and copying starts at index 20, so for a match at the line
// start exactly one separator is skipped; without one, "loader file version1.2.3" loses its 1.
// Digits, dots and slashes survive the copy. In the row with 490 leading characters the first
// piece ends inside the search text, so neither piece contains it whole. The s suffix keeps the
// bytes after a NUL, and "\0009.9" is a NUL followed by 9.9.
const probe_case k_version_cases[] = {
    {"search text in another case", "Loader File Version: 1.2.3\n", 0, "1.2.3"},
    {"line end dropped", "loader file version: 10.4.2\n", 0, "10.4.2"},
    {"letters and dash dropped", "loader file version: ver1.2-rc3\n", 0, "1.23"},
    {"slash kept, high bytes dropped", "loader file version: 1/2\xb9\xff.3\n", 0, "1/2.3"},
    {"last line without line end", "loader file version: 1.2.3", 0, "1.2.3"},
    {"only the first matching line",
     "hfi1_eprom 10.9\nloader file version: 1.0.0\nloader file version: 2.0.0\n", 0, "1.0.0"},
    {"no matching line", "driver file version: 1.2.3\n", 1, std::nullopt},
    {"no output", "", 1, std::nullopt},
    {"matching line without a kept character", "loader file version: none\n", 1, ""},
    {"matching line that ends after the separator", "loader file version:\n", 1, ""},
    {"search text inside the line", "xx loader file version: 3.4\n", 0, "3.4"},
    {"one separator, no blank", "loader file version:1.2.3\n", 0, "1.2.3"},
    {"no separator: the first character after the search text is skipped",
     "loader file version1.2.3\n", 0, ".2.3"},
    {"copying starts at the line's 21st character, not after the search text",
     "1.2.3.4.5.6.7.8.9.0.1 loader file version\n", 0, "1"},
    {"a line of 100,000 characters gives at most 49", k_line_of_digits, 0, std::string(49, '7')},
    {"search text in the second piece of a long line",
     std::string(600, 'x') + "loader file version: 4.5.6" + std::string(99374, 'x') + "\n", 0,
     "4.5.6"},
    {"search text across two pieces is not seen",
     std::string(490, 'x') + "loader file version: 1.2.3\n", 1, std::nullopt},
    {"a NUL byte ends the line", "loader file version: 1.2\0009.9\n"s, 0, "1.2"},
    {"NUL byte before the search text", "\0loader file version: 1.2.3\n"s, 1, std::nullopt},
    {"the line after a NUL byte is read",
     "junk\0loader file version: 9\nloader file version: 1.2.3\n"s, 0, "1.2.3"},
};

// The tab and "Subsystem" make up ten characters, and the text after them is used. For
// "\tSubsystem: 8086:12345678" that is ": 8086:12345678"; removing blanks and cutting after the
// last colon leaves "12345678", whose last four characters are "5678". Without a colon the last
// four are taken from the whole cleaned rest, so "abcdef" gives "cdef".
const probe_case k_card_type_cases[] = {
    {"four hex digits", "\tSubsystem: 8086:abcd\n", 0, "abcd"},
    {"a listing as lspci -nv prints it",
     "81:00.0 0208: 8086:24f0 (rev 11)\n\tSubsystem: 8086:e8a5\n\tFlags: fast devsel\n", 0, "e8a5"},
    {"shorter id gives a shorter card type", "\tSubsystem: 8086:ab\n", 0, "ab"},
    {"only the last four characters", "\tSubsystem: 8086:12345678\n", 0, "5678"},
    {"without a colon the whole cleaned text", "\tSubsystem  abcdef\n", 0, "cdef"},
    {"tabs stay, blanks go", "\tSubsystem: 8086:a b\tc\n", 0, "ab\tc"},
    {"only the first Subsystem line", "\tSubsystem: 8086:abcd\n\tSubsystem: 8086:1234\n", 0,
     "abcd"},
    {"only blanks after the tenth character", "\tSubsystem     \n", 1, ""},
    {"nothing after the colon", "\tSubsystem:\n", 0, ""},
    {"no Subsystem line", "lspci: -s: Invalid slot number\n", 1, std::nullopt},
    {"case matters", "\tsubsystem: 8086:abcd\n", 1, std::nullopt},
    {"no output", "", 1, std::nullopt},
    {"a NUL byte ends the line", "\tSubsystem: 8086:ab\0cd\n"s, 0, "a"},
    {"a line of 100,000 characters is taken in pieces",
     "\tSubsystem: 8086:" + std::string(100000, 'f') + "\n", 0, "ffff"},
};

// The scanner comes in as a function pointer so that both tables share one loop, and the pointer
// pair allows tables of different lengths.
void check_cases(int32_t (*scanner)(FILE*, text*), const probe_case* begin, const probe_case* end) {
    for (const probe_case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        // A new text for each row starts out absent, so a value left by an earlier row cannot
        // satisfy or spoil a nullopt expectation.
        text result;
        EXPECT_EQ(scan(scanner, c->output, &result), c->result);
        // Comparing optionals keeps absent and empty apart, which a comparison of plain strings
        // could not do.
        EXPECT_EQ(result, c->text);
    }
}

TEST(ScanFirmwareVersion, CutsTheVersionFromTheFirstMatchingLine) {
    check_cases(scan_firmware_version, std::begin(k_version_cases), std::end(k_version_cases));
}

TEST(ScanCardType, CutsTheCardTypeFromTheFirstSubsystemLine) {
    check_cases(scan_card_type, std::begin(k_card_type_cases), std::end(k_card_type_cases));
}

// ---------------------------------------------------------------------------
// The probes through the simulated server's tools

/// Runs in the kit's package directory with its root, and restores both.
class ProbeCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The version probe starts its tool by the relative path ./nic_fw/hfi1_eprom, so the
        // working directory decides which tool runs. The root set below does the same for lspci
        // and the sysfs paths.
        cwd_.emplace(server_.package_dir());
        system_paths::set_root_for_testing(server_.root());
    }
    void TearDown() override {
        // The root is global to the process and would otherwise point later tests at a server that
        // no longer exists.
        system_paths::set_root_for_testing("");
        cwd_.reset();
    }

    simserver::server server_;
    // Declared after server_, so it is destroyed first and the process has left the package
    // directory before the server object goes away.
    std::optional<support::working_directory> cwd_;
};

// Two adapters with different versions show that the address decides which one is read; a probe
// that always asked the first adapter would fail on "2.0.1".
TEST_F(ProbeCommands, VersionComesFromHfi1EpromAskedForTheAdapter) {
    server_.add_function({.address = "0000:81:00.0"});
    server_.add_function({.address = "0000:82:00.0"});
    // The blank, the brackets and the letters are dropped while the slash stays, which gives
    // "10.4.2/7".
    server_.set_running_version("10.4.2/7 (build)");
    server_.set_running_version("0000:82:00.0", "2.0.1");
    text version;
    EXPECT_EQ(get_firmware_version("0000:81:00.0", &version), 0);
    EXPECT_EQ(version, "10.4.2/7");
    text other;
    EXPECT_EQ(get_firmware_version("0000:82:00.0", &other), 0);
    EXPECT_EQ(other, "2.0.1");
    const std::string devices = server_.root() + "/sys/bus/pci/devices/";
    // The journal shows each argument in its own brackets. The probe does not pass the bare
    // address but the path of the adapter's resource0 file below the simulated root.
    EXPECT_EQ(server_.journal_lines("hfi1_eprom"),
              (std::vector<std::string>{
                  "hfi1_eprom [-d] [" + devices + "0000:81:00.0/resource0] [-V] [-o]",
                  "hfi1_eprom [-d] [" + devices + "0000:82:00.0/resource0] [-V] [-o]"}));
}

TEST_F(ProbeCommands, VersionIsAbsentWithoutHfi1EpromOrAnAddress) {
    server_.add_function({.address = "0000:81:00.0"});
    // The cast is needed because a bare nullptr has another type than the string literals, and the
    // element type of the list could then not be deduced.
    for (const char* address : {"0000:81:00.0;touch marker", "0000:81:00.0 $(touch marker)", "",
                                static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(address != nullptr ? address : "(null)");
        text version;
        EXPECT_EQ(get_firmware_version(address, &version), 1);
        EXPECT_EQ(version, std::nullopt);
    }
    // The name is relative to the package directory, where a shell started by the probe would have
    // created the file. The empty journal below shows further that the tool was not started at
    // all.
    EXPECT_FALSE(std::filesystem::exists("marker"));
    EXPECT_TRUE(server_.journal_lines("hfi1_eprom").empty());

    // Now the address is valid and the tool is gone. The result is again 1 with no version, but
    // this time the console names the missing tool.
    server_.remove_tool("hfi1_eprom");
    text version;
    testing::internal::CaptureStderr();
    const int32_t result = get_firmware_version("0000:81:00.0", &version);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorex: ./nic_fw/hfi1_eprom: not found\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(version, std::nullopt);
}

TEST_F(ProbeCommands, VersionIsReadFromStandardOutputOnlyAndItsErrorsReachTheConsole) {
    server_.add_function({.address = "0000:81:00.0"});
    struct stream_case {
        const char* name;
        const char* snippet;
        int32_t result;
        std::optional<std::string> version;
        std::string err;
    };
    const stream_case cases[] = {
        {"version on standard output, a warning on standard error",
         "echo 'eprom: warning' >&2\necho 'loader file version: 4.5.6'\nexit 0\n", 0,
         std::string("4.5.6"), "eprom: warning\n"},
        {"version on standard error only", "echo 'loader file version: 4.5.6' >&2\nexit 0\n", 1,
         std::nullopt, "loader file version: 4.5.6\n"},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_tool_script("hfi1_eprom", c.snippet);
        text version;
        // The capture redirects the descriptor itself, so it also receives what the tool, a child
        // process, writes to its standard error.
        testing::internal::CaptureStderr();
        const int32_t result = get_firmware_version("0000:81:00.0", &version);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(version, c.version);
    }
}

TEST_F(ProbeCommands, CardTypeComesFromTheListing) {
    server_.add_function({.address = "0000:81:00.0"});
    text card_type;
    // Only the address was given above, so "e8a5" is the subsystem device that the simulated
    // server gives a function by default.
    EXPECT_EQ(get_card_type("0000:81:00.0", &card_type), 0);
    EXPECT_EQ(card_type, "e8a5");
}

TEST_F(ProbeCommands, CardTypeIsReadFromStandardOutputAndErrorAlike) {
    server_.add_function({.address = "0000:81:00.0"});
    const std::string lspci = server_.root() + "/sbin/lspci";
    {
        // The block closes the script before it is run; until then its text may still sit in the
        // stream's buffer, and the system can refuse to execute a file that is open for writing.
        std::ofstream script(lspci, std::ios::trunc);
        // The doubled backslashes leave \t and \n for the shell's printf to expand. The warning on
        // standard output has no Subsystem text and is passed over, so the match must come from
        // standard error.
        script << "#!/bin/sh\necho 'lspci: a warning'\nprintf '\\tSubsystem: 8086:abcd\\n' >&2\n";
    }
    std::filesystem::permissions(lspci, std::filesystem::perms::owner_all);
    text card_type;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_card_type("0000:81:00.0", &card_type), 0);
    // Empty, because the probe took in the tool's standard error as part of the listing instead of
    // letting it through to the console.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(card_type, "abcd");

    // A listing tool that cannot be found: vorex names it, no card type.
    server_.remove_tool("lspci");
    text none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_card_type("0000:81:00.0", &none), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorex: " + lspci + ": not found\n");
    EXPECT_EQ(none, std::nullopt);
}

TEST_F(ProbeCommands, UnknownAddressGivesNoCardType) {
    server_.add_function({.address = "0000:81:00.0"});
    text card_type;
    EXPECT_EQ(get_card_type("0000:82:00.0", &card_type), 1);
    EXPECT_EQ(card_type, std::nullopt);
}

TEST_F(ProbeCommands, AddressThatIsNoAddressIsRefusedWithoutACommand) {
    server_.add_function({.address = "0000:81:00.0"});
    // Each of the three texts begins with a valid address, so checking only the start would let
    // them pass; the whole string has to be an address.
    for (const char* address :
         {"0000:81:00.0;touch marker", "0000:81:00.0 $(touch marker)", "0000:81:00.0|touch marker",
          "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(address != nullptr ? address : "(null)");
        text card_type;
        EXPECT_EQ(get_card_type(address, &card_type), 1);
        EXPECT_EQ(card_type, std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists("marker"));
}

}  // namespace
