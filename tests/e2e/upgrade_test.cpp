// The upgrade run through the real binary on simulated servers: the outcome
// per mode, the closing message and exit status, the transcript of a piped
// run, failing and missing tools, hostile image names and hostile input.
// The fake tools' journal witnesses what was flashed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

// The tests that use several adapters list them in this order and expect HFI numbers 1, 2 and 3 to
// follow it.
constexpr char k_first[] = "0000:81:00.0";
constexpr char k_second[] = "0000:82:00.0";
constexpr char k_third[] = "0000:83:00.0";
constexpr unsigned k_card = 0xe8a5;        ///< card type of the adapters unless said otherwise
constexpr unsigned k_other_card = 0xe8a6;  ///< a second card type with its own entries

// The closing messages are compared byte for byte, including the blank before the line end in some
// of them and the empty lines around them.
constexpr char k_reboot[] = "\n\nPlease Reboot node for new image to be loaded into silicon\n\n";
constexpr char k_errors[] = "\nNIC firmware update completed with errors. \n";
constexpr char k_cancelled[] = "\nFirmware upgrade cancelled by User \n";
constexpr char k_not_complete[] =
    "\nNIC firmware update did not complete.  Check log for errors. \n";
// The prompt without its default; the tests append " (y):" or " (n):" to it.
constexpr char k_question[] = "Would you like to flash the firmware?\n y/n/q";

/// One catalogue entry for the Rarud device 24f0 of one card type.
struct entry {
    // The version offered. It has no default worth using, so each test names it. Designated
    // initialisers must follow the order of declaration, so a new field's place matters to the
    // callers.
    std::string rom;
    unsigned card = k_card;
    // The log names the adapter by this text when it is selected, as the transcript test expects.
    std::string name = "HFI board";
    std::string fw1 = "fw1.bin";
    std::string fw2 = "fw2.bin";
    std::string fw3 = "fw3.bin";
};

// Goes through the value once, byte by byte, so the ampersand of an entity just written is not
// escaped again: INJ4&x.bin becomes INJ4&amp;x.bin. Both kinds of quote are covered, which lets an
// image name hold any of the five special characters without ending the attribute.
std::string xml_attribute(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Writes the entries in the order given; an empty list still yields a well-formed root element.
std::string catalogue(const std::vector<entry>& entries) {
    std::string xml = "<?xml version=\"1.0\"?>\n<NICFWData>\n";
    for (const entry& e : entries) {
        char card[8];
        // Four lower-case hex digits, padded with zeros: 0xe8a5 becomes e8a5. The buffer has room
        // for seven digits and the terminator.
        std::snprintf(card, sizeof card, "%04x", e.card);
        // The card type goes into both DEVICE_TYPE and subdevid. The version is inserted without
        // escaping, so rom must stay free of XML special characters.
        xml += "  <NIC name=\"" + xml_attribute(e.name) +
               "\" venid=\"8086\" devid=\"24f0\" subvenid=\"8086\" DEVICE_TYPE=\"" + card +
               "\" subdevid=\"" + card + "\" rom=\"" + e.rom + "\" fwFile1=\"" +
               xml_attribute(e.fw1) + "\" fwFile2=\"" + xml_attribute(e.fw2) + "\" fwFile3=\"" +
               xml_attribute(e.fw3) + "\"/>\n";
    }
    return xml + "</NICFWData>\n";
}

/// A server with Rarud adapters at these addresses (card type k_card unless
/// given) and this catalogue; the adapters run 1.2.3.
void build_server(simserver::server& server, const std::vector<std::string>& addresses,
                  const std::vector<entry>& entries, const std::vector<unsigned>& cards = {}) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The card list may be shorter than the address list: adapters beyond its end get k_card,
        // so most callers leave it out.
        server.add_function(
            {.address = addresses[i], .subsystem_device = i < cards.size() ? cards[i] : k_card});
    }
    server.write_catalogue(catalogue(entries));
    for (const entry& e : entries) {
        // Entries that keep the default names share the same three files, which are then simply
        // written once per entry. Entries that offer different versions in one catalogue should
        // name their own images.
        for (const std::string& image : {e.fw1, e.fw2, e.fw3}) {
            server.write_image(image);
        }
    }
}

