// No shell stands between vorex and the tools it starts: every tool's parent
// is vorex in every mode, and a package directory whose name holds blanks,
// quotes and shell metacharacters is a directory like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

/// A name that a shell would have split, expanded and run in pieces.
const std::string k_hostile_name =
    "pkg dir 'q\" ;touch INJ1;$(touch INJ2)`touch INJ3`|touch INJ4&>INJ5 *?[x]~\\";

/// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// What a sequence of runs left, with the server's own directory written
/// as <base>, the error files' random names as <error file> and the log's
/// time stamps as [T], so that two servers compare.
struct transcript {
    std::vector<std::string> runs;  // per run: status, standard output and error, journal
    std::string log;
    std::string report;
    std::vector<std::string> copied;  // the library directories' contents
};

transcript run_every_mode(simserver::server& server) {
    support::build_two_adapters(server);
    transcript seen;
    const std::string base = server.base_dir();
    const std::string package = server.package_dir();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-c"}, {"-d"}, {"-u", "nicdiscovery.xml"}, {"-s"}}) {
        server.set_running_version("1.2.3");  // what -u wrote is forgotten before -s
        const simserver::run_result result = server.run(args);
        std::string text = args[0] + " exit " + std::to_string(result.status) + "\n[out]\n" +
                           result.out + "[err]\n" + result.err + "[journal]\n" + result.journal;
        for (const std::string& error_file : server.tmp_files()) {
            text = replaced(text, error_file, "<error file>");  // a name of mkstemp's
        }
        seen.runs.push_back(replaced(replaced(text, package, "<package>"), base, "<base>"));
    }
    seen.log = replaced(support::without_time_stamps(server.read_package_file("rarud_OPA.log")),
                        base, "<base>");
    seen.report = replaced(server.read_package_file("nicdiscovery.xml"), base, "<base>");
    for (const char* dir : {"/usr/lib64", "/usr/lib"}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(server.root() + dir)) {
            seen.copied.push_back(std::string(dir) + "/" + entry.path().filename().string() + ": " +
                                  simserver::read_file(entry.path()));
        }
    }
    std::sort(seen.copied.begin(), seen.copied.end());
    return seen;
}

TEST(NoShell, EveryToolIsStartedByVorexItselfInEveryMode) {
    simserver::server server({.record_parents = true});
    support::build_two_adapters(server);
    struct mode_case {
        std::vector<std::string> args;
        std::vector<std::string> tools;  // each started at least once
    };
    const std::vector<std::string> probing = {"cp", "opatmmtool", "hfi1_eprom", "lspci"};
    const mode_case modes[] = {
        {{"-c"}, probing},
        {{"-d"}, probing},
        {{"-s"}, probing},  // the flashing steps: hfi1_eprom and opatmmtool again
        {{"-u", "nicdiscovery.xml"}, {"cp", "opatmmtool", "hfi1_eprom"}},
    };
    size_t seen = 0;
    for (const mode_case& mode : modes) {
        SCOPED_TRACE(mode.args[0]);
        server.set_running_version("1.2.3");  // what a flashing wrote is forgotten
        const simserver::run_result result = server.run(mode.args);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        const std::vector<std::string> all = server.parents();
        const std::vector<std::string> parents(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        for (const std::string& line : parents) {
            EXPECT_EQ(line.substr(line.find(' ') + 1), "vorex") << line;
        }
        for (const std::string& tool : mode.tools) {
            EXPECT_NE(std::find(parents.begin(), parents.end(), tool + " vorex"), parents.end())
                << tool << " was not started";
        }
        if (mode.args[0] == "-s" || mode.args[0] == "-u") {
            EXPECT_EQ(support::flashing_calls(result).size(), 6u) << result.journal;
        }
    }
}

TEST(NoShell, AProbeToolThatCannotBeFoundIsNamedOncePerAdapter) {
    // A shell printed its own complaint: on the console for hfi1_eprom, into
    // the read pipe (read and dropped) for lspci. vorex names each itself.
    simserver::server server;
    support::build_two_adapters(server);
    server.remove_tool("hfi1_eprom");
    server.remove_tool("lspci");
    const simserver::run_result result = server.run({"-c"});
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string lines = "vorex: ./nic_fw/hfi1_eprom: not found\nvorex: " + server.root() +
                              "/sbin/lspci: not found\n";
    EXPECT_EQ(result.err, lines + lines);
    EXPECT_EQ(result.journal, "opatmmtool\n");
}

TEST(NoShell, APackageDirectoryNamedWithShellMetacharactersIsJustADirectory) {
    simserver::server plain;
    const transcript expected = run_every_mode(plain);
    simserver::server hostile({.package_name = k_hostile_name});
    ASSERT_EQ(fs::path(hostile.package_dir()).filename(), k_hostile_name);
    const transcript seen = run_every_mode(hostile);

    ASSERT_EQ(seen.runs.size(), expected.runs.size());
    for (size_t k = 0; k < seen.runs.size(); ++k) {
        EXPECT_EQ(seen.runs[k], expected.runs[k]);
    }
    EXPECT_EQ(seen.log, expected.log);
    EXPECT_EQ(seen.report, expected.report);
    EXPECT_EQ(seen.copied, expected.copied);
    // The plain server's runs did what they should, so the hostile one did too.
    EXPECT_EQ(expected.runs[0].rfind("-c exit 0\n", 0), 0u) << expected.runs[0];
    EXPECT_EQ(expected.runs[1].rfind("-d exit 0\n", 0), 0u) << expected.runs[1];
    EXPECT_EQ(expected.runs[2].rfind("-u exit 0\n", 0), 0u) << expected.runs[2];
    EXPECT_EQ(expected.runs[3].rfind("-s exit 0\n", 0), 0u) << expected.runs[3];
    EXPECT_EQ(support::count_of(expected.runs[3], "Command Executed: "), 6u) << expected.runs[3];
    EXPECT_EQ(expected.copied.size(), 4u);

    // Nothing in the name ran.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(hostile.base_dir())) {
        EXPECT_NE(entry.path().filename().string().rfind("INJ", 0), 0u) << entry.path();
    }
}

}  // namespace
