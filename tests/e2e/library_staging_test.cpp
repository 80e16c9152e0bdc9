// The staging directories of the start-up library copies: a signal while cp
// runs waits until both copies are done and their staging directories are
// gone, then ends the run; a run killed outright leaves its staging
// directory, which a later run removes once it is old, is this user's and
// no run holds its lock, and only when it holds nothing but regular files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Used as both user and group id when a staging directory is given away in the last test; the case
// needs an owner other than the user running vorex.
constexpr uid_t k_nobody = 65534;

/// The entries of a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    // Names that begin with a dot are listed too, which is how a leftover .vorex- directory shows
    // up in the comparisons below. The iterator gives no fixed order, so the sort is what lets
    // callers compare with a literal list.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// Replaces the server's cp by one that copies, then, on its first call
/// only, marks cp.started and waits for cp.release, then marks cp.finished:
/// a run's first copy is held with its copies in the staging directory.
void hold_first_cp(const simserver::server& server) {
    const std::string base = support::sh_quote(server.base_dir());
    // The real cp runs first, so the copies are already in place when cp.started appears, and its
    // failure status is passed on. Later calls find cp.started and exit straight after copying;
    // the marker is never removed, so a second run on the same server is not held either.
    const std::string script =
        "#!/bin/sh\n/bin/cp \"$@\" || exit $?\nbase=" + base +
        "\n"
        "[ -e \"$base/cp.started\" ] && exit 0\n" +
        support::sh_mark_and_wait("\"$base/cp.started\"", "\"$base/cp.release\"") +
        ": > \"$base/cp.finished\"\n";
    const std::string cp = server.root() + "/usr/bin/cp";
    std::FILE* file = std::fopen(cp.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(chmod(cp.c_str(), 0755), 0);
}

/// Waits until sig is no longer pending for pid (its handler ran), or pid
/// has ended.
void wait_until_taken(pid_t pid, int sig) {
    // The masks in /proc count signals from bit 0, so signal n is bit n - 1: SIGTERM, 15, is 1 <<
    // 14, or 0x4000.
    const unsigned long long bit = 1ull << (sig - 1);
    // 3000 rounds of 5 ms give the signal at least 15 seconds before the test fails.
    for (int i = 0; i < 3000; ++i) {
        std::istringstream status(simserver::read_file("/proc/" + std::to_string(pid) + "/status"));
        unsigned long long pending = 0;
        for (std::string line; std::getline(status, line);) {
            // SigPnd holds what is pending for the thread, ShdPnd what is pending for the whole
            // process, where kill() puts it; the signal counts as taken once it is in neither.
            // Both labels are 7 characters long, and stoull skips the tab before the hex digits.
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
                pending |= std::stoull(line.substr(7), nullptr, 16);
            }
        }
        if ((pending & bit) == 0 || support::has_ended(pid)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "signal " << sig << " stays pending";
}

/// Sets a file's or directory's times that many seconds back.
void age(const std::string& path, int seconds) {
    // Access and modification time are both set. AT_SYMLINK_NOFOLLOW makes a link itself look old;
    // otherwise the .vorex-ToDir1 case would age the directory it points to and leave the link
    // new.
    const struct timespec then = {std::time(nullptr) - seconds, 0};
    const struct timespec times[2] = {then, then};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_text(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

/// What a whole copy leaves in a library directory: the package's two
/// libraries and nothing else.
void expect_copied(const simserver::server& server, const std::string& dir) {
    SCOPED_TRACE(dir);
    // The exact list also proves that no staging directory is left, since its name would be a
    // third entry.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"libpsm2.so.2", "libpsm2.so.2.2"}));
    for (const char* name : {"libpsm2.so.2", "libpsm2.so.2.2"}) {
        EXPECT_EQ(simserver::read_file(dir + "/" + name),
                  server.read_package_file(std::string("nic_fw/") + name));
    }
}

TEST(LibraryStaging, ASignalDuringCpLetsBothCopiesEndAndTheirStagingGoThenEndsTheRun) {
    struct signal_case {
        int sig;
        bool to_group;  ///< as a terminal sends Ctrl-C, to the whole process group
    };
    // SIGINT goes to the whole group, so a cp in that group would get it as well; the check for
    // cp.finished shows that the script still ran to its end.
    const signal_case cases[] = {
        {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGQUIT, false}};
    for (const signal_case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        simserver::server server;
        hold_first_cp(server);
        simserver::background_run run = server.start({"-c"});
        // Waiting for the marker places the signal inside the first copy, neither before it nor
        // after it.
        ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/cp.started"));
        c.to_group ? run.signal_group(c.sig) : run.signal(c.sig);
        // Releasing cp earlier could let the copies end before the signal is seen, and the run
        // would then go on to its next steps.
        wait_until_taken(run.pid(), c.sig);
        support::touch(server.base_dir() + "/cp.release");
        const simserver::run_result result = run.wait();

        // For example, 143 for SIGTERM (15) and 130 for SIGINT (2).
        EXPECT_EQ(result.status, 128 + c.sig);
        const std::string name = c.sig == SIGTERM  ? "SIGTERM"
                                 : c.sig == SIGHUP ? "SIGHUP"
                                 : c.sig == SIGINT ? "SIGINT"
                                                   : "SIGQUIT";
        EXPECT_EQ(result.err, "vorex: " + name +
                                  " received: the run will stop once the library copies are "
                                  "done\n");
        EXPECT_EQ(result.journal, "") << "nothing after the copies: no trial, no probe";
        EXPECT_TRUE(fs::exists(server.base_dir() + "/cp.finished")) << "cp was not cut short";
        // The signal came during the first of the two copies, so finding both directories complete
        // shows that the second was still made.
        expect_copied(server, server.root() + "/usr/lib64");
        expect_copied(server, server.root() + "/usr/lib");
    }
}

TEST(LibraryStaging, TheStagingOfARunKilledDuringCpIsRemovedByALaterRunOnceItIsOld) {
    simserver::server server;
    hold_first_cp(server);
    simserver::background_run run = server.start({"-c"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/cp.started"));
    // SIGKILL cannot be caught, so the run has no chance to remove its staging directory.
    run.signal(SIGKILL);
    ASSERT_TRUE(support::wait_until_ended(run.pid()));
    // The cp script outlives the killed run and still waits. It is let go and seen to finish
    // before the directory is examined, so nothing of the first run is still at work there.
    support::touch(server.base_dir() + "/cp.release");
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/cp.finished"));
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);

    const std::string lib64 = server.root() + "/usr/lib64";
    const std::vector<std::string> left = names_in(lib64);
    // The run died before its copies reached their final names, so the staging directory is the
    // only entry.
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].rfind(".vorex-", 0), 0u) << left[0];
    const std::string staging = lib64 + "/" + left[0];
    EXPECT_EQ(names_in(staging), (std::vector<std::string>{"libpsm2.so.2", "libpsm2.so.2.2"}))
        << "the copies the killed run left";
    // Done after the last file is written, because creating an entry in the directory would renew
    // its modification time.
    age(staging, 10);

    const simserver::run_result later = server.run({"-c"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out.find("vorex: library copy"), std::string::npos) << later.out;
    expect_copied(server, lib64);
    expect_copied(server, server.root() + "/usr/lib");
}

TEST(LibraryStaging, ARunCopyingBesideKeepsItsStagingHoweverOldItLooks) {
    simserver::server server;
    hold_first_cp(server);
    // -c and -d share the server's lock: both copy at once.
    simserver::background_run showing = server.start({"-c"});
    ASSERT_TRUE(simserver::wait_for_path(server.base_dir() + "/cp.started"));
    const std::string lib64 = server.root() + "/usr/lib64";
    const std::vector<std::string> staging = names_in(lib64);
    ASSERT_EQ(staging.size(), 1u);
    // Now old, owned by this user and holding only regular files, the directory has nothing but
    // the first run's lock to protect it.
    age(lib64 + "/" + staging[0], 10);

    // This run's cp finds cp.started and does not wait, so the call returns while the first run is
    // still held.
    const simserver::run_result beside = server.run({"-d"});
    EXPECT_EQ(beside.out.find("vorex: library copy"), std::string::npos) << beside.out;
    EXPECT_EQ(names_in(lib64 + "/" + staging[0]),
              (std::vector<std::string>{"libpsm2.so.2", "libpsm2.so.2.2"}))
        << "the copies of the run beside are left to it";

    support::touch(server.base_dir() + "/cp.release");
    // The first run can only succeed if its staged copies are still there to be put in place.
    const simserver::run_result shown = showing.wait();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find("vorex: library copy"), std::string::npos) << shown.out;
    expect_copied(server, lib64);
}

TEST(LibraryStaging, OnlyAnOldStagingDirectoryOfThisUserThatNoRunHoldsIsRemoved) {
    struct staging_case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the outside file
        // is passed in for the cases that link to it.
        void (*arrange)(const std::string& path, const std::string& outside);
        bool old;  ///< its mtime set back
        bool removed;
        const char* why;  ///< the end of the line that says it is left, or none
    };
    const auto with_copy = [](const std::string& path, const std::string&) {
        fs::create_directory(path);
        write_text(path + "/libpsm2.so.2", "a copy\n");
    };
    // The first row meets every condition for removal and each later one breaks one: too new,
    // locked, a subdirectory or link inside, or itself a link. The last four vary the name:
    // .vorex- is followed by six letters or digits in the first row, but by five in short, seven
    // in Longer1 and an underscore in Bad_12, while vorex-Abc123 lacks the dot.
    std::vector<staging_case> cases = {
        {".vorex-Old123", with_copy, true, true, nullptr},
        {".vorex-new123", with_copy, false, false, nullptr},
        {".vorex-Held12", with_copy, true, false, nullptr},
        {".vorex-Sub123",
         [](const std::string& path, const std::string&) {
             fs::create_directories(path + "/sub");
             write_text(path + "/libpsm2.so.2", "a copy\n");
             write_text(path + "/sub/kept", "kept\n");
         },
         true, false, "sub in it is not a regular file"},
        {".vorex-Lnk123",
         [](const std::string& path, const std::string& outside) {
             fs::create_directory(path);
             fs::create_symlink(outside, path + "/libpsm2.so.2");
         },
         true, false, "libpsm2.so.2 in it is not a regular file"},
        {".vorex-ToDir1",
         [](const std::string& path, const std::string& outside) {
             // The target holds just one regular file, so it is the link itself that must keep
             // this entry from being removed.
             fs::create_directory_symlink(fs::path(outside).parent_path(), path);
         },
         true, false, nullptr},
        {".vorex-short", with_copy, true, false, nullptr},
        {".vorex-Longer1", with_copy, true, false, nullptr},
        {".vorex-Bad_12", with_copy, true, false, nullptr},
        {"vorex-Abc123", with_copy, true, false, nullptr},
    };
    if (geteuid() == 0) {
        // Only root can give a directory to another user.
        cases.push_back({".vorex-Other1",
                         [](const std::string& path, const std::string&) {
                             fs::create_directory(path);
                             write_text(path + "/libpsm2.so.2", "a copy\n");
                             ASSERT_EQ(lchown(path.c_str(), k_nobody, k_nobody), 0);
                         },
                         true, false, nullptr});
    }
    simserver::server server;
    const std::string lib64 = server.root() + "/usr/lib64";
    const std::string outside = server.base_dir() + "/outside/libpsm2.so.2";
    fs::create_directories(fs::path(outside).parent_path());
    write_text(outside, "not vorex's\n");
    int held = -1;
    for (const staging_case& c : cases) {
        const std::string path = lib64 + "/" + c.name;
        c.arrange(path, outside);
        // LOCK_NB makes an unexpected holder fail the test instead of hanging it, and O_CLOEXEC
        // keeps the descriptor out of the vorex started below.
        if (std::string(c.name) == ".vorex-Held12") {
            // As a run that copies beside this one holds its own.
            held = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        // Ageing comes after arrange, which fills the directory and so renews its modification
        // time.
        if (c.old) {
            age(path, 10);
        }
    }

    const simserver::run_result result = server.run({"-c"});
    // Closing drops the lock, so it has to wait until the run is over.
    close(held);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const staging_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = lib64 + "/" + c.name;
        // symlink_status looks at the link and not its target, so .vorex-ToDir1 is tested as an
        // entry of its own.
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed);
        const std::string line =
            "vorex: library copy into " + lib64 + "/: the staging directory " + c.name +
            " of an earlier run is left as it is: " + (c.why != nullptr ? c.why : "") + "\n";
        EXPECT_EQ(support::count_of(result.out, line), c.why != nullptr ? 1u : 0u) << result.out;
    }
    // The Sub123 and Lnk123 lines make up these two, so the other cases, the removed one included,
    // passed without any message.
    EXPECT_EQ(support::count_of(result.out, "vorex: library copy"), 2u) << result.out;
    // Nothing left was touched, nothing outside followed.
    EXPECT_EQ(simserver::read_file(lib64 + "/.vorex-Sub123/libpsm2.so.2"), "a copy\n");
    EXPECT_EQ(simserver::read_file(lib64 + "/.vorex-Sub123/sub/kept"), "kept\n");
    EXPECT_EQ(simserver::read_file(lib64 + "/.vorex-new123/libpsm2.so.2"), "a copy\n");
    // Both the link inside Lnk123 and the ToDir1 link lead to this file, so a removal or copy that
    // followed either could have changed it.
    EXPECT_EQ(simserver::read_file(outside), "not vorex's\n");
    EXPECT_TRUE(fs::is_symlink(lib64 + "/.vorex-Lnk123/libpsm2.so.2"));
}

}  // namespace
