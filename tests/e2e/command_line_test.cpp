// The start-up and the command line, through the built binary on a
// simulated server: the start-up commands, the argument screen, the option
// parse, the banner, the combination checks, the usage text, and the
// refusals of VOREX_SYSROOT. Which mode runs is seen from the event log it
// opens, not from what the mode does.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rarud_OPA.h"
#include "simserver/simserver.h"

namespace {

namespace fs = std::filesystem;

const std::string k_usage =
    "USAGE: vorex [ -s ] [ -s [ -f ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n"
    "\t With no option, interactively upgrade firmware. \n"
    "\t -s  Silently upgrade firmware.\n"
    "\t -y  Assume default response for all prompts.\n"
    "\t -d  Generates NIC Discovery xml file for currently installed version.\n"
    "\t -c  Display currently installed firmware information.\n"
    "\t -h  Display this help menu.\n";

const std::string k_rule(98, '#');
const std::string k_banner_start = "\n" + k_rule + "\nQuorvane\n";
const std::string k_unknown_option = "Unknown command line option: ?\n";

/// Bytes 0x01 to 0xff in turn, as many as asked for, starting with first.
std::string all_bytes(size_t length, const std::string& first = "") {
    std::string text = first;
    for (size_t i = 0; text.size() < length; ++i) {
        text += static_cast<char>(1 + i % 255);
    }
    return text;
}

// ---------------------------------------------------------------------------
// One table: argument list, exit status, banner, usage text, mode entered.

struct cli_case {
    std::string name;
    std::vector<std::string> args;
    std::optional<int> status;  ///< absent: the mode's own result, not looked at here
    bool banner;
    bool usage;
    bool mode_entered;            ///< the mode opened rarud_OPA.log
    bool unknown_option = false;  ///< parser diagnostic on stderr, message unless quiet
};

// A rejected combination: the banner, the usage text unless a quiet option is set, status 1.
cli_case rejected_combination(const std::string& name, std::vector<std::string> args, bool quiet) {
    return {name, std::move(args), 1, true, !quiet, false};
}

// An accepted set: banner, no usage text, the mode entered.
cli_case accepted(const std::string& name, std::vector<std::string> args) {
    return {name, std::move(args), std::nullopt, true, false, true};
}

// Refused before the parse (or -h): the usage text and status 1, nothing else.
cli_case refused(const std::string& name, std::vector<std::string> args) {
    return {name, std::move(args), 1, false, true, false};
}

std::vector<cli_case> command_line_cases() {
    const std::string path_4095(4095, 'r');
    const std::string path_4096(4096, 'r');
    const std::string long_text(100000, 'a');
    std::vector<cli_case> cases = {
        // The accepted option sets.
        accepted("NoArgument", {}),
        accepted("Silent", {"-s"}),
        accepted("Force", {"-f"}),
        accepted("ForceCapital", {"-F"}),
        accepted("SilentForce", {"-s", "-f"}),
        accepted("SilentForceGrouped", {"-sf"}),
        accepted("SilentForceSlashForms", {"/s", "/F"}),
        accepted("AssumeYes", {"-y"}),
        accepted("OptionP", {"-p"}),
        accepted("ShowCurrent", {"-c"}),
        accepted("Discovery", {"-d"}),
        accepted("DiscoveryWithPath", {"-d", "out.xml"}),
        accepted("UseReport", {"-u", "r.xml"}),
        accepted("UseReportAttachedValue", {"-ur.xml"}),
        accepted("SilentUseReport", {"-su", "r.xml"}),
        accepted("SlashDiscovery", {"/d"}),
        accepted("SlashSilent", {"/s"}),
        accepted("SlashForceAlone", {"/F"}),
        accepted("SlashDiscoveryWithPath", {"/d", "out.xml"}),
        accepted("SlashUseReportWithPath", {"/u", "r.xml"}),
        // -i is accepted, does nothing and takes part in no check.
        accepted("OptionI", {"-i"}),
        accepted("OptionIWithSilent", {"-is"}),
        accepted("OptionIWithShowCurrent", {"-ci"}),
        accepted("OptionIWithDiscovery", {"-id", "out.xml"}),
        // A first argument with a dash anywhere passes the screen; non-options are passed over.
        accepted("DashInsideNoOption", {"x-y"}),
        accepted("SilentThenNonOption", {"-s", "extra"}),
        accepted("ReportPathOf4095", {"-d", path_4095}),
        accepted("UseReportPathOf4095", {"-u", path_4095}),
        accepted("ArbitraryBytesNotAnOption", {all_bytes(255)}),
        accepted("LongNonOptionWithDash", {"x-" + long_text}),

        // Every rejected pair of the combination table (the table is symmetric).
        rejected_combination("SilentShowCurrent", {"-sc"}, true),
        rejected_combination("SilentP", {"-sp"}, true),
        rejected_combination("SilentAssumeYes", {"-s", "-y"}, true),
        rejected_combination("SilentAssumeYesGrouped", {"-ys"}, true),
        rejected_combination("SilentDiscovery", {"-ds"}, true),
        rejected_combination("ForceShowCurrent", {"-fc"}, false),
        rejected_combination("ForceP", {"-Fp"}, false),
        rejected_combination("ForceAssumeYes", {"-f", "-y"}, false),
        rejected_combination("ForceDiscovery", {"-df"}, true),
        rejected_combination("ForceUseReport", {"-fu", "r.xml"}, true),
        rejected_combination("AssumeYesShowCurrent", {"-yc"}, false),
        rejected_combination("AssumeYesP", {"-py"}, false),
        rejected_combination("AssumeYesDiscovery", {"-yd"}, true),
        rejected_combination("AssumeYesUseReport", {"-yu", "r.xml"}, true),
        rejected_combination("PShowCurrent", {"-cp"}, false),
        rejected_combination("PDiscovery", {"-pd"}, true),
        rejected_combination("PUseReport", {"-pur.xml"}, true),
        rejected_combination("ShowCurrentDiscovery", {"-c", "-d"}, true),
        rejected_combination("ShowCurrentUseReport", {"-cu", "r.xml"}, true),
        rejected_combination("DiscoveryUseReport", {"-du", "r.xml"}, true),
        rejected_combination("SilentForceAssumeYes", {"-sfy"}, true),
        rejected_combination("SlashSilentThenAssumeYes", {"/s", "-y"}, true),

        // -h and the order of letters around it.
        refused("Help", {"-h"}),
        refused("HelpThenSilent", {"-hs"}),
        {"SilentThenHelp", {"-sh"}, 1, false, false, false},
        refused("HelpWithSecondArgument", {"-h", all_bytes(255)}),
        refused("HelpLong", {"-" + std::string(99999, 'h')}),

        // Option letters outside the option list, and -u without its value.
        {"UseReportWithoutValue", {"-u"}, 1, false, true, false, true},
        {"SlashUseReportWithoutValue", {"/u"}, 1, false, true, false, true},
        {"UnknownLetter", {"-z"}, 1, false, true, false, true},
        {"UnknownLetterAfterSilent", {"-sz"}, 1, false, false, false, true},
        {"UnknownLetterBeforeSilent", {"-zs"}, 1, false, true, false, true},
        {"UnknownSecondOption", {"-c", "-x"}, 1, false, true, false, true},
        {"ArbitraryBytesAsOptions", {all_bytes(255, "-")}, 1, false, true, false, true},
        {"LongArbitraryBytesAsOptions", {all_bytes(100000, "-")}, 1, false, true, false, true},

        // The argument screen.
        refused("NoDash", {"abc"}),
        refused("LoneDash", {"-"}),
        refused("LoneDashWithSecond", {"-", "x"}),
        refused("NoDashWithSecond", {"abc", "-s"}),
        refused("SlashForceFirstOfTwo", {"/F", "x"}),
        refused("SlashFormUnknown", {"/c"}),
        refused("ReportPathOf4096", {"-d", path_4096}),
        refused("UseReportPathOf4096", {"-u", path_4096}),
        refused("ReportPathOf100000", {"-d", long_text}),
        refused("LongTextWithoutDash", {long_text}),
        refused("EmptyArgument", {""}),
        refused("ThreeArgumentsNotTheForm", {"-s", "-u", "r.xml"}),
        refused("BootenableOtherValue", {"eth0", "-bootenable", "other"}),
        refused("BootenableNoEth", {"em1", "-bootenable", "rom"}),
        refused("BootenableWrongWord", {"eth0", "-bootEnable", "rom"}),
        refused("FourArguments", {"-s", "-f", "-y", "-c"}),
        refused("FourArgumentsWithTheForm", {"eth0", "-bootenable", "rom", "x"}),
        refused("FiveArguments", {"a", "b", "c", "d", "e"}),

        // The three-argument form: accepted, nothing beyond the start-up.
        {"BootenableRom", {"eth0", "-bootenable", "rom"}, 0, false, false, false},
        {"BootenableIscsi", {"eth0", "-bootenable", "iscsi"}, 0, false, false, false},
        {"BootenableDisabled", {"eth0", "-bootenable", "disabled"}, 0, false, false, false},
        {"BootenableEthInside", {"myeth9x", "-bootenable", "rom"}, 0, false, false, false},
    };
    return cases;
}

void PrintTo(const cli_case& c, std::ostream* os) {
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<cli_case> {};

TEST_P(CommandLine, ExitStatusBannerUsageAndMode) {
    const cli_case& c = GetParam();
    simserver::server server;
    const simserver::run_result result = server.run(c.args);

    if (c.status) {
        EXPECT_EQ(result.status, *c.status);
    }
    EXPECT_NE(result.status, 128 + 9) << "killed at the timeout";
    EXPECT_LT(result.status, 128) << "ended by a signal";

    EXPECT_EQ(result.out.find(k_banner_start) != std::string::npos, c.banner) << result.out;
    if (c.usage) {
        EXPECT_NE(result.out.find(k_usage), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out.find("USAGE:"), std::string::npos) << result.out;
    }
    EXPECT_EQ(server.package_file_exists("rarud_OPA.log"), c.mode_entered);

    const bool message_shown = c.unknown_option && c.usage;
    EXPECT_EQ(result.out.find(k_unknown_option) != std::string::npos, message_shown);
    if (message_shown) {
        EXPECT_NE(result.out.find(k_unknown_option + k_usage), std::string::npos);
    }
    if (c.unknown_option) {
        EXPECT_EQ(result.err.rfind("vorex: ", 0), 0u) << result.err;
        EXPECT_TRUE(result.err.find("invalid option") != std::string::npos ||
                    result.err.find("requires an argument") != std::string::npos)
            << result.err;
    }
    if (!c.mode_entered) {
        // Nothing but the parser's diagnostic reaches standard error before a mode.
        if (!c.unknown_option) {
            EXPECT_EQ(result.err, "");
        }
        // The start-up lines are empty here (the trial tool succeeds): the
        // output is the banner and the usage text, or nothing.
        std::string expected;
        if (c.banner) {
            expected = result.out.substr(0, result.out.find(k_rule + "\n\n") + k_rule.size() + 2);
        }
        if (message_shown) {
            expected += k_unknown_option;
        }
        if (c.usage) {
            expected += k_usage;
        }
        EXPECT_EQ(result.out, expected);
    }
    // The trial run of opatmmtool comes first, before the arguments are looked at.
    EXPECT_EQ(result.journal.rfind("opatmmtool\n", 0), 0u) << result.journal;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(command_line_cases()),
                         [](const ::testing::TestParamInfo<cli_case>& info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------------------
// The exact texts.

TEST(CommandLineTexts, UsageTextIsSevenExactLines) {
    simserver::server server;
    const simserver::run_result result = server.run({"abc"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, k_usage);
    EXPECT_EQ(server.run({"-h"}).out, k_usage);
    EXPECT_EQ(server.run({"-z"}).out, k_unknown_option + k_usage);
}

TEST(CommandLineTexts, BannerLayoutIsExact) {
    simserver::server server;
    // -s -y is rejected quietly: the banner is all that is printed.
    const simserver::run_result result = server.run({"-s", "-y"});
    EXPECT_EQ(result.status, 1);
    const std::string head = "\n" + k_rule + "\n";
    const std::string tail = k_rule + "\n\n";
    ASSERT_EQ(result.out.rfind(head, 0), 0u) << result.out;
    EXPECT_EQ(head.size(), 100u);
    EXPECT_EQ(tail.size(), 100u);
    ASSERT_GE(result.out.size(), head.size() + tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);

    // The "%s\n" text: "Quorvane", a line end, the owner line, a line end.
    const std::string text =
        result.out.substr(head.size(), result.out.size() - head.size() - tail.size());
    ASSERT_EQ(text.rfind("Quorvane\n", 0), 0u) << text;
    const std::string owner = text.substr(9);
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(owner.back(), '\n');
    EXPECT_EQ(owner.find('\n'), owner.size() - 1) << "one owner line";
    EXPECT_EQ(owner.find('#'), std::string::npos);
    EXPECT_GT(owner.size(), 1u);
}

TEST(CommandLineTexts, BannerIsShownInEveryModeBeforeItsWork) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s"}, {"-d"}, {"-su", "r.xml"}, {"-c"}, {}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        simserver::server server;
        const simserver::run_result result = server.run(args);
        EXPECT_EQ(result.out.rfind(k_banner_start, 0), 0u) << result.out;
    }
}

// ---------------------------------------------------------------------------
// The start-up commands.

TEST(StartUp, TrialRunOfOpatmmtoolIsTheFirstCall) {
    simserver::server server;
    const simserver::run_result result = server.run({"-h"});
    // A run that ends in the usage text calls nothing else.
    EXPECT_EQ(result.journal, "opatmmtool\n");
    simserver::run_result accepted_run = server.run({"-s"});
    EXPECT_EQ(accepted_run.journal.rfind("opatmmtool\n", 0), 0u) << accepted_run.journal;
}

TEST(StartUp, LibrariesAreCopiedIntoBothLibraryDirectories) {
    simserver::server server;
    server.run({"-h"});
    for (const char* dir : {"/usr/lib64/", "/usr/lib/"}) {
        for (const char* name : {"libpsm2.so.2", "libpsm2.so.2.2"}) {
            SCOPED_TRACE(std::string(dir) + name);
            const std::string copy = server.root() + dir + name;
            EXPECT_TRUE(fs::is_regular_file(copy));
            EXPECT_EQ(simserver::read_file(copy),
                      server.read_package_file(std::string("nic_fw/") + name));
        }
    }
}

TEST(StartUp, MissingOpatmmtoolIsReportedAndTheRunGoesOn) {
    simserver::server server;
    server.remove_tool("opatmmtool");
    const simserver::run_result result = server.run({"-h"});
    EXPECT_EQ(result.status, 1);
    const std::string message = "opatmmtool command is not found\n\n";
    // The message comes before the run's own output, which still follows;
    // the line that names the program and the reason is vorex's own, on
    // standard error (no shell prints one).
    EXPECT_EQ(result.out, message + k_usage);
    EXPECT_EQ(result.err, "vorex: ./nic_fw/opatmmtool: not found\n");
    EXPECT_EQ(result.journal, "");

    // The same for the three-argument form: its exit status is untouched.
    const simserver::run_result special = server.run({"eth0", "-bootenable", "rom"});
    EXPECT_EQ(special.status, 0);
    EXPECT_EQ(special.out, message);
    EXPECT_EQ(special.err, "vorex: ./nic_fw/opatmmtool: not found\n");
}

TEST(StartUp, ATrialToolThatCannotRunIsNamedWithItsReasonAndIsNotNotFound) {
    // Found but not runnable is a shell's 126, not 127: no "not found" text.
    struct unrunnable_case {
        const char* name;
        std::string content;
        fs::perms mode;
        std::string reason;
    };
    const fs::perms read_write = fs::perms::owner_read | fs::perms::owner_write;
    const unrunnable_case cases[] = {
        {"no execute permission", "#!/bin/sh\n: > ran\n", read_write, "Permission denied"},
        // A shell ran a text without an interpreter line as a script of its
        // own; without a shell it is no program.
        {"no interpreter line", ": > ran\n", fs::perms::owner_all, "Exec format error"},
    };
    for (const unrunnable_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        server.write_package_file("nic_fw/opatmmtool", c.content);
        fs::permissions(server.package_dir() + "/nic_fw/opatmmtool", c.mode);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-h"}, {"-sh"}}) {
            const simserver::run_result result = server.run(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, args[0] == "-h" ? k_usage : "");
            EXPECT_EQ(result.err, "vorex: ./nic_fw/opatmmtool: " + c.reason + "\n");
        }
        EXPECT_FALSE(server.package_file_exists("ran"));
    }
}

TEST(StartUp, OnlyTheShellsStatus127CountsAsNotFound) {
    struct exit_case {
        const char* snippet;
        bool not_found;
    };
    const exit_case cases[] = {
        {"exit 0\n", false},  {"exit 1\n", false},   {"exit 126\n", false},
        {"exit 127\n", true}, {"exit 255\n", false},
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.snippet);
        simserver::server server;
        server.set_tool_script("opatmmtool", c.snippet);
        const simserver::run_result result = server.run({"-h"});
        EXPECT_EQ(result.status, 1);
        const std::string expected =
            (c.not_found ? std::string("opatmmtool command is not found\n\n") : "") + k_usage;
        EXPECT_EQ(result.out, expected);
    }
}

TEST(StartUp, TheToolsErrorOutputReachesStandardOutputAndItsOutputIsDiscarded) {
    simserver::server server;
    server.set_tool_script("opatmmtool",
                           "echo 'tool error line' >&2\necho 'tool output line'\nexit 0\n");
    const simserver::run_result result = server.run({"-h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "tool error line\n" + k_usage);
    EXPECT_EQ(result.err, "");

    // In a quiet mode too: these lines are not the console writer's.
    const simserver::run_result quiet = server.run({"-sh"});
    EXPECT_EQ(quiet.out, "tool error line\n");
}

TEST(StartUp, MissingCpDoesNotStopTheRun) {
    simserver::server server;
    server.remove_tool("cp");
    const simserver::run_result result = server.run({"-h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, k_usage);
    // One line per copy, vorex's own, naming the program.
    const std::string line = "vorex: " + server.root() + "/usr/bin/cp: not found\n";
    EXPECT_EQ(result.err, line + line);
    EXPECT_EQ(result.journal, "opatmmtool\n");
    EXPECT_FALSE(fs::exists(server.root() + "/usr/lib64/libpsm2.so.2"));
    EXPECT_EQ(fs::directory_iterator(server.root() + "/usr/lib64"), fs::directory_iterator())
        << "no staging directory is left";
}

// ---------------------------------------------------------------------------
// VOREX_SYSROOT refusals: one line, status 1, and nothing ran.

TEST(SysrootRefusal, EachRefusalIsOneLineAndNothingRuns) {
    simserver::server server;
    const std::string plain_file = server.package_dir() + "/nic_fw/NICFWData.xml";
    fs::create_directories(server.root() + "/with blank");
    const std::string values[] = {
        "relative/root",          server.root() + "/with blank", server.root() + ";touch x",
        server.root() + "/$HOME", server.root() + "/missing",    plain_file,
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-h"}, {"-s"}, {}}) {
            const simserver::run_result result = server.run_with_sysroot(value, args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err.rfind("FWUPG_ERROR: ", 0), 0u) << result.err;
            ASSERT_FALSE(result.err.empty());
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
            EXPECT_EQ(result.journal, "") << "the trial run of opatmmtool must not happen";
            EXPECT_FALSE(server.package_file_exists("rarud_OPA.log"));
            EXPECT_FALSE(server.package_file_exists("x"));
            EXPECT_FALSE(fs::exists(server.root() + "/usr/lib64/libpsm2.so.2"));
        }
    }
}

// ---------------------------------------------------------------------------
// The argument screen in process: the report path it settles, and the slash
// forms it overwrites in place.

struct screen_case {
    std::vector<std::string> args;  ///< without the program name
    int result;
    std::string report_path;
    std::vector<std::string> args_after;  ///< empty: unchanged
};

TEST(ArgumentScreen, SettlesTheReportPathAndTheSlashForms) {
    const std::string path_4095(4095, 'p');
    const std::string path_4096(4096, 'p');
    const screen_case cases[] = {
        {{}, k_screen_go_on, "", {}},
        {{"-d"}, k_screen_go_on, "nicdiscovery.xml", {}},
        {{"-d", "out.xml"}, k_screen_go_on, "out.xml", {}},
        {{"-u", "r.xml"}, k_screen_go_on, "r.xml", {}},
        {{"-ur.xml"}, k_screen_go_on, "nicdiscovery.xml", {}},
        {{"-su", "r.xml"}, k_screen_go_on, "r.xml", {}},
        {{"/d"}, k_screen_go_on, "nicdiscovery.xml", {"-d"}},
        {{"/u"}, k_screen_go_on, "nicdiscovery.xml", {"-u"}},
        {{"/s"}, k_screen_go_on, "nicdiscovery.xml", {"-s"}},
        {{"/F"}, k_screen_go_on, "nicdiscovery.xml", {"-F"}},
        {{"/d", "out.xml"}, k_screen_go_on, "out.xml", {"-d", "out.xml"}},
        {{"/s", "/F"}, k_screen_go_on, "-F", {"-s", "-F"}},
        {{"/F", "/F"}, k_screen_reject, "", {"/F", "-F"}},
        {{"-s", "/s"}, k_screen_go_on, "/s", {}},
        {{"x-y"}, k_screen_go_on, "nicdiscovery.xml", {}},
        {{"-d", path_4095}, k_screen_go_on, path_4095, {}},
        {{"-d", path_4096}, k_screen_reject, "", {}},
        {{"abc"}, k_screen_reject, "", {}},
        {{"-"}, k_screen_reject, "", {}},
        {{"eth0", "-bootenable", "rom"}, k_screen_special_form, "", {}},
        {{"eth0", "-bootenable", "bios"}, k_screen_reject, "", {}},
        {{"-s", "-f", "-y", "-c"}, k_screen_reject, "", {}},
    };
    for (const screen_case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += "[" + arg.substr(0, 20) + "]";
        }
        SCOPED_TRACE(trace);
        std::vector<std::string> texts = {"vorex"};
        texts.insert(texts.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        g_XMLDiscoveryReport.clear();

        EXPECT_EQ(verify_cmd_line_options(static_cast<int>(texts.size()), argv.data()), c.result);
        EXPECT_EQ(g_XMLDiscoveryReport, c.report_path);
        const std::vector<std::string> after(argv.begin() + 1, argv.end() - 1);
        EXPECT_EQ(after, c.args_after.empty() ? c.args : c.args_after);
    }
    std::vector<char*> none = {nullptr};
    EXPECT_EQ(verify_cmd_line_options(0, none.data()), k_screen_reject);
    g_XMLDiscoveryReport.clear();
}

// ---------------------------------------------------------------------------
// The quiet screen that tells, before the start-up commands, which lock the
// command line's mode takes: it finds the option bits that the screen, the
// parse and the checks find, says nothing, and changes nothing they use.

TEST(QuietScreen, FindsWhatTheRealOneFindsAndSaysNothing) {
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"-s"},
        {"-sf"},
        {"-s", "-f"},
        {"/s", "/F"},
        {"-f"},
        {"-y"},
        {"-p"},
        {"-i"},
        {"-c"},
        {"-d"},
        {"/d"},
        {"-d", "out.xml"},
        {"-u", "r.xml"},
        {"-su", "r.xml"},
        {"-ur.xml"},
        {"x-y"},
        {"-h"},
        {"-sh"},
        {"-hs"},
        {"-z"},
        {"-u"},
        {"-s", "-y"},
        {"-sc"},
        {"-fu", "r.xml"},
        {"abc"},
        {"-"},
        {"eth0", "-bootenable", "rom"},
        {"a", "b", "c", "d"},
    };
    for (const std::vector<std::string>& args : command_lines) {
        std::string trace;
        for (const std::string& arg : args) {
            trace += "[" + arg + "]";
        }
        SCOPED_TRACE(trace);
        std::vector<std::string> texts = {"vorex"};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        const int argc = static_cast<int>(texts.size());
        const std::vector<char*> pointers = argv;

        g_iFlag = 0;
        g_XMLDiscoveryReport = "before";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<int32_t> quiet = accepted_option_bits(argc, argv.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(g_iFlag, 0);
        EXPECT_EQ(g_XMLDiscoveryReport, "before");
        EXPECT_EQ(argv, pointers);
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1), args)
            << "the slash forms are overwritten only by the real screen";

        // The real screen, parse and checks, as vorex_main runs them.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool accepted = verify_cmd_line_options(argc, argv.data()) == k_screen_go_on &&
                        parse_cmd_line_options(argc, argv.data()) < 0;
        accepted = accepted && check_option_combinations() == 0;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(quiet.has_value(), accepted);
        if (quiet && accepted) {
            EXPECT_EQ(*quiet, g_iFlag);
        }
    }
    g_iFlag = 0;
    silent = 0;
    g_XMLDiscoveryReport.clear();
}

}  // namespace
