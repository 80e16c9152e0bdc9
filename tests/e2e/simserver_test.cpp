// The simulated-server kit itself: the sysfs tree as the real lspci sees it,
// the fake vendor tools and their journal, and the runner. The scripts are
// called directly, so these tests do not depend on the program.
#include "simserver/simserver.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The standard output of a shell command, and its wait status.
struct shell_output {
    // Standard output alone: a test that wants standard error here as well adds 2>&1 to its
    // command.
    std::string out;
    // The raw value of pclose, to be taken apart with WIFEXITED, WEXITSTATUS or WTERMSIG: an exit
    // with 3 is stored as 768. Zero can be compared directly, since it means an exit with 0. It
    // stays -1 when the command could not be started.
    int status = -1;
};

using support::sh_quote;

// Hands the command to sh through popen, so every path or argument put into it has to be quoted by
// the caller.
shell_output run_shell(const std::string& command) {
    shell_output result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed: " << command;
        // ADD_FAILURE lets the function go on, so the caller still gets a result: no output and
        // status -1.
        return result;
    }
    // The output is read to its end before pclose waits. The other way round, a command that fills
    // the pipe would block on its write while this side waits for it to end.
    result.out = support::read_pipe(pipe);
    result.status = pclose(pipe);
    return result;
}

// The tests name the vendor tools as ./nic_fw/..., so the command has to run in the package
// directory. With && it does not run at all if the cd fails. The directory is quoted here, the
// command is taken as it is.
std::string in_package(const simserver::server& server, const std::string& command) {
    return "cd " + sh_quote(server.package_dir()) + " && " + command;
}

