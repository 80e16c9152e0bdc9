// The one reader of sysfs identifier files: which texts are identifiers, and
// that -d's reader (get_pci_info) and -u's identity check (read_pci_ids) take
// every file alike.
#include "common/sysfs_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/common_utilities.h"
#include "simserver/simserver.h"
#include "os/system_paths.h"

namespace {

// One text and the number it must give, or nullopt where it is no identifier. Both tests walk the
// same table, so a row added here is checked against the parser itself and against both file
// readers.
struct parse_case {
    std::string text;
    std::optional<unsigned> value;
};

// The row with an embedded NUL states its length, 8, because a string built from the bare literal
// would end at the NUL and become the accepted "0x8086".
const parse_case k_parse_cases[] = {
    // What the kernel writes, and what else an id file may plausibly hold.
    {"0x8086\n", 0x8086},
    {"0x8086", 0x8086},
    {"8086\n", 0x8086},
    {"0X24F0\n", 0x24f0},
    {"0xe8a5\n", 0xe8a5},
    {"0x8086\r\n", 0x8086},
    {"0x1234\t\n", 0x1234},
    {"0x1234 \t\r\n", 0x1234},
    {"0x1234  ", 0x1234},
    {"0x0\n", 0},
    {"0x0000ffff\n", 0xffff},
    // Nothing else.
    {"", std::nullopt},
    {"\n", std::nullopt},
    {"0x\n", std::nullopt},
    {"0x10000\n", std::nullopt},
    {"0xfffffffff8086\n", std::nullopt},
    {" 0x8086\n", std::nullopt},
    {"\t8086\n", std::nullopt},
    {"+0x8086\n", std::nullopt},
    {"-1\n", std::nullopt},
    {"0x8086garbage\n", std::nullopt},
    {"0x8086 0x1234\n", std::nullopt},
    {"0x8086\n\n", std::nullopt},
    {"0x8086\nx", std::nullopt},
    {"0x80 86\n", std::nullopt},
    {std::string("0x8086\0\n", 8), std::nullopt},
    {"0x8086\v\n", std::nullopt},
    {"0x8086\f\n", std::nullopt},
    {"garbage\n", std::nullopt},
    {"x8086\n", std::nullopt},
};

TEST(SysfsId, TakesAHexNumberWithTrailingBlanksAndNothingElse) {
    for (const parse_case& c : k_parse_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(sysfs_id::parse(c.text), c.value);
    }
}

// The two readers agree on every number but report a bad text differently: the inventory still
// succeeds and gives 0, while the identity check gives nothing and a reason naming the file. So a
// 0 from the inventory can mean "0x0\n" or an unreadable text.
TEST(SysfsId, TheInventoryAndTheIdentityCheckReadEveryFileAlike) {
    simserver::server server;
    system_paths::set_root_for_testing(server.root());
    server.add_function({.address = "0000:81:00.0"});
    for (const parse_case& c : k_parse_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        server.set_function_file("0000:81:00.0", "subsystem_device", c.text);
        // Starting at -1 makes the 0 expected for a bad text proof that the call wrote it.
        int32_t vendor = -1, device = -1, sub_vendor = -1, sub_device = -1;
        ASSERT_EQ(get_pci_info("0000:81:00.0", &vendor, &device, &sub_vendor, &sub_device), 0);
        std::string why;
        const std::optional<pci_ids> checked = read_pci_ids("0000:81:00.0", why);
        if (c.value) {
            EXPECT_EQ(sub_device, static_cast<int32_t>(*c.value));
            // Stops the test here, since the next line would otherwise dereference an empty
            // optional.
            ASSERT_TRUE(checked.has_value()) << why;
            EXPECT_EQ(checked->subsystem_device, *c.value);
        } else {
            EXPECT_EQ(sub_device, 0) << "the inventory keeps 0";
            EXPECT_FALSE(checked.has_value()) << "-u refuses what the inventory read as 0";
            EXPECT_EQ(why, server.root() +
                               "/sys/bus/pci/devices/0000:81:00.0/subsystem_device: holds no "
                               "identifier");
        }
    }
    // A file longer than any identifier text.
    server.set_function_file("0000:81:00.0", "subsystem_device", "0x1234" + std::string(80, ' '));
    std::string why;
    // The text has 6 + 80 = 86 characters and differs from the accepted "0x1234  " only in its
    // number of blanks, so the length alone causes the refusal.
    EXPECT_FALSE(read_pci_ids("0000:81:00.0", why).has_value());
    system_paths::set_root_for_testing("");
}

}  // namespace
