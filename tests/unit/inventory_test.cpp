// The inventory builder, in process, against simulated servers: its result,
// its console lines, its error file, the Rarud test, the records it fills
// from the probes and the catalogue, and the end of the process when an
// identifier file cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rarud_OPA.h"
#include "simserver/simserver.h"
#include "support/test_support.h"
#include "os/system_paths.h"

namespace {

namespace fs = std::filesystem;
using simserver::pci_function;

// Expected once per build in console mode, after the complaint when no interface exists at all;
// quiet mode drops it.
constexpr char k_header[] = "List of RedeRezu Adapters detected on the Server.................\n";
/// The line that names the error file (@E@ where the tests write its name).
std::string check_line(const std::string& name = "@E@") {
    // The default suits texts that went through normalised(). A build that could not make its
    // error file names the unfilled mkstemp-style pattern instead, so that test passes it in.
    return "\nIf Device Type or FW_Version is not found for some interfaces, please check " + name +
           "\n\n";
}
// One failed probe writes this to the error file, or to standard error when that file could not be
// made. The N stands for the line number that report_lines_as_n takes out, so edits to
// inventory.cpp don't break the comparison.
constexpr char k_probe_failed[] =
    "\n\nFWUPG_ERROR: get_firmware_info filed RC = 1\ninventory.cpp,N\n\n";

// Expected after k_probe_failed for an adapter without a card type. An empty version alone doesn't
// bring it: that case leaves k_probe_failed by itself and the record still counts as known.
std::string not_found(const std::string& address) {
    return "\n\nFWUPG_ERROR: Sub device ID or FW_Version is not found for " + address +
           " interface\n";
}

// The defaults are what an adapter reports when a test sets neither version nor subsystem. Only
// records that end up with nic_fw_known get this line.
std::string card_info(const std::string& address, const std::string& version = "1.2.3",
                      const std::string& card_type = "e8a5") {
    return "\nRarud OPA Card info for " + address + " = FW_VERSION " + version + ", BUS_INFO " +
           address + ", Sub_Device_ID " + card_type + "\n\n";
}

// Expected for a function that fails the Rarud test: it is not probed, not counted in
// g_nFabricPorts, and its record stays blank.
std::string not_rarud(const std::string& address) {
    return "Interface " + address + " is not Rarud OPA one.\n";
}

/// A function whose listing shows no Subsystem line: the card-type probe finds nothing.
pci_function without_card_type(const std::string& address) {
    // The vendor keeps its default, so the function still passes the Rarud test and is probed;
    // only its completion fails.
    return {.address = address, .subsystem_vendor = 0, .subsystem_device = 0};
}

/// The text with the line numbers of "inventory.cpp,%d" as N.
std::string report_lines_as_n(const std::string& text) {
    static const std::string k_file = "inventory.cpp,";
    std::string result;
    // Everything before this offset is already in result; the rest is copied when the next number
    // is found, or by the final return.
    size_t copied = 0;
    for (size_t at = text.find(k_file); at != std::string::npos; at = text.find(k_file, at)) {
        size_t end = at + k_file.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        // No digits follow, so this is not a report line. Moving at past it keeps the search
        // going, and as copied stays put the text is carried over unchanged.
        if (end == at + k_file.size()) {
            at = end;
            continue;
        }
        // For "RC = 1\ninventory.cpp,412\n" this appends "RC = 1\n", then "inventory.cpp,N";
        // copied then points at the closing newline.
        result.append(text, copied, at - copied);
        result += k_file + "N";
        copied = at = end;
    }
    return result + text.substr(copied);
}

/// The text with each occurrence of name as @E@.
std::string with_file_name_as_e(std::string text, const std::string& name) {
    // An empty name, which error_file_name gives when no file exists, would match at every
    // position and grow the text without end, so it returns the text untouched.
    for (size_t at = text.find(name); !name.empty() && at != std::string::npos;
         at = text.find(name, at)) {
        text.replace(at, name.size(), "@E@");
    }
    return text;
}

// The builder leaves its results in globals that outlive a test. g_iFlag is among them, so a test
// has to set its mode after constructing a build_site, not before.
void reset_inventory_globals() {
    g_ninfo.clear();
    fw_number.clear();
    g_nNics = 0;
    g_nFabricPorts = 0;
    nic_count = 0;
    g_iFlag = 0;
    sub_dev_id_new.clear();
    sub_ven_id_new.clear();
}

/// A simulated server to build on: while it lives, the working directory is
/// its package directory, the root is its root, and an event log of its own
/// is open; the inventory globals start reset and are reset again after.
class build_site {
  public:
    // Order matters: the directory and root are switched before the log is opened, because
    // log_text looks for the log in the package directory.
    build_site() {
        reset_inventory_globals();
        cwd_.emplace(server.package_dir());
        system_paths::set_root_for_testing(server.root());
        saved_log_ = pevent_fout;
        open_event_log();
    }
    // Closes the site's own log before putting back the saved stream, so nothing is left pointing
    // at a closed file. The server member is destroyed after this body, when cwd_ has already been
    // reset.
    ~build_site() {
        std::fclose(pevent_fout);
        pevent_fout = saved_log_;
        system_paths::set_root_for_testing("");
        cwd_.reset();
        reset_inventory_globals();
    }
    // A copy would close the same log and restore the saved globals a second time.
    build_site(const build_site&) = delete;
    build_site& operator=(const build_site&) = delete;