// Goes from bare numbers to names by adding the database between two equal calls, so the order of
// the steps matters.
TEST(SimserverTree, RealLspciReadsTheFunctionFromTheTree) {
    simserver::server server;
    server.add_function({.address = "0000:81:00.0"});
    const std::string lspci = server.root() + "/sbin/lspci";

    const shell_output verbose = run_shell(lspci + " -nv -s 0000:81:00.0 2>/dev/null");
    EXPECT_EQ(verbose.status, 0);
    // The identifiers come from the defaults of add_function, as the test gives nothing but an
    // address: class 0208, vendor 8086, device 24f0.
    EXPECT_NE(verbose.out.find("81:00.0 0208: 8086:24f0"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("\tSubsystem: 8086:e8a5\n"), std::string::npos) << verbose.out;

    // No pci.ids in the root: no names, and none from this machine's database.
    EXPECT_EQ(run_shell(lspci + " -s 0000:81:00.0").out, "81:00.0 Class 0208: Device 8086:24f0\n");
    // From here on the same lspci call finds a database in the root and prints names in place of
    // the numbers.
    server.write_pci_ids(simserver::server::default_pci_ids());
    EXPECT_EQ(run_shell(lspci + " -s 0000:81:00.0").out,
              "81:00.0 Class 0208: Rarud Corporation Rede-Rezu Host Fabric Adapter\n");
    // An address the tree does not hold lists nothing.
    EXPECT_EQ(run_shell(lspci + " -nv -s 0000:82:00.0 2>/dev/null").out, "");
}

// The functions are added in descending order, 82 before 05, so a listing in order of insertion
// would fail.
TEST(SimserverTree, ListsFunctionsInAddressOrderWithTheirIdentifiers) {
    simserver::server server;
    server.add_function(
        {.address = "0000:82:00.0", .vendor = 0x15b3, .device = 0x1017, .class_code = 0x020000});
    server.add_function({.address = "0000:05:00.1"});
    // -D prints the domain in front of each address. The class code 0x020000 is listed as 0200,
    // without its lowest byte.
    EXPECT_EQ(run_shell(server.root() + "/sbin/lspci -Dn").out,
              "0000:05:00.1 0208: 8086:24f0\n"
              "0000:82:00.0 0200: 15b3:1017\n");
    // The subsystem device keeps its default although this function has another vendor; the file
    // holds it with 0x and a newline.
    EXPECT_EQ(
        simserver::read_file(server.root() + "/sys/bus/pci/devices/0000:82:00.0/subsystem_device"),
        "0xe8a5\n");

    // Replaces the content of one file of an existing function; lspci reads the new value on its
    // next call and shows it without the 0x.
    server.set_function_file("0000:05:00.1", "subsystem_device", "0x0abc\n");
    EXPECT_NE(run_shell(server.root() + "/sbin/lspci -nv -s 0000:05:00.1 2>/dev/null")
                  .out.find("\tSubsystem: 8086:0abc\n"),
              std::string::npos);
    // std::nullopt in place of a text removes the file.
    server.set_function_file("0000:05:00.1", "class", std::nullopt);
    EXPECT_FALSE(fs::exists(server.root() + "/sys/bus/pci/devices/0000:05:00.1/class"));
}

TEST(SimserverTools, JournalHoldsEachArgumentAsOneBracketAndRunsNothingOfIt) {
    simserver::server server;
    // Each entry breaks a careless journal in its own way: blanks and quotes blur where an
    // argument ends, the touch commands would run if evaluated, an empty argument could vanish,
    // %s%n and the backslash would change if used as a printf format, and * would become file
    // names.
    const std::vector<std::string> args = {
        "a b", "it's",    "\"q\"", "x;touch pwned1", "$(touch pwned2)", "`touch pwned3`",
        "",    "%s%n\\n", "*"};
    std::string command = "./nic_fw/opatmmtool";
    for (const std::string& arg : args) {
        // The quoting brings every argument to the tool unchanged, so whatever differs in the
        // journal was done by the tool.
        command += " " + sh_quote(arg);
    }
    EXPECT_EQ(run_shell(in_package(server, command)).status, 0);
    EXPECT_EQ(run_shell(in_package(server, "./nic_fw/hfi1_eprom -V -o")).status, 0);
    EXPECT_EQ(run_shell(in_package(server, "./nic_fw/opatmmtool")).status, 0);

    const std::string first =
        "opatmmtool [a b] [it's] [\"q\"] [x;touch pwned1] [$(touch pwned2)] [`touch pwned3`] [] "
        "[%s%n\\n] [*]";
    // One journal serves both tools and keeps the order of the calls. A call without arguments
    // leaves the bare name, with no brackets and no blank after it.
    EXPECT_EQ(server.journal(), first + "\nhfi1_eprom [-V] [-o]\nopatmmtool\n");
    // journal_lines picks the calls of one tool, still in order and without the newlines.
    EXPECT_EQ(server.journal_lines("opatmmtool"), (std::vector<std::string>{first, "opatmmtool"}));
    EXPECT_EQ(server.journal_lines("hfi1_eprom"), std::vector<std::string>{"hfi1_eprom [-V] [-o]"});
    // The touch commands name relative files, so they would have left them in the package
    // directory, where the tools ran.
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(server.package_file_exists(name)) << name;
    }
}

TEST(SimserverTools, DefaultBehaviourReportsTheRunningVersion) {
    simserver::server server;
    EXPECT_EQ(run_shell(in_package(server, "./nic_fw/hfi1_eprom -V -o")).out,
              "loader file version: 1.2.3\n");
    // The version is plain text to the kit: it need not consist of numbers and dots.
    server.set_running_version("ver1.2-rc3");
    EXPECT_EQ(run_shell(in_package(server, "./nic_fw/hfi1_eprom -V -o")).out,
              "loader file version: ver1.2-rc3\n");

    // Neither the device path nor the image exists here, yet the default write succeeds. The 2>&1
    // makes the empty output below cover standard error too.
    const shell_output flash = run_shell(
        in_package(server, "./nic_fw/hfi1_eprom -d /x/resource0 -w -o ./nic_fw/a.bin 2>&1"));
    EXPECT_EQ(flash.status, 0);
    EXPECT_EQ(flash.out, "");
    const shell_output tool = run_shell(in_package(server, "./nic_fw/opatmmtool 2>&1"));
    EXPECT_EQ(tool.status, 0);
    EXPECT_EQ(tool.out, "");
}

