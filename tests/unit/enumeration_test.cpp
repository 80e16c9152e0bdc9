// Tests of the PCI enumeration and the sysfs identifier reads, in process,
// against simulated servers (never this machine's own bus).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/common_utilities.h"
#include "simserver/simserver.h"
#include "os/system_paths.h"

namespace {

/// What one enumeration handed back.
struct listing {
    // The tests expect 0 or 1 as result and 0 or more as count, so a leftover -1 shows a value
    // that was not set.
    int32_t result = -1;
    int32_t count = -1;
    std::vector<std::string> addresses;
    std::vector<std::string> vendor_names;
    std::vector<int32_t> vendor_ids;
};

/// A simulated server whose root the system paths point at during the test.
class Enumeration : public ::testing::Test {
  protected:
    void SetUp() override { system_paths::set_root_for_testing(server_.root()); }
    void TearDown() override { system_paths::set_root_for_testing(""); }

    // The default class 0x020800 is base class 02, subclass 08 and programming interface 00; tests
    // give another value to make a function that may not be listed.
    void add(const std::string& address, unsigned vendor = 0x8086, unsigned class_code = 0x020800) {
        server_.add_function({.address = address, .vendor = vendor, .class_code = class_code});
    }

    listing list() {
        listing l;
        // The old entries show that the call replaces the contents of the lists. Were it to
        // append, the sizes would exceed the count and the checks below would fail.
        l.addresses = {"stale"};
        l.vendor_names = {"stale"};
        l.vendor_ids = {-1};
        l.result =
            get_interface_list(l.addresses, l.vendor_names, class_code, 1, &l.count, &l.vendor_ids);
        EXPECT_EQ(l.addresses.size(), static_cast<size_t>(l.count));
        EXPECT_EQ(l.vendor_names.size(), static_cast<size_t>(l.count));
        EXPECT_EQ(l.vendor_ids.size(), static_cast<size_t>(l.count));
        return l;
    }

    simserver::server server_;
};

using strings = std::vector<std::string>;

TEST_F(Enumeration, ListsFunctionsInAddressOrder) {
    server_.write_pci_ids(simserver::server::default_pci_ids());
    // Added out of order on purpose, so that the sorted result cannot come from the order of
    // creation.
    add("0000:81:00.0");
    add("0000:05:00.0");
    add("0000:82:00.0");
    const listing l = list();
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.addresses, (strings{"0000:05:00.0", "0000:81:00.0", "0000:82:00.0"}));
    EXPECT_EQ(l.vendor_names, (strings(3, "Rarud Corporation")));
    EXPECT_EQ(l.vendor_ids, (std::vector<int32_t>(3, 0x8086)));
}

TEST_F(Enumeration, ListsOneEntryPerDevice) {
    // Function 1 is added before function 0, yet the device is listed by its lowest function of
    // the class. At 82:00 function 0 has another class, so function 3 stands for that device.
    add("0000:81:00.1");
    add("0000:81:00.0");
    add("0000:82:00.3");  // a device whose first function of the class is not 0
    add("0000:82:00.0", 0x8086, 0x020000);
    EXPECT_EQ(list().addresses, (strings{"0000:81:00.0", "0000:82:00.3"}));
}

TEST_F(Enumeration, ListsOnlyTheFabricClass) {
    add("0000:03:00.0", 0x8086, 0x020000);  // Ethernet
    // Only the upper 16 bits of the class are compared: 0x020801 without its low byte is 0x0208,
    // like the default 0x020800, whereas 0x020000 gives 0x0200.
    add("0000:04:00.0", 0x8086, 0x020801);  // the programming interface does not count
    add("0000:05:00.0", 0x8086, 0x030000);
    EXPECT_EQ(list().addresses, (strings{"0000:04:00.0"}));
}

TEST_F(Enumeration, NamesEachVendorFromTheIdDatabase) {
    server_.write_pci_ids(simserver::server::default_pci_ids());
    add("0000:81:00.0", 0x8086);
    add("0000:82:00.0", 0x15b3);
    add("0000:83:00.0", 0x1234);  // not in the database
    const listing l = list();
    EXPECT_EQ(l.vendor_names, (strings{"Rarud Corporation", "Other Vendor", "1234"}));
    EXPECT_EQ(l.vendor_ids, (std::vector<int32_t>{0x8086, 0x15b3, 0x1234}));
}

TEST_F(Enumeration, NamesAVendorByItsIdWithoutADatabase) {
    add("0000:81:00.0", 0x8086);
    // The small id shows the padding: the name is always four hex digits, "00ab" and not "ab".
    add("0000:82:00.0", 0x00ab);
    EXPECT_EQ(list().vendor_names, (strings{"8086", "00ab"}));
}

TEST_F(Enumeration, CutsLongVendorNames) {
    // 60 characters go in and 49 come out; the cut is silent and leaves the rest of the entry
    // intact.
    const std::string long_name(60, 'N');
    server_.write_pci_ids("8086  " + long_name + "\n");
    add("0000:81:00.0");
    EXPECT_EQ(list().vendor_names, (strings{long_name.substr(0, 49)}));
}

// The five-digit domain is dropped without a message and without spoiling the others. The two that
// remain are in numeric order, 0x01ff before 0x1000.
TEST_F(Enumeration, KeepsDomainsBeyondTwoDigitsAndLeavesOutDomainsBeyondFour) {
    add("1000:05:00.0");
    add("01ff:05:00.0");
    add("10000:05:00.0");  // would read as domain 1000 if cut to four characters
    testing::internal::CaptureStderr();
    const listing l = list();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(l.addresses, (strings{"01ff:05:00.0", "1000:05:00.0"}));
}