    /// Runs the builder with standard output and error captured.
    int32_t build() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Both captures must be ended after the call, or the next build's capture would fail. Each
        // build overwrites out and err.
        const int32_t result = build_NIC_list();
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return result;
    }

    /// The one error file the build left in the root's tmp directory.
    std::string error_file_name() const {
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning
        // void. On a wrong count the test is marked failed and goes on with an empty or first
        // name.
        const std::vector<std::string> files = server.tmp_files();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : files.front();
    }

    /// A text with the error file's name as @E@ and report lines as N.
    std::string normalised(const std::string& text) const {
        // Needs exactly one file in tmp, even for text that doesn't mention it: the lookup itself
        // records a failure otherwise.
        return with_file_name_as_e(report_lines_as_n(text), error_file_name());
    }

    std::string error_file_text() const {
        return normalised(simserver::read_file(error_file_name()));
    }
    // The log is still open in pevent_fout when this reads the file, so a line is seen only once
    // it has been flushed.
    std::string log_text() const { return server.read_package_file(k_event_log_name); }

    // Declared before cwd_, so it is built first and destroyed last.
    simserver::server server;
    std::string out;
    std::string err;

  private:
    // Optional so that it can be entered after the globals are reset and left at a chosen point in
    // the destructor.
    std::optional<support::working_directory> cwd_;
    FILE* saved_log_ = nullptr;
};

struct build_case {
    const char* what;
    std::vector<pci_function> functions;
    // With nullopt no identifier file is written, and vendors are listed by number, such as 8086.
    std::optional<std::string> pci_ids;
    // An empty string is not the same as nullopt: it makes the tool report a version line with
    // nothing in it, giving an empty pfirmware_ver and version 0.0.0.
    std::optional<std::string> running_version;  ///< nullopt: the kit's 1.2.3
    int32_t flags;
    // 0 when at least one adapter is complete, 1 when no function passes the Rarud test, 2 when
    // some pass but none is complete.
    int32_t result;
    std::string out;          ///< @E@: the error file's name
    std::string err;          ///< report lines as N
    std::string error_file;   ///< report lines as N
    // Needs one entry per function, in the same order, as both are indexed together.
    std::vector<bool> known;  ///< nic_fw_known of each record
    int rarud;                ///< functions probed (and counted as Rarud)
};