TEST(SimserverTools, EachAdapterHasItsOwnVersionAndRunsWhatWasWrittenToIt) {
    simserver::server server;
    server.add_function({.address = "0000:81:00.0"});
    server.add_function({.address = "0000:82:00.0"});
    // Two things are hidden in this catalogue: a&amp;1.bin has to be decoded to a&1.bin before it
    // matches an image name, and the second nic lies one level deeper, inside x.
    server.write_catalogue(
        "<c><nic name=\"A &amp; B\" rom=\"1.4.0\" fwFile1=\"a&amp;1.bin\"/>"
        "<x><nic rom=\"2.0.0\" fwFile1=\"deep.bin\"/></x></c>");
    // Gives a version to one adapter; 0000:81:00.0 goes on with the server's 1.2.3.
    server.set_running_version("0000:82:00.0", "1.1.0");
    const std::string devices = server.root() + "/sys/bus/pci/devices/";
    // Returns the whole result, because the probe of the missing device is judged by its status as
    // well.
    auto probe = [&](const std::string& address) {
        return run_shell(in_package(
            server, "./nic_fw/hfi1_eprom -d " + devices + address + "/resource0 -V -o 2>&1"));
    };
    // The image name needs its quotes: the & in a&1.bin would otherwise end the command and send
    // it to the background.
    auto write = [&](const std::string& address, const std::string& image) {
        return run_shell(in_package(server, "./nic_fw/hfi1_eprom -d " + devices + address +
                                                "/resource0 -w -o " + sh_quote(image)))
            .status;
    };
    EXPECT_EQ(probe("0000:81:00.0").out, "loader file version: 1.2.3\n");
    EXPECT_EQ(probe("0000:82:00.0").out, "loader file version: 1.1.0\n");
    // An image named by the catalogue carries its entry's version; an image
    // of neither leaves the adapter as it was; the test may say otherwise.
    EXPECT_EQ(write("0000:81:00.0", "./nic_fw/a&1.bin"), 0);
    // The write moved 81:00.0 from 1.2.3 to 1.4.0, while 82:00.0 stays at 1.1.0: what is written
    // to one adapter does not leak into the other.
    EXPECT_EQ(probe("0000:81:00.0").out, "loader file version: 1.4.0\n");
    EXPECT_EQ(probe("0000:82:00.0").out, "loader file version: 1.1.0\n");
    EXPECT_EQ(write("0000:82:00.0", "./nic_fw/unknown.bin"), 0);
    EXPECT_EQ(probe("0000:82:00.0").out, "loader file version: 1.1.0\n");
    EXPECT_EQ(write("0000:82:00.0", "./nic_fw/deep.bin"), 0);
    EXPECT_EQ(probe("0000:82:00.0").out, "loader file version: 2.0.0\n");
    // Takes precedence over the catalogue, which still gives deep.bin the version 2.0.0; the next
    // write of it leaves 2.0.1.
    server.set_image_version("deep.bin", "2.0.1");
    EXPECT_EQ(write("0000:82:00.0", "./nic_fw/deep.bin"), 0);
    EXPECT_EQ(probe("0000:82:00.0").out, "loader file version: 2.0.1\n");
    // A device that is not there has no version.
    const shell_output missing = probe("0000:83:00.0");
    // An exit with 1 arrives as the wait status 256, so it is decoded before it is compared.
    EXPECT_EQ(WEXITSTATUS(missing.status), 1);
    EXPECT_EQ(missing.out.find("loader file version"), std::string::npos) << missing.out;
    // The server's version again for every adapter.
    server.set_running_version("3.0.0");
    // The call without an address also replaced the 2.0.1 that this adapter had from its last
    // write.
    EXPECT_EQ(probe("0000:82:00.0").out, "loader file version: 3.0.0\n");
}