/// The three journal lines of a complete flash of the adapter at address
/// with HFI number hfi and the default image names.
std::vector<std::string> full_flash(const simserver::server& server, const std::string& address,
                                    int hfi) {
    // The first two steps find the adapter by its PCI resource file, the third by its HFI number,
    // so a caller has to pass an address and a number that belong together. Each argument stands
    // in its own brackets, which makes wrong splitting visible.
    const std::string resource = server.root() + "/sys/bus/pci/devices/" + address + "/resource0";
    return {"hfi1_eprom [-d] [" + resource + "] [-w] [-o] [./nic_fw/fw1.bin]",
            "hfi1_eprom [-d] [" + resource + "] [-w] [-b] [./nic_fw/fw2.bin]",
            "opatmmtool [-v] [-h] [" + std::to_string(hfi) + "] [-f] [./nic_fw/fw3.bin] [update]"};
}

using support::count_of;
using support::flashing_calls;

bool ends_with(const std::string& text, const std::string& tail) {
    // The length test has to come first: with a text shorter than the tail the subtraction would
    // wrap around to a huge position, and compare would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// A behaviour for the flashing calls; the version probes and what a
/// successful write does are left to the kit.
std::string eprom_script(const std::string& flashing_behaviour) {
    // The kit's part is put in front, so the given behaviour need not deal with version probes. A
    // script set without this prefix changes the probes as well, which the inventory test makes
    // use of.
    return support::k_sh_probes_by_the_kit + flashing_behaviour;
}

TEST(UpgradeOutcome, EachModeWithAndWithoutANewerVersion) {
    struct outcome_case {
        const char* name;
        std::vector<std::string> args;
        bool newer;
        const char* prompt;  ///< the default shown, or null for no prompt
        bool flashed;
        int status;
    };
    // The rows that differ when nothing is newer are the ones to watch: -y flashes anyway and ends
    // with 0, -s flashes nothing and ends with 1, and -f makes -s flash again. The interactive run
    // merely turns its default to n and ends with 0.
    const outcome_case cases[] = {
        {"interactive, newer", {}, true, "(y):", true, 0},
        {"interactive, nothing newer", {}, false, "(n):", false, 0},
        {"-y, newer", {"-y"}, true, nullptr, true, 0},
        {"-y, nothing newer", {"-y"}, false, nullptr, true, 0},
        {"-s, newer", {"-s"}, true, nullptr, true, 0},
        {"-s, nothing newer", {"-s"}, false, nullptr, false, 1},
        {"-s -f, newer", {"-s", "-f"}, true, nullptr, true, 0},
        {"-s -f, nothing newer", {"-s", "-f"}, false, nullptr, true, 0},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        // The adapter runs 1.2.3, so 1.3.0 counts as newer and 1.2.3 as nothing newer.
        build_server(server, {k_first}, {{.rom = c.newer ? "1.3.0" : "1.2.3"}});
        // An empty line takes the default where a prompt is shown.
        const simserver::run_result result = server.run(c.args, {.text = "\n"});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.prompt != nullptr) {
            // Question and default are searched together, so the right question with the wrong
            // default fails. The log must hold the question once as well.
            EXPECT_EQ(count_of(result.out, std::string(k_question) + " " + c.prompt), 1u)
                << result.out;
            EXPECT_EQ(count_of(result.log, "y/n/q"), 1u);
        } else {
            EXPECT_EQ(result.out.find("y/n/q"), std::string::npos) << result.out;
            EXPECT_EQ(result.log.find("y/n/q"), std::string::npos) << result.log;
        }
        EXPECT_EQ(flashing_calls(result),
                  c.flashed ? full_flash(server, k_first, 1) : std::vector<std::string>{});
        // This relies on -s being the first argument in the table; the size check covers the
        // interactive rows, which have no arguments.
        const bool silent = c.args.size() > 0 && c.args[0] == "-s";
        EXPECT_EQ(count_of(result.out, k_reboot), c.flashed && !silent ? 1u : 0u);
        // One success line is logged per step, silent or not, so a complete flash gives three.
        EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), c.flashed ? 3u : 0u);
        if (silent) {
            // Only the children's lines: the console writer is quiet.
            EXPECT_EQ(result.out.find("Current Firmware Version"), std::string::npos);
            EXPECT_EQ(result.out.find("Repository"), std::string::npos);
            EXPECT_EQ(count_of(result.out, "Command Executed: "), c.flashed ? 3u : 0u);
        }
    }
}