TEST(InventoryBuild, ResultConsoleAndErrorFileOfEachServer) {
    const std::string ids = simserver::server::default_pci_ids();
    // Unlike a probe failure, this one is expected on standard error, and the error file stays
    // empty.
    const std::string list_failed =
        "\n\nFWUPG_ERROR: get_interface_list filed RC = 1\ninventory.cpp,N\n\n";
    const std::string header_and_two = std::string(k_header) +
                                       "[0] 0000:81:00.0 Rarud Corporation\n"
                                       "[1] 0000:82:00.0 Rarud Corporation\n" +
                                       check_line();
    const build_case cases[] = {
        {"no function of the class",
         {},
         ids,
         std::nullopt,
         0,
         1,
         std::string("NO Interface Found\n") + k_header + check_line(),
         list_failed,
         "",
         {},
         0},
        {"only functions of other vendors",
         {{.address = "0000:81:00.0", .vendor = 0x15b3},
          {.address = "0000:82:00.0", .vendor = 0x15b3}},
         ids,
         std::nullopt,
         0,
         1,
         std::string(k_header) + "[0] 0000:81:00.0 Other Vendor\n[1] 0000:82:00.0 Other Vendor\n" +
             check_line() + not_rarud("0000:81:00.0") + not_rarud("0000:82:00.0"),
         "",
         "",
         {false, false},
         0},
        {"two Rarud adapters without a card type",
         {without_card_type("0000:81:00.0"), without_card_type("0000:82:00.0")},
         ids,
         std::nullopt,
         0,
         2,
         header_and_two,
         "",
         k_probe_failed + not_found("0000:81:00.0") + k_probe_failed + not_found("0000:82:00.0"),
         {false, false},
         2},
        {"two Rarud adapters, one complete",
         {without_card_type("0000:81:00.0"), {.address = "0000:82:00.0"}},
         ids,
         std::nullopt,
         0,
         0,
         header_and_two + card_info("0000:82:00.0"),
         "",
         k_probe_failed + not_found("0000:81:00.0"),
         {false, true},
         2},
        {"the same in a quiet mode: no console line, the error file all the same",
         {without_card_type("0000:81:00.0"), {.address = "0000:82:00.0"}},
         ids,
         std::nullopt,
         opt_silent,
         0,
         "",
         "",
         k_probe_failed + not_found("0000:81:00.0"),
         {false, true},
         2},
        {"a version line without version characters",
         {{.address = "0000:81:00.0"}},
         ids,
         "",
         0,
         0,
         std::string(k_header) + "[0] 0000:81:00.0 Rarud Corporation\n" + check_line() +
             card_info("0000:81:00.0", ""),
         "",
         k_probe_failed,
         {true},
         1},
        {"the vendor named 8086 by the numeric fallback",
         {{.address = "0000:81:00.0"}},
         std::nullopt,
         std::nullopt,
         0,
         0,
         std::string(k_header) + "[0] 0000:81:00.0 8086\n" + check_line() +
             card_info("0000:81:00.0"),
         "",
         "",
         {true},
         1},
        {"vendor id 8086 whatever its name; a name with Rarud or 8086 whatever its id",
         {{.address = "0000:81:00.0"},
          {.address = "0000:82:00.0", .vendor = 0x1fc1},
          {.address = "0000:83:00.0", .vendor = 0x15b3},
          {.address = "0000:84:00.0", .vendor = 0x1fc2}},
         "8086  Acme Silicon\n1fc1  RARUD Fabric Inc.\n1fc2  Partner of 8086\n",
         std::nullopt,
         0,
         0,
         std::string(k_header) +
             "[0] 0000:81:00.0 Acme Silicon\n[1] 0000:82:00.0 RARUD Fabric Inc.\n"
             "[2] 0000:83:00.0 15b3\n[3] 0000:84:00.0 Partner of 8086\n" +
             check_line() + card_info("0000:81:00.0") + card_info("0000:82:00.0") +
             not_rarud("0000:83:00.0") + card_info("0000:84:00.0"),
         "",
         "",
         {true, true, false, true},
         3},
    };
    // A fresh site per case gives each its own server, tmp directory and reset globals, so one
    // case's records can't leak into the next.
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.what);
        build_site site;
        for (const pci_function& function : c.functions) {
            site.server.add_function(function);
        }
        if (c.pci_ids) {
            site.server.write_pci_ids(*c.pci_ids);
        }
        if (c.running_version) {
            site.server.set_running_version(*c.running_version);
        }
        // Has to follow the construction of site, whose constructor sets the flags to 0.
        g_iFlag = c.flags;
        EXPECT_EQ(site.build(), c.result);
        EXPECT_EQ(site.normalised(site.out), c.out);
        EXPECT_EQ(site.normalised(site.err), c.err);
        EXPECT_EQ(site.error_file_text(), c.error_file);
        // The journal shows one hfi1_eprom run for each adapter that passes the Rarud test, also
        // for those that end up incomplete.
        EXPECT_EQ(site.server.journal_lines("hfi1_eprom").size(), static_cast<size_t>(c.rarud));
        EXPECT_EQ(g_nFabricPorts, c.rarud);

        const size_t records = c.functions.size();
        EXPECT_EQ(g_nNics, static_cast<int32_t>(records));
        EXPECT_EQ(nic_count, g_nNics);
        // Fatal, because the loop below indexes g_ninfo by function number.
        ASSERT_EQ(g_ninfo.size(), records);
        EXPECT_EQ(fw_number, std::vector<int32_t>(records, 0));
        ASSERT_EQ(c.known.size(), records);
        for (size_t i = 0; i < records; ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            const nic_info& record = g_ninfo[i];
            const std::string& address = c.functions[i].address;
            if (c.known[i]) {
                EXPECT_EQ(record.flags, nic_fw_known);
                EXPECT_EQ(record.pinterfacename, address);
                EXPECT_EQ(record.pbus_info, address);
                EXPECT_EQ(record.dev_type, "e8a5");
                EXPECT_EQ(record.ven_id, static_cast<int32_t>(c.functions[i].vendor));
                // The kit's 1.2.3 splits into 1, 2 and 3; the only other version in the table is
                // empty and leaves all three numbers at 0.
                const bool default_version = !c.running_version;
                EXPECT_EQ(record.pfirmware_ver, c.running_version.value_or("1.2.3"));
                EXPECT_EQ(record.uCurROMmaj, default_version ? 1u : 0u);
                EXPECT_EQ(record.uCurROMmin, default_version ? 2u : 0u);
                EXPECT_EQ(record.uCurROMrel, default_version ? 3u : 0u);
                EXPECT_EQ(record.fw_count, 0);  // the kit's catalogue is empty
                EXPECT_NE(site.log_text().find("] For " + address +
                                               " no matching firmware file in XML\n"),
                          std::string::npos);
            } else {
                // An incomplete adapter keeps its place in the list but nothing of what was
                // learned about it, not even its address.
                EXPECT_EQ(record.flags, 0);
                EXPECT_EQ(record.pinterfacename, std::nullopt);
                EXPECT_EQ(record.pfirmware_ver, std::nullopt);
                EXPECT_EQ(record.dev_type, std::nullopt);
                EXPECT_EQ(record.ven_id, 0);
            }
            EXPECT_EQ(record.pdrivername, std::nullopt);
            EXPECT_EQ(record.pcurrent_mac, std::nullopt);
        }
    }
}