// Five functions cover the cases: two Rarud ones added in reverse order, one of another vendor,
// one that declines a unit and one with a fixed unit. Counting goes by address over those that
// take part.
TEST(SimserverTree, RarudFunctionsGetHfiUnitsInAddressOrder) {
    simserver::server server;
    server.add_function({.address = "0000:82:00.0"});
    server.add_function({.address = "0000:03:00.0", .vendor = 0x15b3});
    server.add_function({.address = "0000:81:00.0"});
    server.add_function({.address = "0000:05:00.0", .hfi_unit = simserver::k_no_hfi_unit});
    server.add_function({.address = "0000:90:00.0", .hfi_unit = 7});
    auto units = [&] {
        std::vector<std::string> found;
        // A unit shows as an entry .../<address>/infiniband/<unit>. The parent's name finds it,
        // and the name one level further up is the address.
        for (const auto& entry : fs::recursive_directory_iterator(server.root() + "/sys")) {
            if (entry.path().parent_path().filename() == "infiniband") {
                found.push_back(entry.path().parent_path().parent_path().filename().string() + " " +
                                entry.path().filename().string());
            }
        }
        // Directory iteration has no defined order, so the list is sorted before it is compared.
        std::sort(found.begin(), found.end());
        return found;
    };
    // 05:00.0 declined and 03:00.0 is of another vendor, so 81:00.0 is the first to count and gets
    // 0, 82:00.0 gets 1. 90:00.0 keeps its fixed 7.
    EXPECT_EQ(units(), (std::vector<std::string>{"0000:81:00.0 hfi1_0", "0000:82:00.0 hfi1_1",
                                                 "0000:90:00.0 hfi1_7"}));
    server.set_hfi_unit("0000:81:00.0", simserver::k_no_hfi_unit);
    server.set_hfi_unit("0000:05:00.0", simserver::k_hfi_unit_in_order);
    // The numbers are worked out anew after a change: 05:00.0 takes the 0 that 81:00.0 gave up,
    // and 82:00.0 is still second with 1.
    EXPECT_EQ(units(), (std::vector<std::string>{"0000:05:00.0 hfi1_0", "0000:82:00.0 hfi1_1",
                                                 "0000:90:00.0 hfi1_7"}));
}

TEST(SimserverTools, ASnippetThatDoesNotExitLeavesTheCallToTheDefault) {
    simserver::server server;
    server.add_function({.address = "0000:81:00.0"});
    server.set_tool_script("hfi1_eprom", "echo \"snippet, probe=$simserver_probe\"\n");
    // Both lines appear, the snippet's before the default's: output of a snippet adds to the
    // default answer unless it exits.
    EXPECT_EQ(run_shell(in_package(server, "./nic_fw/hfi1_eprom -d " + server.root() +
                                               "/sys/bus/pci/devices/0000:81:00.0/resource0 "
                                               "-V -o"))
                  .out,
              "snippet, probe=yes\nloader file version: 1.2.3\n");
    // A return ends the snippet but not the tool, so the probe still gets the default answer.
    // simserver_probe is empty for a write, which therefore reaches the exit 4.
    server.set_tool_script("hfi1_eprom", "[ -n \"$simserver_probe\" ] && return\nexit 4\n");
    EXPECT_EQ(run_shell(in_package(server, "./nic_fw/hfi1_eprom -V -o")).out,
              "loader file version: 1.2.3\n");
    EXPECT_EQ(WEXITSTATUS(run_shell(in_package(server, "./nic_fw/hfi1_eprom -w -o x")).status), 4);
}

TEST(SimserverTools, SnippetDecidesOutputAndStatus) {
    simserver::server server;
    // printf repeats its format for each argument, so <-w><x y> shows that the blank did not split
    // the second one.
    server.set_tool_script("hfi1_eprom",
                           "printf '<%s>' \"$@\"; echo; echo 'to stderr' >&2; exit 3\n");
    const shell_output failed = run_shell(in_package(server, "./nic_fw/hfi1_eprom -w 'x y' 2>&1"));
    // WEXITSTATUS has a meaning only for a process that exited, hence the fatal check first.
    ASSERT_TRUE(WIFEXITED(failed.status));
    EXPECT_EQ(WEXITSTATUS(failed.status), 3);
    EXPECT_EQ(failed.out, "<-w><x y>\nto stderr\n");

    server.set_tool_script("opatmmtool", "kill -9 $$\necho 'not reached'\n");
    // With exec the tool takes the place of the shell, so its death by signal 9 is the wait status
    // itself. Without it the shell would survive and could report an ordinary exit with 137.
    const shell_output killed = run_shell(in_package(server, "exec ./nic_fw/opatmmtool update"));
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status;
    EXPECT_EQ(WTERMSIG(killed.status), 9);
    EXPECT_EQ(killed.out, "");
    // The killed call is in the journal too, so a call is noted before its snippet runs.
    EXPECT_EQ(server.journal(), "hfi1_eprom [-w] [x y]\nopatmmtool [update]\n");
}

