// One run per server: runs started while another one flashes are refused
// with status 4 before they run a start-up command, probe, read or write
// anything; read-only runs share the lock; the lock outlives a vorex killed
// while a flashing tool runs.
#include "os/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::has_ended;
using support::wait_until_ended;

constexpr int k_busy = 4;

/// A server with one outdated Rarud adapter at 0000:81:00.0 and its images.
void build_server(simserver::server& server) {
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud("0000:81:00.0", 0xe8a5));
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("Rarud OPA HFI", "e8a5", "1.4.0", "a")}));
    support::write_entry_images(server, {"a"});
}

/// hfi1_eprom whose given call (its arguments, as "$*" shows them, contain
/// the pattern) writes its pid and a started marker in the server directory,
/// waits for a release file, then writes a finished marker. The version
/// probe answers 1.2.3 unless the pattern is the probe's own.
std::string held_tool(const simserver::server& server, const std::string& pattern) {
    const std::string base = support::sh_quote(server.base_dir());
    return "base=" + base +
           "\n"
           "case \"$*\" in\n"
           "    " +
           pattern +
           ")\n"
           "        if [ ! -e \"$base/held.started\" ]; then\n"
           "            echo $$ > \"$base/held.pid\"\n"
           "            " +
           support::sh_mark_and_wait("\"$base/held.started\"", "\"$base/held.release\"") +
           "            : > \"$base/held.finished\"\n"
           "        fi ;;\n"
           "esac\n";
}

const char k_step_one[] = "*-w\\ -o*";
const char k_version_probe[] = "*-V*";

std::string lock_dir(const simserver::server& server) {
    return server.root() + "/run/vorex";
}

std::string lock_path(const simserver::server& server) {
    return lock_dir(server) + "/vorex.lock";
}