// Entries are matched on vendor, device and DEVICE_TYPE, with hex letters in either case: 24F0 and
// E8A5 match 24f0 and e8a5. X drops out on its device id 9999. The zero subvenid and subdevid
// don't prevent a match, though the adapters' own subsystem ids are not zero.
TEST(InventoryBuild, FillsEachRecordFromItsOwnCatalogueEntries) {
    build_site site;
    site.server.write_pci_ids(simserver::server::default_pci_ids());
    site.server.add_function({.address = "0000:81:00.0"});
    // Only the subsystem device differs from the first adapter, so DEVICE_TYPE alone decides which
    // entries each one gets.
    site.server.add_function({.address = "0000:82:00.0", .subsystem_device = 0x1111});
    site.server.write_catalogue(
        "<?xml version=\"1.0\"?>\n<NICFWData>\n"
        "<nic name=\"A\" venid=\"8086\" devid=\"24F0\" subvenid=\"0\" DEVICE_TYPE=\"e8a5\" "
        "subdevid=\"0\" rom=\"1.2.4\" fwFile1=\"a1.bin\" fwFile2=\"a2.bin\" fwFile3=\"a3.bin\"/>\n"
        "<nic name=\"X\" venid=\"8086\" devid=\"9999\" subvenid=\"0\" DEVICE_TYPE=\"e8a5\" "
        "subdevid=\"0\" rom=\"9.9.9\" fwFile1=\"x1.bin\"/>\n"
        "<nic name=\"B\" venid=\"8086\" devid=\"24f0\" subvenid=\"0\" DEVICE_TYPE=\"E8A5\" "
        "subdevid=\"0\" fwFile1=\"b1.bin\" fwFile2=\"b2.bin\"/>\n"
        "<nic name=\"D\" venid=\"8086\" devid=\"24f0\" subvenid=\"0\" DEVICE_TYPE=\"1111\" "
        "subdevid=\"0\" rom=\"2.0.1\" fwFile1=\"d1.bin\" fwFile2=\"d2.bin\" fwFile3=\"d3.bin\"/>\n"
        "</NICFWData>\n");
    ASSERT_EQ(site.build(), 0);
    ASSERT_EQ(g_ninfo.size(), 2u);

    const nic_info& first = g_ninfo[0];
    EXPECT_EQ(first.flags, nic_fw_known);
    EXPECT_EQ(first.ven_id, 0x8086);
    EXPECT_EQ(first.dev_id, 0x24f0);
    EXPECT_EQ(first.sub_ven_id, 0x8086);
    EXPECT_EQ(first.sub_dev_id, 0xe8a5);
    EXPECT_EQ(first.dev_type, "e8a5");
    EXPECT_EQ(first.pfirmware_ver, "1.2.3");
    // A and B match, in catalogue order, and fill slots 0 and 1; slot 2 must stay unset.
    ASSERT_EQ(first.fw_count, 2);
    EXPECT_EQ(first.pxmlName[0], "A");
    EXPECT_EQ(first.pxmlName[1], "B");
    EXPECT_EQ(first.pxmlName[2], std::nullopt);
    EXPECT_EQ(first.pxmlFwImage[0], "a1.bin");
    EXPECT_EQ(first.pxmlFwImage[1], "b1.bin");
    // Each entry keeps its own second and third files, an absent one included.
    EXPECT_EQ(first.pxmlFwImageIOPA2[0], "a2.bin");
    EXPECT_EQ(first.pxmlFwImageIOPA3[0], "a3.bin");
    EXPECT_EQ(first.pxmlFwImageIOPA2[1], "b2.bin");
    EXPECT_EQ(first.pxmlFwImageIOPA3[1], std::nullopt);
    EXPECT_EQ(first.pxmlFwImageIOPA2[2], std::nullopt);
    EXPECT_EQ(first.uFwROMmaj[0], 1);
    EXPECT_EQ(first.uFwROMmin[0], 2u);
    EXPECT_EQ(first.uFwROMrel[0], 4u);
    // An entry without rom has version 0.0.0.
    EXPECT_EQ(first.uFwROMmaj[1], 0);
    EXPECT_EQ(first.uFwROMmin[1], 0u);
    EXPECT_EQ(first.uFwROMrel[1], 0u);

    const nic_info& second = g_ninfo[1];
    EXPECT_EQ(second.flags, nic_fw_known);
    EXPECT_EQ(second.dev_type, "1111");
    // D is the fourth entry of the catalogue but lands in slot 0: slots count an adapter's
    // matches, not catalogue positions.
    ASSERT_EQ(second.fw_count, 1);
    EXPECT_EQ(second.pxmlName[0], "D");
    EXPECT_EQ(second.pxmlFwImage[0], "d1.bin");
    EXPECT_EQ(second.pxmlFwImageIOPA2[0], "d2.bin");
    EXPECT_EQ(second.pxmlFwImageIOPA3[0], "d3.bin");
    EXPECT_EQ(second.uFwROMmaj[0], 2);
    EXPECT_EQ(second.uFwROMrel[0], 1u);

    // The subsystem ids of the adapter read last, in upper-case hex.
    EXPECT_EQ(sub_ven_id_new, "8086");
    EXPECT_EQ(sub_dev_id_new, "1111");
    EXPECT_EQ(site.log_text().find("no matching firmware file"), std::string::npos);
}