// lspci is moved first, so its removal has to find it away from its usual place.
TEST(SimserverTools, RemovedToolsAreGoneWithTheLspciFallbacks) {
    simserver::server server;
    server.move_lspci("usr/bin");
    EXPECT_FALSE(fs::exists(server.root() + "/sbin/lspci"));
    EXPECT_TRUE(fs::exists(server.root() + "/usr/bin/lspci"));
    server.remove_tool("lspci");
    server.remove_tool("cp");
    server.remove_tool("hfi1_eprom");
    // All the places where lspci may lie are checked, so a leftover fallback cannot answer for the
    // removed tool.
    for (const char* path : {"/sbin/lspci", "/usr/sbin/lspci", "/usr/bin/lspci", "/usr/bin/cp"}) {
        EXPECT_FALSE(fs::exists(server.root() + path)) << path;
    }
    EXPECT_FALSE(server.package_file_exists("nic_fw/hfi1_eprom"));
    EXPECT_TRUE(server.package_file_exists("nic_fw/opatmmtool"));
}

// A stand-in binary that shows what run() gives it.
constexpr char k_probe_binary[] =
    "#!/bin/sh\n"
    "echo \"cwd=$(pwd)\"\n"
    "for a in \"$@\"; do echo \"arg=[$a]\"; done\n"
    "env | grep -v '^PWD=' | sort\n"
    "if [ -e /proc/$$/fd/0 ]; then echo \"stdin bytes=$(wc -c)\"; else echo 'stdin closed'; fi\n"
    "echo 'an error' >&2\n"
    "echo 'log line' >> rarud_OPA.log\n"
    "./nic_fw/opatmmtool -v\n"
    "mktemp \"$VOREX_SYSROOT/tmp/dataXXXXXX\" > /dev/null\n"
    "exit 5\n";

TEST(SimserverTools, WithRecordParentsEachToolNotesTheCommandNameOfItsParent) {
    // The kernel cuts the command name to 15 characters, so the expected name is read from /proc
    // rather than taken from the program's path. The newline at its end is dropped.
    const std::string self = [] {
        std::string comm = simserver::read_file("/proc/self/comm");
        return comm.substr(0, comm.find('\n'));
    }();
    struct tool_case {
        std::string name;
        std::string path;  // below the server's directory
        std::string arg;
    };
    const tool_case tools[] = {{"hfi1_eprom", "pkg/nic_fw/hfi1_eprom", "-V"},
                               {"opatmmtool", "pkg/nic_fw/opatmmtool", "-v"},
                               {"lspci", "root/sbin/lspci", "-n"},
                               {"cp", "root/usr/bin/cp", "--version"}};
    // The round without recording leaves expected empty, so it checks that nothing is noted unless
    // asked for. Each round has its own server and starts with no notes.
    for (bool record : {false, true}) {
        simserver::server server({.record_parents = record});
        std::vector<std::string> expected;
        for (const tool_case& t : tools) {
            SCOPED_TRACE(t.name);
            const std::string path = server.base_dir() + "/" + t.path;
            // Each tool is called twice: here through a shell, then straight from this process.
            // The two calls must leave different parents, in this order.
            EXPECT_EQ(run_shell(sh_quote(path) + " " + t.arg + " >/dev/null 2>&1").status, 0);
            EXPECT_EQ(
                process::run_command(
                    {path, {path, t.arg}, process::output::discard, process::output::discard}),
                0);
            if (record) {
                expected.push_back(t.name + " sh");
                expected.push_back(t.name + " " + self);
            }
        }
        EXPECT_EQ(server.parents(), expected);
    }
}