TEST(UpgradeRun, PipedTranscriptHoldsEveryLineOnceInTheOrderOfEvents) {
    simserver::server server;
    build_server(server, {k_first}, {{.rom = "1.3.0"}});
    // In a call such as -d resource -w -o image the fourth argument is the step's option, so the
    // tool's own line tells the first write from the second.
    server.set_tool_script("hfi1_eprom", eprom_script("echo \"eprom writes $4\"\n"));
    // The third argument of -v -h 1 is the HFI number, hence "tmm updates 1" below. The explicit
    // exit 0 keeps a call that does not start with -v from ending with the failed test's status.
    server.set_tool_script("opatmmtool", "[ \"$1\" = -v ] && echo \"tmm updates $3\"\nexit 0\n");
    const simserver::run_result result = server.run({"-y"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    const std::string resource = server.root() + "/sys/bus/pci/devices/0000:81:00.0/resource0";
    const std::string success = "Firmware Flashed:\tSUCCESS  for interface 0000:81:00.0\n\n";
    // Each tool's line must stand between the command line that announces it and the success line
    // after it. Text still waiting in the program's buffer when a tool starts would come out too
    // late in a pipe and break this order.
    const std::string expected_tail =
        "Repository has New firmware version for interface 0000:81:00.0................."
        "Please flash the newer version\n"
        "\nCurrent Firmware Version is 1.2.3 on 0000:81:00.0 \n"
        "Repository has 1 firmware available\n"
        "[1] Image Version  1.3.0\n"
        "\n"
        "Command Executed: ./nic_fw/hfi1_eprom -d " +
        resource +
        " -w -o ./nic_fw/fw1.bin\n"
        "eprom writes -o\n" +
        success + "Command Executed: ./nic_fw/hfi1_eprom -d " + resource +
        " -w -b ./nic_fw/fw2.bin\n"
        "eprom writes -b\n" +
        success +
        "Command Executed: ./nic_fw/opatmmtool -v -h 1 -f ./nic_fw/fw3.bin update\n"
        "tmm updates 1\n" +
        success + k_reboot;
    EXPECT_TRUE(ends_with(result.out, expected_tail)) << result.out;
    // The tail comparison does not look at what comes before it, so these counts over the whole
    // output catch a line printed twice.
    EXPECT_EQ(count_of(result.out, "Repository has New firmware"), 1u);
    EXPECT_EQ(count_of(result.out, "Command Executed: "), 3u);

    // The log: the notice once, the selection, one success line per step.
    const std::string log = result.log;
    EXPECT_EQ(count_of(log,
                       "] \nThe Firmware Upgrade will take several minutes.  Please be "
                       "patient.\n\n"),
              1u);
    EXPECT_EQ(count_of(log, "] \nSelecting HFI board MAC:              \n\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "] MAC              Upgrade SUCCESS\n\n"), 3u) << log;
    // Counts say nothing about order, so the positions are compared: the notice about the duration
    // comes before the first selection.
    EXPECT_LT(log.find("several minutes"), log.find("Selecting"));
}

TEST(UpgradeRun, InventoryFailuresEndTheRunWithTheirStatus) {
    struct inventory_case {
        const char* name;
        bool adapter;
        bool version_known;
        int status;
    };
    // The two failures have different statuses: 1 when no adapter is found, 2 when there is one
    // but its version cannot be read.
    const inventory_case cases[] = {
        {"no adapter", false, true, 1},
        {"no adapter with a version", true, false, 2},
    };
    for (const inventory_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        build_server(server,
                     c.adapter ? std::vector<std::string>{k_first} : std::vector<std::string>{},
                     {{.rom = "1.3.0"}});
        if (!c.version_known) {
            // Set without eprom_script on purpose: here the version probe itself has to fail.
            server.set_tool_script("hfi1_eprom", "exit 1\n");
        }
        // No reply is supplied, because the run has to end before it asks anything.
        const simserver::run_result result = server.run({});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(ends_with(result.out, k_not_complete)) << result.out;
        EXPECT_TRUE(flashing_calls(result).empty());
    }
}

TEST(UpgradeRun, RepliesAcrossSeveralAdapters) {
    struct reply_case {
        const char* name;
        std::string input;
        size_t shown;                 ///< adapters whose versions were shown
        std::vector<size_t> flashed;  ///< adapters flashed fully, by index
        int status;
        const char* closing;  ///< the text the console ends with, or null for none of ours
    };
    // In "y then q" the first adapter is flashed, the second is shown and refused with q, and the
    // third is never reached: two shown, one flashed, status 3. A c also flashes the adapter it
    // answers for and shows no other, but ends with 0 and the reboot message. Three times n is a
    // normal end with no closing message.
    const reply_case cases[] = {
        {"every prompt n", "n\nn\nn\n", 3, {}, 0, nullptr},
        {"y then q", "y\nq\n", 2, {0}, 3, k_cancelled},
        {"c at the first", "c\n", 1, {0}, 0, k_reboot},
        {"end of input at the first", "", 1, {}, 3, k_cancelled},
        {"y, n, y", "y\nn\ny\n", 3, {0, 2}, 0, k_reboot},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        build_server(server, {k_first, k_second, k_third}, {{.rom = "1.3.0"}});
        const simserver::run_result result = server.run({}, {.text = c.input});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(count_of(result.out, "\nCurrent Firmware Version is "), c.shown) << result.out;
        std::vector<std::string> expected;
        const char* addresses[] = {k_first, k_second, k_third};
        for (size_t i : c.flashed) {
            // HFI numbers start at 1 while indexes start at 0, so adapter 2 of the list is
            // expected as unit 3.
            for (const std::string& line :
                 full_flash(server, addresses[i], static_cast<int>(i) + 1)) {
                expected.push_back(line);
            }
        }
        EXPECT_EQ(flashing_calls(result), expected);
        if (c.closing != nullptr) {
            EXPECT_TRUE(ends_with(result.out, c.closing)) << result.out;
        }
        // At most one closing message may appear. The comparison goes through std::string because
        // comparing two char pointers would compare addresses.
        for (const char* message : {k_reboot, k_errors, k_cancelled}) {
            if (c.closing == nullptr || std::string(message) != c.closing) {
                EXPECT_EQ(result.out.find(message), std::string::npos) << message;
            }
        }
        // At the end of input the complaint follows the prompt on the same line, since no typed
        // line end separates them in a pipe.
        if (c.input.empty()) {
            EXPECT_NE(
                result.out.find("(y):Unknown input problem!\nQuit...\n" + std::string(k_cancelled)),
                std::string::npos)
                << result.out;
        }
    }
}

TEST(UpgradeRun, SilentRunsEndByWhatTheCatalogueOffers) {
    struct silent_case {
        const char* name;
        std::vector<entry> entries;
        std::vector<size_t> flashed;
        int status;
    };
    // In the first case one adapter is offered its own version and the other an older one, 1.2.0;
    // neither counts as newer, so the run ends with 1. In the second a single outdated adapter is
    // enough for status 0.
    const silent_case cases[] = {
        {"nothing newer for any adapter",
         {{.rom = "1.2.3"}, {.rom = "1.2.0", .card = k_other_card}},
         {},
         1},
        // Each image has one version: the current adapter's entry has its own.
        {"one outdated, one current",
         {{.rom = "1.2.3", .fw1 = "current1.bin", .fw2 = "current2.bin", .fw3 = "current3.bin"},
          {.rom = "1.3.0", .card = k_other_card}},
         {1},
         0},
    };
    for (const silent_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        // The adapters get different card types, so each one is matched by its own catalogue
        // entry.
        build_server(server, {k_first, k_second}, c.entries, {k_card, k_other_card});
        const simserver::run_result result = server.run({"-s"});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        std::vector<std::string> expected;
        const char* addresses[] = {k_first, k_second};
        for (size_t i : c.flashed) {
            for (const std::string& line :
                 full_flash(server, addresses[i], static_cast<int>(i) + 1)) {
                expected.push_back(line);
            }
        }
        EXPECT_EQ(flashing_calls(result), expected);
        EXPECT_EQ(result.out.find("Please Reboot"), std::string::npos);
        EXPECT_EQ(result.out.find("Repository"), std::string::npos);
        // Every adapter left alone gets this line once: two adapters less one flashed leaves one.
        // The list of flashed adapters must not exceed two, or the unsigned difference wraps.
        EXPECT_EQ(count_of(result.log, "Installed firmware is the latest firmware"),
                  2 - c.flashed.size());
    }
}

TEST(UpgradeRun, OneFailingAdapterDoesNotStopTheOthers) {
    simserver::server server;
    build_server(server, {k_first, k_second}, {{.rom = "1.3.0"}});
    // The second argument is the resource path, so only the first adapter's writes end with 5. The
    // leading * stands for the server's root, which the script does not know.
    server.set_tool_script(
        "hfi1_eprom", eprom_script("case \"$2\" in */0000:81:00.0/resource0) exit 5;; esac\n"));
    const simserver::run_result result = server.run({"-y"});
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    // Of the first adapter only step one is expected, because a failed step ends its sequence; the
    // second adapter still gets all three.
    std::vector<std::string> expected = {full_flash(server, k_first, 1)[0]};
    for (const std::string& line : full_flash(server, k_second, 2)) {
        expected.push_back(line);
    }
    EXPECT_EQ(flashing_calls(result), expected);
    EXPECT_TRUE(ends_with(result.out, k_errors)) << result.out;
    EXPECT_EQ(result.out.find("Please Reboot"), std::string::npos);
    EXPECT_EQ(count_of(result.out, "Firmware Flashed:\tSUCCESS  for interface 0000:81:00.0"), 0u);
    EXPECT_EQ(count_of(result.out, "Firmware Flashed:\tSUCCESS  for interface 0000:82:00.0"), 3u);
    // The failure line, then which adapter, step and tool, and how it ended.
    EXPECT_EQ(count_of(result.log, "[ERROR]     ["), 2u) << result.log;
    // The pattern runs on into the start of the next record, which proves that the detail line
    // follows the failure line directly.
    EXPECT_EQ(count_of(result.log, "] Firmware Upgrade failed\n \n\n[ERROR]     ["), 1u)
        << result.log;
    EXPECT_EQ(count_of(result.log,
                       "] Firmware Upgrade of interface 0000:81:00.0 failed at step 1 of 3, "
                       "./nic_fw/hfi1_eprom: exit status 5; the adapter may hold a partly "
                       "written image\n"),
              1u)
        << result.log;
}

TEST(UpgradeRun, OtherVendorsFunctionsPassSilently) {
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    // This function has the lowest address, so it stands in front of the adapter. If it were
    // counted as a unit, the third step would go to 2 instead of 1.
    server.add_function({.address = "0000:05:00.0", .vendor = 0x15b3, .device = 0x1017});
    server.add_function({.address = k_first});
    server.write_catalogue(catalogue({{.rom = "1.3.0"}}));
    for (const char* image : {"fw1.bin", "fw2.bin", "fw3.bin"}) {
        server.write_image(image);
    }
    const simserver::run_result result = server.run({"-y"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The third step goes to the adapter's own unit, whatever stands in front.
    EXPECT_EQ(flashing_calls(result), full_flash(server, k_first, 1));
    EXPECT_EQ(count_of(result.out, "Current Firmware Version"), 1u);
    EXPECT_EQ(result.out.find("0000:05:00.0 \n"), std::string::npos);
    EXPECT_EQ(result.out.find("for interface 0000:05:00.0"), std::string::npos);
}

TEST(UpgradeRun, AToolKilledByASignalCountsAsAFailure) {
    // (A tool that is missing or not executable stops the adapter before its
    // first step: hfi_and_tools_test.)
    simserver::server server;
    build_server(server, {k_first}, {{.rom = "1.3.0"}});
    // $$ is the script's own shell, so the tool dies by signal 9 and leaves no exit status at all.
    server.set_tool_script("hfi1_eprom", eprom_script("kill -9 $$\n"));
    const simserver::run_result result = server.run({"-y"});
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    // The command is announced before it runs, so the line is there although the tool was killed;
    // a count of one also shows that the second step was not tried.
    EXPECT_EQ(count_of(result.out, "Command Executed: ./nic_fw/hfi1_eprom -d "), 1u) << result.out;
    EXPECT_EQ(result.out.find("Firmware Flashed"), std::string::npos);
    EXPECT_TRUE(ends_with(result.out, k_errors)) << result.out;
    EXPECT_EQ(result.journal.find("opatmmtool [-v]"), std::string::npos);
    EXPECT_EQ(count_of(result.log, "] Firmware Upgrade failed\n \n\n"), 1u) << result.log;
    EXPECT_EQ(count_of(result.log,
                       "] Firmware Upgrade of interface 0000:81:00.0 failed at step 1 of 3, "
                       "./nic_fw/hfi1_eprom: killed by signal 9 (SIGKILL); the adapter may hold "
                       "a partly written image\n"),
              1u)
        << result.log;
    EXPECT_EQ(result.log.find("Upgrade SUCCESS"), std::string::npos);
}

TEST(UpgradeRun, ImageNamesReachTheToolsAsSingleArgumentsAndRunNothing) {
    simserver::server server;
    // Between them the three names hold blanks, both quotes, backticks, a command substitution, a
    // semicolon, a pipe, an ampersand and a path that leaves nic_fw. Each touch has its own file
    // name, so a failure shows which construct was executed.
    const std::string fw1 = "a b'c\"d;touch INJ1;$(touch INJ2).bin";
    const std::string fw2 = "../outside dir/x.bin";
    const std::string fw3 = "`touch INJ3`|touch INJ4&x.bin";
    build_server(server, {k_first}, {{.rom = "1.3.0", .fw1 = fw1, .fw2 = fw2, .fw3 = fw3}});
    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string resource = server.root() + "/sys/bus/pci/devices/0000:81:00.0/resource0";
    // Because the journal brackets every argument, a name split at its blank would show as two
    // pairs of brackets instead of one.
    EXPECT_EQ(flashing_calls(result),
              (std::vector<std::string>{
                  "hfi1_eprom [-d] [" + resource + "] [-w] [-o] [./nic_fw/" + fw1 + "]",
                  "hfi1_eprom [-d] [" + resource + "] [-w] [-b] [./nic_fw/" + fw2 + "]",
                  "opatmmtool [-v] [-h] [1] [-f] [./nic_fw/" + fw3 + "] [update]"}));
    // The console shows the name as it is, without quoting; this line is for reading and is not
    // what reaches the tool.
    EXPECT_NE(result.out.find("Command Executed: ./nic_fw/hfi1_eprom -d " + resource +
                              " -w -o ./nic_fw/" + fw1 + "\n"),
              std::string::npos)
        << result.out;
    // The tools are started as ./nic_fw/..., so the package directory is the working directory,
    // and a file made by a stray touch would appear there; nic_fw is checked as well.
    for (const char* name : {"INJ1", "INJ2", "INJ3", "INJ4"}) {
        EXPECT_FALSE(server.package_file_exists(name)) << name;
        EXPECT_FALSE(server.package_file_exists(std::string("nic_fw/") + name)) << name;
    }
}

TEST(UpgradeInput, ClosedBinaryOrEndlessInputEndsWithADocumentedStatus) {
    struct input_case {
        const char* name;
        simserver::run_input input;
        int status;
        bool cancelled;
    };
    std::string binary;
    // Ten rounds of all 256 byte values, 2560 bytes in all, so line ends, control characters and
    // bytes above 127 all occur.
    for (int round = 0; round < 10; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            binary.push_back(static_cast<char>(byte));
        }
    }
    // Only closed input counts as a cancellation, with status 3. Data that is no valid reply is
    // taken as a no and the run ends normally with 0. This differs from an empty line, which takes
    // the default shown, here y.
    const input_case cases[] = {
        {"closed", {.closed = true}, 3, true},
        // The first piece starts with a NUL byte: an empty reply, so no.
        {"binary", {.text = binary}, 0, false},
        {"one huge line without an end", {.text = std::string(5 * 1024 * 1024, 'x')}, 0, false},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        build_server(server, {k_first}, {{.rom = "1.3.0"}});
        const simserver::run_result result = server.run({}, c.input, 30);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // Whatever the input, nothing may be flashed: the default is y in all three cases, so a
        // reply wrongly taken for the default would show up here.
        EXPECT_TRUE(flashing_calls(result).empty());
        EXPECT_EQ(result.out.find("Unknown input problem!") != std::string::npos, c.cancelled);
        EXPECT_EQ(ends_with(result.out, k_cancelled), c.cancelled) << result.out;
    }
}

}  // namespace
