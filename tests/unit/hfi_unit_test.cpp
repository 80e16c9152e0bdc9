// The HFI unit of a PCI function: which infiniband entries give one, and
// what is said when none or several do.
#include "flashing/hfi_unit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "os/system_paths.h"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway sysfs tree in which each row of a table becomes one PCI function, then asks
// find_hfi_unit for that function's unit. Rows with a unit expect that number; the others expect
// no value and a reason that starts with given words and names the infiniband directory. The
// lookup takes only an address, so the system root must point at the tree before the first call
// and go back after the last.
TEST(HfiUnit, TheOneHfi1EntryGivesTheUnitAndAnythingElseSaysWhy) {
    const fs::path root = support::per_test_dir("unit-hfi-unit");
    fs::remove_all(root);
    const std::string saved_root = system_paths::root();
    system_paths::set_root_for_testing(root.string());
    const std::string devices = root.string() + "/sys/bus/pci/devices";

    struct unit_case {
        const char* name;
        std::vector<std::string> entries;  ///< names in infiniband/; a "-" alone: no directory
        std::optional<unsigned> unit;
        const char* why;  ///< the reason's start after the directory's path, or null
    };
    const unit_case cases[] = {
        {"unit 0", {"hfi1_0"}, 0u, nullptr},
        {"unit 12", {"hfi1_12"}, 12u, nullptr},
        {"another driver's device beside it", {"mlx5_0", "hfi1_3"}, 3u, nullptr},
        {"the largest unit", {"hfi1_99999"}, 99999u, nullptr},
        {"no directory", {"-"}, std::nullopt, "no RDMA device of the hfi1 driver ("},
        {"an empty directory", {}, std::nullopt, "no RDMA device of the hfi1 driver in "},
        {"only another driver's",
         {"mlx5_0"},
         std::nullopt,
         "no RDMA device of the hfi1 driver in "},
        {"a leading zero", {"hfi1_01"}, std::nullopt, "no RDMA device of the hfi1 driver in "},
        {"no number", {"hfi1_"}, std::nullopt, "no RDMA device of the hfi1 driver in "},
        {"a sign", {"hfi1_+1"}, std::nullopt, "no RDMA device of the hfi1 driver in "},
        {"beyond every unit",
         {"hfi1_100000"},
         std::nullopt,
         "no RDMA device of the hfi1 driver in "},
        {"two units",
         {"hfi1_0", "hfi1_1"},
         std::nullopt,
         "several RDMA devices of the hfi1 driver in "},
    };
    int n = 0;
    for (const unit_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets its own bus number, in hex, so entries of one row cannot leak into
        // another: the first is 0000:00:00.0, the eleventh 0000:0a:00.0.
        const std::string address = fmt_text("0000:%02x:00.0", n++);
        const fs::path dir = fs::path(devices) / address;
        fs::create_directories(dir);
        // The device directory exists in either case; an empty list still creates infiniband,
        // which keeps "absent" and "empty" apart.
        if (c.entries != std::vector<std::string>{"-"}) {
            fs::create_directories(dir / "infiniband");
            for (const std::string& entry : c.entries) {
                fs::create_directories(dir / "infiniband" / entry);
            }
        }
        std::string why;
        EXPECT_EQ(find_hfi_unit(address, why), c.unit);
        if (c.why != nullptr) {
            // rfind from position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
            EXPECT_NE(why.find((dir / "infiniband").string()), std::string::npos) << why;
        }
    }
    // The checks above are EXPECTs, so a failed row still reaches this restore.
    system_paths::set_root_for_testing(saved_root);
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(root);
    }
}

}  // namespace