TEST(SimserverRun, GivesTheBinaryItsDirectoryEnvironmentAndInput) {
    simserver::server server;
    server.write_package_file("probe.sh", k_probe_binary);
    // The add option keeps the read permission, which sh needs to load the script; the default
    // would replace all the bits.
    fs::permissions(server.package_dir() + "/probe.sh", fs::perms::owner_exec,
                    fs::perm_options::add);
    server.set_binary_for_testing(server.package_dir() + "/probe.sh");

    // 5 MiB is far more than a pipe holds, so the input cannot be handed over in one go before the
    // probe reads it. The probe counts 5 * 1024 * 1024 = 5242880 bytes.
    const std::string big_input(5 * 1024 * 1024, 'y');
    const simserver::run_result result = server.run({"-u", "my report.xml"}, {.text = big_input});
    EXPECT_EQ(result.status, 5);
    const std::string out = result.out;
    // rfind from position 0 compares the start of the text. The report's name, with its blank, has
    // to arrive as one argument.
    EXPECT_EQ(out.rfind("cwd=" + server.package_dir() + "\narg=[-u]\narg=[my report.xml]\n", 0), 0u)
        << out;
    // The newlines on both sides make these searches match a whole line of the environment, not
    // the tail of a longer name or value.
    EXPECT_NE(out.find("\nLANG=C\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nVOREX_SYSROOT=" + server.root() + "\n"), std::string::npos) << out;
    // No run reaches this machine's system bus.
    EXPECT_NE(out.find("\nDBUS_SYSTEM_BUS_ADDRESS=" + server.no_system_bus() + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
    EXPECT_NE(out.find("\nstdin bytes=5242880\n"), std::string::npos) << out;
    EXPECT_EQ(result.err, "an error\n");
    EXPECT_EQ(result.log, "log line\n");
    EXPECT_EQ(result.journal, "opatmmtool [-v]\n");
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(server.tmp_files().size(), 1u);
    // mktemp replaces the X characters with a random ending, so the comparison stops at the fixed
    // part of the name.
    EXPECT_EQ(server.tmp_files()[0].rfind(server.root() + "/tmp/data", 0), 0u);

    // A second run: its own journal lines, the whole log, input closed.
    const simserver::run_result second = server.run({}, {.closed = true});
    EXPECT_NE(second.out.find("\nstdin closed\n"), std::string::npos) << second.out;
    // The log file stays in place between runs and is returned whole, while a result's journal
    // holds the calls of its own run and server.journal() those of both.
    EXPECT_EQ(second.log, "log line\nlog line\n");
    EXPECT_EQ(second.journal, "opatmmtool [-v]\n");
    EXPECT_EQ(server.journal(), "opatmmtool [-v]\nopatmmtool [-v]\n");

    // The test's own environment entries, one of them replacing the kit's.
    const simserver::run_result given =
        server.run({}, {.environment = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/x", "EXTRA=1"}});
    // The probe sorts its environment, so the two given entries stand next to each other.
    EXPECT_NE(given.out.find("\nDBUS_SYSTEM_BUS_ADDRESS=unix:path=/x\nEXTRA=1\n"),
              std::string::npos)
        << given.out;
    EXPECT_EQ(given.out.find(server.no_system_bus()), std::string::npos) << given.out;

    // Console pipes whose reader went away: the probe, a shell that keeps
    // SIGPIPE's default, dies of its first write.
    const simserver::run_result gone =
        server.run({}, {.stdout_reader_gone = true, .stderr_reader_gone = true});
    // A run ended by a signal is reported as 128 plus its number, as a shell does: 141 for
    // SIGPIPE.
    EXPECT_EQ(gone.status, 128 + SIGPIPE);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "");

    // The given root reaches the binary as it is, without being made absolute.
    const simserver::run_result other = server.run_with_sysroot("relative/root", {});
    EXPECT_NE(other.out.find("\nVOREX_SYSROOT=relative/root\n"), std::string::npos) << other.out;
}

TEST(SimserverRun, KillsTheProcessGroupAtTheTimeout) {
    simserver::server server;
    // The script starts a child that outlives it unless the whole group is killed, and leaves the
    // child's process number for the test to find.
    server.write_package_file("hang.sh", "#!/bin/sh\nsleep 60 &\necho $! > sleeper.pid\nwait\n");
    fs::permissions(server.package_dir() + "/hang.sh", fs::perms::owner_exec,
                    fs::perm_options::add);
    server.set_binary_for_testing(server.package_dir() + "/hang.sh");

    const auto start = std::chrono::steady_clock::now();
    // The third argument is the limit in seconds.
    const simserver::run_result result = server.run({}, {}, 1);
    EXPECT_EQ(result.status, 128 + 9);
    // Well below the 60 seconds of the sleep, so the run ended through the kill and not because
    // the sleep was over.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The background sleep went with it: gone, or a zombie awaiting its
    // reaper, once the signal has been delivered.
    const std::string pid_line = server.read_package_file("sleeper.pid");
    // An empty number would make the path below /proc//stat, which is the statistics file of the
    // whole system and not that of a process.
    ASSERT_FALSE(pid_line.empty());
    const std::string stat_path = "/proc/" + pid_line.substr(0, pid_line.size() - 1) + "/stat";
    std::string stat = simserver::read_file(stat_path);
    // The state letter follows the closing bracket of the command name, and Z is a zombie.
    // Delivery of the signal takes a moment, so this waits up to 500 * 10 ms = 5 seconds.
    for (int i = 0; i < 500 && !stat.empty() && stat.find(") Z ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stat = simserver::read_file(stat_path);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST(SimserverRun, RefusesAnEmptySysrootAndCleansUpAfterAPassingTest) {
    // Declared outside the block, because the directory is looked for after the server is gone.
    std::string base;
    {
        simserver::server server;
        base = fs::path(server.root()).parent_path().string();
        EXPECT_TRUE(fs::is_directory(base));
        simserver::run_result result;
        // The macro catches the expected failure, so it does not count against this test, and
        // checks its text. The result is declared before it to remain readable afterwards.
        EXPECT_NONFATAL_FAILURE(result = server.run_with_sysroot("", {"-c"}),
                                "without a simulation root");
        // -1 is no exit status, so it stands for a run that did not take place; the empty journal
        // agrees.
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(server.journal(), "");
    }
    EXPECT_FALSE(fs::exists(base));
}

}  // namespace

namespace {

TEST(SimserverRun, BackgroundRunsGoOnBesideEachOtherAndCanBeSignalled) {
    simserver::server server;
    // Each run marks that it started, then waits for its own release file.
    server.write_package_file(
        "waiter.sh",
        "#!/bin/sh\n: > \"started.$1\"\n"
        "while [ ! -e \"release.$1\" ]; do sleep 0.01; done\necho \"done $1\"\nexit 7\n");
    fs::permissions(server.package_dir() + "/waiter.sh", fs::perms::owner_exec,
                    fs::perm_options::add);
    server.set_binary_for_testing(server.package_dir() + "/waiter.sh");

    simserver::background_run first = server.start({"a"});
    simserver::background_run second = server.start({"b"});
    // start returns while the script still runs, so both are alive at this point.
    ASSERT_TRUE(first.started() && second.started());
    EXPECT_NE(first.pid(), second.pid());
    // Both markers are awaited before anything is released or signalled: each script is then known
    // to be in its loop.
    ASSERT_TRUE(simserver::wait_for_path(server.package_dir() + "/started.a"));
    ASSERT_TRUE(simserver::wait_for_path(server.package_dir() + "/started.b"));

    // The run started last is released first, so its wait has to return while the other one is
    // still looping.
    server.write_package_file("release.b", "");
    const simserver::run_result b = second.wait();
    EXPECT_EQ(b.status, 7);
    EXPECT_EQ(b.out, "done b\n");

    // Goes to the whole group, so that it reaches the sleep of the loop as well as the shell.
    first.signal_group(SIGTERM);
    const simserver::run_result a = first.wait();
    // SIGTERM is 15, which gives 143. There was no release.a, so the script could not reach its
    // echo or its exit 7.
    EXPECT_EQ(a.status, 128 + SIGTERM);
    EXPECT_EQ(a.out, "");
    // A limit of 0 seconds makes this a single look that reports a missing path as false.
    EXPECT_FALSE(simserver::wait_for_path(server.package_dir() + "/never", 0));
}

}  // namespace