TEST(InventoryBuild, AnUnreadableIdentifierFileEndsTheProcess) {
    build_site site;
    site.server.add_function({.address = "0000:81:00.0"});
    // The listing still shows a Subsystem line (from the configuration
    // space), so the adapter is complete until its identifiers are read.
    site.server.set_function_file("0000:81:00.0", "subsystem_device", std::nullopt);
    g_iFlag = opt_silent;
    // The builder runs in a child process, so its exit doesn't end the test program and site is
    // still cleaned up here. It is called directly because EXPECT_EXIT itself collects the child's
    // standard error; the closing $ checks that nothing follows the report.
    EXPECT_EXIT(build_NIC_list(), ::testing::ExitedWithCode(1),
                "\n\nFWUPG_ERROR: RC = 1\ninventory\\.cpp,[0-9]+\n\n$");
}

TEST(InventoryBuild, WithoutAnErrorFileItsLinesGoToStandardError) {
    for (const int32_t flags : {0, opt_silent}) {
        SCOPED_TRACE(flags == 0 ? "console mode" : "quiet mode");
        build_site site;
        site.server.write_pci_ids(simserver::server::default_pci_ids());
        site.server.add_function(without_card_type("0000:81:00.0"));
        // Without the root's tmp directory the builder can't create its error file.
        fs::remove_all(site.server.root() + "/tmp");
        g_iFlag = flags;
        EXPECT_EQ(site.build(), 2);
        // No file was made, so the messages show the name with its X's still in place.
        const std::string pattern = site.server.root() + "/tmp/dataXXXXXX";
        const std::string open_failed = "Not able to open this " + pattern + " file\n";
        // The open failure is printed even in quiet mode, while the header, the adapter line and
        // the check line are not.
        EXPECT_EQ(site.out, flags == 0
                                ? std::string(k_header) + "[0] 0000:81:00.0 Rarud Corporation\n" +
                                      open_failed + check_line(pattern)
                                : open_failed);
        // Not normalised(), which would record a failure because there is no error file to look
        // up. The text is the same in both modes.
        EXPECT_EQ(report_lines_as_n(site.err),
                  std::string(k_probe_failed) + not_found("0000:81:00.0"));
    }
}

}  // namespace