/// Runs a piece of sh as the user nobody (group nogroup, no other group),
/// started in dir, so that it reaches what is there by relative names only
/// (the test's own directories above need not be open to it). Returns its
/// exit status; its output, both streams, in output.
int as_nobody(const std::string& dir, const std::string& sh, std::string* output = nullptr) {
    const std::string command = "cd " + support::sh_quote(dir) +
                                " && exec /usr/bin/setpriv --reuid=nobody --regid=nogroup "
                                "--clear-groups -- /bin/sh -c " +
                                support::sh_quote(sh) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    const std::string out = support::read_pipe(pipe);
    if (output != nullptr) {
        *output = out;
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// The refusal of a lock file or directory that some user other than the
/// run's could use, as the run says it: exit status 4, one line, nothing
/// done (no start-up command either), the line in the log.
void expect_lock_place_refused(const simserver::server& server, const simserver::run_result& result,
                               const std::string& why) {
    EXPECT_EQ(result.status, k_busy);
    const std::string text =
        "cannot use the lock file " + lock_path(server) + ": " + why + "; nothing was done\n";
    EXPECT_EQ(result.err, "FWUPG_ERROR: " + text);
    EXPECT_EQ(result.journal, "") << "nothing tried, probed or flashed";
    EXPECT_NE(result.log.find("] " + text), std::string::npos) << result.log;
    EXPECT_FALSE(fs::exists(server.root() + "/usr/lib64/libpsm2.so.2")) << "no library copied";
}

pid_t held_tool_pid(const simserver::server& server) {
    return static_cast<pid_t>(std::stol(simserver::read_file(server.base_dir() + "/held.pid")));
}

/// What a refused run must show: status 4, one line on standard error
/// naming the lock file, no call at all (not even the start-up trial: the
/// lock comes before the start-up commands), no report, one log line.
void expect_refused(const simserver::server& server, const simserver::run_result& result,
                    const std::string& holder) {
    EXPECT_EQ(result.status, k_busy);
    const std::string line = "FWUPG_ERROR: another vorex run is using the adapters (lock file " +
                             lock_path(server) + holder +
                             "); nothing was done, try again when it has ended\n";
    EXPECT_EQ(result.err, line);
    EXPECT_EQ(result.journal, "") << "nothing tried, probed or flashed";
    EXPECT_NE(result.log.find("[ERROR]     ["), std::string::npos);
    EXPECT_NE(result.log.find("] " + line.substr(13)), std::string::npos) << result.log;
}

TEST(RunLock, AFlashingRunRefusesEveryOtherRunUntilItHasEnded) {
    simserver::server server;
    build_server(server);
    server.set_tool_script("hfi1_eprom", held_tool(server, k_step_one));
    server.write_package_file("report.xml", "<not even read/>");

    simserver::background_run flashing = server.start({"-s"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/held.started"));
    const size_t tmp_files = server.tmp_files().size();
    const std::string holder = ", taken by process " + std::to_string(flashing.pid());

    const std::vector<std::vector<std::string>> others = {
        {"-s"}, {"-s", "-f"}, {}, {"-y"}, {"-u", "report.xml"}, {"-c"}, {"-d"}, {"-d", "r.xml"}};
    for (const std::vector<std::string>& args : others) {
        SCOPED_TRACE(args.empty() ? std::string("(no option)") : args[0]);
        const simserver::run_result refused = server.run(args, {.text = "y\n"});
        expect_refused(server, refused, holder);
        EXPECT_EQ(refused.out.find("List of RedeRezu"), std::string::npos) << refused.out;
    }
    EXPECT_FALSE(server.package_file_exists("nicdiscovery.xml"));
    EXPECT_FALSE(server.package_file_exists("r.xml"));
    EXPECT_EQ(server.tmp_files().size(), tmp_files) << "no error file of a refused run";

    support::touch(server.base_dir() + "/held.release");
    const simserver::run_result first = flashing.wait();
    EXPECT_EQ(first.status, 0);
    // The probe, the two writes and the read-back.
    EXPECT_EQ(server.journal_lines("hfi1_eprom").size(), 4u) << server.journal();

    // Once it has ended, the next run works.
    const simserver::run_result later = server.run({"-c"});
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.err.find("FWUPG_ERROR"), std::string::npos) << later.err;
}

TEST(RunLock, ReadOnlyRunsShareTheLockButAFlashingRunMayNotJoinThem) {
    simserver::server server;
    build_server(server);
    server.set_tool_script("hfi1_eprom", held_tool(server, k_version_probe));

    simserver::background_run showing = server.start({"-c"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/held.started"));

    const simserver::run_result second = server.run({"-c"});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.out.find("0000:81:00.0"), std::string::npos) << second.out;
    const simserver::run_result discovery = server.run({"-d"});
    EXPECT_EQ(discovery.status, 0);
    EXPECT_TRUE(server.package_file_exists("nicdiscovery.xml"));

    const simserver::run_result flashing = server.run({"-s"});
    expect_refused(server, flashing, ", taken by process " + std::to_string(showing.pid()));

    support::touch(server.base_dir() + "/held.release");
    EXPECT_EQ(showing.wait().status, 0);
}

TEST(RunLock, TheFlashingToolKeepsTheLockOfAVorexKilledDuringItsStep) {
    simserver::server server;
    build_server(server);
    server.set_tool_script("hfi1_eprom", held_tool(server, k_step_one));

    simserver::background_run flashing = server.start({"-s"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/held.started"));
    flashing.signal(SIGKILL);
    ASSERT_TRUE(wait_until_ended(flashing.pid()));
    const pid_t tool = held_tool_pid(server);
    ASSERT_FALSE(has_ended(tool)) << "the step goes on without vorex";

    const simserver::run_result while_tool_runs = server.run({"-c"});
    EXPECT_EQ(while_tool_runs.status, k_busy);
    EXPECT_EQ(while_tool_runs.journal, "");

    support::touch(server.base_dir() + "/held.release");
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/held.finished"));
    ASSERT_TRUE(wait_until_ended(tool));
    const simserver::run_result after = server.run({"-c"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(flashing.wait().status, 128 + SIGKILL);
}

TEST(RunLock, RunsThatEndBeforeAModeKeepTheirStartUpAndNeverAskForTheLock) {
    simserver::server server;
    const int lock = support::hold_run_lock(server);
    ASSERT_GE(lock, 0);
    struct early_case {
        std::vector<std::string> args;
        int status;
    };
    const early_case cases[] = {
        {{"-h"}, 1},  {{"-z"}, 1},       {{"-u"}, 1},
        {{"abc"}, 1}, {{"-s", "-y"}, 1}, {{"eth0", "-bootenable", "rom"}, 0},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const simserver::run_result result = server.run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.journal, "opatmmtool\n") << "the start-up commands ran, as before";
        EXPECT_EQ(result.err.find("FWUPG_ERROR"), std::string::npos) << result.err;
    }
    close(lock);
}

TEST(RunLock, TheLockFileIsCreatedWithItsDirectoryAndKept) {
    simserver::server server;
    build_server(server);
    ASSERT_FALSE(fs::exists(server.root() + "/run"));
    // A umask that takes away every bit but the owner's: the directory is
    // still open to all, the file to its owner only.
    const mode_t previous_umask = umask(077);
    const int status = server.run({"-c"}).status;
    umask(previous_umask);
    EXPECT_EQ(status, 0);
    struct stat info {};
    ASSERT_EQ(lstat(lock_path(server).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_size, 0);
    ASSERT_EQ(lstat(lock_dir(server).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(server.run({"-s"}).status, 0) << "a lock file left by an earlier run is used";
    EXPECT_TRUE(fs::is_regular_file(lock_path(server)));
}

TEST(RunLock, ALockFileThatCannotBeUsedRefusesTheRun) {
    struct unusable_case {
        const char* label;
        void (*arrange)(const simserver::server&);
        const char* why;
    };
    const unusable_case cases[] = {
        {"a symbolic link",
         [](const simserver::server& s) {
             fs::create_directories(lock_dir(s));
             fs::create_symlink(s.base_dir() + "/target", lock_path(s));
         },
         "it is a symbolic link"},
        {"a directory", [](const simserver::server& s) { fs::create_directories(lock_path(s)); },
         "it is not a regular file"},
        {"a named pipe",
         [](const simserver::server& s) {
             fs::create_directories(lock_dir(s));
             ASSERT_EQ(mkfifo(lock_path(s).c_str(), 0644), 0);
         },
         "it is not a regular file"},
        {"a lock directory that is a file",
         [](const simserver::server& s) {
             fs::create_directories(s.root() + "/run");
             std::FILE* file = std::fopen(lock_dir(s).c_str(), "w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
         },
         "Not a directory"},
    };
    for (const unusable_case& c : cases) {
        SCOPED_TRACE(c.label);
        simserver::server server;
        build_server(server);
        server.write_package_file("../target", "left alone\n");
        fs::permissions(server.base_dir() + "/target", fs::perms::owner_read);
        c.arrange(server);
        for (const char* mode : {"-c", "-s"}) {
            const simserver::run_result result = server.run({mode}, {}, 20);
            EXPECT_EQ(result.status, k_busy) << mode;
            EXPECT_EQ(result.err, "FWUPG_ERROR: cannot use the lock file " + lock_path(server) +
                                      ": " + c.why + "; nothing was done\n");
            EXPECT_EQ(result.journal, "");
        }
        EXPECT_EQ(simserver::read_file(server.base_dir() + "/target"), "left alone\n");
        EXPECT_EQ(fs::status(server.base_dir() + "/target").permissions(), fs::perms::owner_read);
    }
}

TEST(RunLock, ALockPlaceThatAnotherUserMadeOrMayWriteIsRefusedWithItsOwnerAndMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can become another user (a package build as any user)";
    }
    struct place_case {
        const char* label;
        void (*arrange)(const simserver::server&);
        const char* why;  ///< after "cannot use the lock file PATH: "; %s is the directory
    };
    const place_case cases[] = {
        // /run as world-writable as /run/lock is: a user's directory first.
        {"a directory another user made",
         [](const simserver::server& s) {
             fs::create_directories(s.root() + "/run");
             ASSERT_EQ(chmod((s.root() + "/run").c_str(), 01777), 0);
             std::string out;
             ASSERT_EQ(
                 as_nobody(s.root() + "/run", "mkdir -m 0755 vorex && : > vorex/vorex.lock", &out),
                 0)
                 << out;
         },
         "its directory %s belongs to uid 65534 (nobody) and has mode 0755; it must belong to "
         "uid 0 (root) and be writable by no one else"},
        {"a directory of root that others may write",
         [](const simserver::server& s) {
             fs::create_directories(lock_dir(s));
             ASSERT_EQ(chmod(lock_dir(s).c_str(), 01777), 0);
         },
         "its directory %s belongs to uid 0 (root) and has mode 1777; it must belong to uid 0 "
         "(root) and be writable by no one else"},
        {"a directory of root that its group may write",
         [](const simserver::server& s) {
             fs::create_directories(lock_dir(s));
             ASSERT_EQ(chmod(lock_dir(s).c_str(), 0775), 0);
         },
         "its directory %s belongs to uid 0 (root) and has mode 0775; it must belong to uid 0 "
         "(root) and be writable by no one else"},
        {"a lock file another user made",
         [](const simserver::server& s) {
             fs::create_directories(lock_dir(s));
             ASSERT_EQ(chmod(lock_dir(s).c_str(), 0777), 0);
             std::string out;
             ASSERT_EQ(as_nobody(lock_dir(s), "umask 022 && : > vorex.lock", &out), 0) << out;
             ASSERT_EQ(chmod(lock_dir(s).c_str(), 0755), 0);
         },
         "it belongs to uid 65534 (nobody) and has mode 0644; it must belong to uid 0 (root)"},
        {"a directory that is a symbolic link to root's own",
         [](const simserver::server& s) {
             fs::create_directories(s.root() + "/run/elsewhere");
             fs::create_directory_symlink("elsewhere", lock_dir(s));
         },
         "its directory %s is a symbolic link"},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.label);
        simserver::server server;
        build_server(server);
        c.arrange(server);
        struct stat before {};
        lstat(lock_path(server).c_str(), &before);
        char why[512];
        std::snprintf(why, sizeof why, c.why, lock_dir(server).c_str());
        for (const char* mode : {"-s", "-c"}) {
            SCOPED_TRACE(mode);
            expect_lock_place_refused(server, server.run({mode}), why);
        }
        struct stat after {};
        lstat(lock_path(server).c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode) << "what was found is left as it was";
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

TEST(RunLock, NoOtherUserCanHoldTheLockNorTakeItFromARunThatFlashes) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can become another user (a package build as any user)";
    }
    simserver::server server;
    build_server(server);
    // A lock file of root that everyone may read, as earlier runs left it:
    // made the owner's alone before it is locked.
    fs::create_directories(lock_dir(server));
    const int made = open(lock_path(server).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    close(made);
    ASSERT_EQ(chmod(lock_path(server).c_str(), 0644), 0);
    ASSERT_EQ(server.run({"-c"}).status, 0);
    EXPECT_EQ(fs::status(lock_path(server)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    // A shared lock needs only a descriptor for reading, which another user
    // cannot have; with one, it would keep every run that flashes out.
    std::string out;
    EXPECT_NE(as_nobody(lock_dir(server), "exec flock -s -n vorex.lock sleep 5", &out), 0);
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;

    // While a run flashes, another user can neither remove, rename nor
    // replace the lock file, not even with /run as open to all as /run/lock
    // is; a second run that flashes is refused, so the adapter is written
    // once, its steps in order.
    ASSERT_EQ(chmod((server.root() + "/run").c_str(), 01777), 0);
    server.set_tool_script("hfi1_eprom", held_tool(server, k_step_one));
    simserver::background_run flashing = server.start({"-s"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/held.started"));
    const struct {
        const char* dir;
        const char* sh;
    } attempts[] = {
        {"/run/vorex", "rm -f vorex.lock"},
        {"/run/vorex", "mv vorex.lock old.lock"},
        {"/run/vorex", ": > new.lock && mv -f new.lock vorex.lock"},
        {"/run", "mv vorex old-vorex"},
        {"/run", "rm -rf vorex"},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.sh);
        EXPECT_NE(as_nobody(server.root() + attempt.dir, attempt.sh, &out), 0) << out;
    }
    const simserver::run_result second = server.run({"-s"});
    expect_refused(server, second, ", taken by process " + std::to_string(flashing.pid()));

    support::touch(server.base_dir() + "/held.release");
    const simserver::run_result first = flashing.wait();
    EXPECT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> calls = support::flashing_calls(first);
    ASSERT_EQ(calls.size(), 3u) << first.journal;
    EXPECT_NE(calls[0].find("[-w] [-o]"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("[-w] [-b]"), std::string::npos) << calls[1];
    EXPECT_EQ(calls[2].rfind("opatmmtool [-v]", 0), 0u) << calls[2];
    struct stat info {};
    ASSERT_EQ(lstat(lock_path(server).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(RunLockHolder, TheHolderIsReadFromTheKernelsLockTable) {
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 812 00:1a:999 0 EOF\n"
        "2: FLOCK  ADVISORY  READ 4321 fd:01:1234567 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 777 fd:01:1234567 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 55 fd:01:12345 0 EOF\n";
    EXPECT_EQ(run_lock::lock_holder(table, makedev(0xfd, 0x01), 1234567), 4321);
    EXPECT_EQ(run_lock::lock_holder(table, makedev(0xfd, 0x01), 12345), 55);
    EXPECT_EQ(run_lock::lock_holder(table, makedev(0x00, 0x1a), 999), 812);
    EXPECT_EQ(run_lock::lock_holder(table, makedev(0xfd, 0x01), 1), std::nullopt);
    EXPECT_EQ(run_lock::lock_holder("", makedev(0xfd, 0x01), 1234567), std::nullopt);
    EXPECT_EQ(
        run_lock::lock_holder("1: FLOCK ADVISORY WRITE x fd:01:7 0 EOF\n", makedev(0xfd, 1), 7),
        std::nullopt);
}

}  // namespace