TEST_F(Enumeration, KeepsTheFirstHundredInAddressOrder) {
    // Buses are added from 105 down to 1, so keeping the first hundred found could give the wrong
    // ones. Sorted by address, bus 100 (0x64) is the last kept and 101 to 105 are the five left
    // out.
    for (int bus = 105; bus >= 1; --bus) {
        char address[16];
        std::snprintf(address, sizeof address, "0000:%02x:00.0", bus);
        add(address);
    }
    testing::internal::CaptureStderr();
    const listing l = list();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: 5 PCI functions of the fabric class beyond the first 100 were left out\n");
    // Leaving functions out is reported on standard error but still counts as success.
    EXPECT_EQ(l.result, 0);
    ASSERT_EQ(l.count, 100);
    EXPECT_EQ(l.addresses.front(), "0000:01:00.0");
    EXPECT_EQ(l.addresses.back(), "0000:64:00.0");
}

TEST_F(Enumeration, SaysSoWhenNothingIsFound) {
    add("0000:03:00.0", 0x8086, 0x020000);
    testing::internal::CaptureStdout();
    const listing l = list();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO Interface Found\n");
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.count, 0);
}

TEST_F(Enumeration, SaysSoEvenInAQuietMode) {
    // The fixture does not reset the flags, so the test saves them and puts them back itself.
    const int32_t saved = g_iFlag;
    g_iFlag = opt_silent | opt_discovery;
    testing::internal::CaptureStdout();
    const listing l = list();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO Interface Found\n");
    g_iFlag = saved;
    EXPECT_EQ(l.result, 1);
}

// ---------------------------------------------------------------------------
// get_pci_info

constexpr int32_t k_untouched = -7;

// Identifiers are 16-bit values and never negative, so a field that still holds k_untouched was
// not stored to.
struct identifiers {
    int32_t vendor = k_untouched, device = k_untouched, sub_vendor = k_untouched,
            sub_device = k_untouched;
};

int32_t read_identifiers(const char* address, identifiers& ids) {
    return get_pci_info(address, &ids.vendor, &ids.device, &ids.sub_vendor, &ids.sub_device);
}

using PciInfo = Enumeration;

TEST_F(PciInfo, ReadsTheFourIdentifiers) {
    server_.add_function({.address = "0000:81:00.0",
                          .vendor = 0x8086,
                          .device = 0x24f0,
                          .subsystem_vendor = 0x10a9,
                          .subsystem_device = 0xe8a5});
    identifiers ids;
    EXPECT_EQ(read_identifiers("0000:81:00.0", ids), 0);
    // 32902 is 0x8086 in decimal (32768 + 128 + 6). The four values all differ, so two mixed-up
    // outputs would be noticed.
    EXPECT_EQ(ids.vendor, 32902);
    EXPECT_EQ(ids.device, 0x24f0);
    EXPECT_EQ(ids.sub_vendor, 0x10a9);
    EXPECT_EQ(ids.sub_device, 0xe8a5);
}

TEST_F(PciInfo, RefusesAnAbsentOrEmptyAddressSilently) {
    for (const char* address : {"", static_cast<const char*>(nullptr)}) {
        identifiers ids;
        testing::internal::CaptureStderr();
        // The caller gets only the result 1: no message is printed and the fields keep their old
        // values.
        EXPECT_EQ(read_identifiers(address, ids), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ids.vendor, k_untouched);
        EXPECT_EQ(ids.sub_device, k_untouched);
    }
}

TEST_F(PciInfo, NamesTheFileItCannotOpenAndStoresNothing) {
    add("0000:81:00.0");
    // nullopt takes the file away, which gives errno 2. The other three files are still readable,
    // so the untouched vendor and device below show that nothing is stored until all four reads
    // are possible.
    server_.set_function_file("0000:81:00.0", "subsystem_device", std::nullopt);
    identifiers ids;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_identifiers("0000:81:00.0", ids), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string expected = "ERROR: could not open " + server_.root() +
                                 "/sys/bus/pci/devices/0000:81:00.0/subsystem_device (errno=2), "
                                 "common_utilities.cpp,";
    // Only the beginning is compared, because a source line number follows that may change with
    // any edit.
    EXPECT_EQ(err.substr(0, expected.size()), expected);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(ids.vendor, k_untouched);
    EXPECT_EQ(ids.device, k_untouched);
}

// A file that opens but holds no number gives 0 with result 0, so a caller cannot tell it from a
// stored zero. The value is read as hexadecimal with or without the 0x prefix.
TEST_F(PciInfo, ReadsAnUnreadableValueAsZero) {
    add("0000:81:00.0");
    server_.set_function_file("0000:81:00.0", "device", "garbage\n");
    server_.set_function_file("0000:81:00.0", "subsystem_vendor", "");
    server_.set_function_file("0000:81:00.0", "subsystem_device", "e8a5\n");  // no prefix
    identifiers ids;
    EXPECT_EQ(read_identifiers("0000:81:00.0", ids), 0);
    EXPECT_EQ(ids.vendor, 0x8086);
    EXPECT_EQ(ids.device, 0);
    EXPECT_EQ(ids.sub_vendor, 0);
    EXPECT_EQ(ids.sub_device, 0xe8a5);
}

}  // namespace
