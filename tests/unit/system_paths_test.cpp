// System paths: every absolute path under a simulation root, the listing
// tool's fallbacks, the real paths without a root, and the checks of
// VOREX_SYSROOT.
#include "os/system_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory and may change both the root and VOREX_SYSROOT. These
// belong to the whole process, so TearDown puts the variable back and clears the root for
// whichever test runs next.
class SystemPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("VOREX_SYSROOT")) {
            // Copied into a string because the pointer from getenv need not survive the setenv
            // calls the tests make.
            saved_env_ = value;
        }
        // mkdtemp creates only the last directory of its pattern, so the parent has to exist
        // first.
        fs::create_directories(VOREX_TEST_WORKDIR);
        std::string pattern = std::string(VOREX_TEST_WORKDIR) + "/paths.XXXXXX";
        // mkdtemp overwrites the six X characters in place. It therefore needs the string's own
        // writable buffer, and afterwards the pattern holds the real directory name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override {
        // A variable that was unset is unset again rather than set to an empty text, so both
        // starting states are restored exactly.
        if (saved_env_) {
            setenv("VOREX_SYSROOT", saved_env_->c_str(), 1);
        } else {
            unsetenv("VOREX_SYSROOT");
        }
        system_paths::set_root_for_testing("");
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    /// Puts an executable (or, with executable false, a plain) file under the scratch root.
    void put_tool(const std::string& relative, bool executable = true) {
        // The path must be relative: joining an absolute one with "/" would discard the scratch
        // root and write to the real system.
        const fs::path path = fs::path(scratch_) / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, before the mode changes. If
        // the file already exists read-only and cannot be opened, its old content stays and the
        // next line still makes it executable.
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
    }

    /// Sets VOREX_SYSROOT (nullopt unsets it) and reads it as main does.
    std::optional<std::string> init_with(const std::optional<std::string>& value) {
        if (value) {
            setenv("VOREX_SYSROOT", value->c_str(), 1);
        } else {
            unsetenv("VOREX_SYSROOT");
        }
        // The result is nullopt when the value was taken or there was none, and otherwise the text
        // of the refusal.
        return system_paths::init_from_environment();
    }

    // Holds no trailing slash, so the tests append "/..." to it and compare the result as exact
    // text.
    std::string scratch_;
    std::optional<std::string> saved_env_;
};

TEST_F(SystemPaths, EveryPathLiesUnderTheRoot) {
    // All three spellings must give the same paths, so trailing slashes are dropped when the root
    // is set and not when each path is built. This setter also takes a directory that need not
    // exist, unlike the reading of VOREX_SYSROOT.
    for (const char* given : {"/srv/sim", "/srv/sim/", "/srv/sim///"}) {
        SCOPED_TRACE(given);
        system_paths::set_root_for_testing(given);
        EXPECT_TRUE(system_paths::simulated());
        EXPECT_EQ(system_paths::root(), "/srv/sim");
        EXPECT_EQ(system_paths::sys_bus_pci(), "/srv/sim/sys/bus/pci");
        EXPECT_EQ(system_paths::pci_devices_dir(), "/srv/sim/sys/bus/pci/devices");
        EXPECT_EQ(system_paths::pci_ids_file(), "/srv/sim/usr/share/misc/pci.ids");
        EXPECT_EQ(system_paths::lspci(), "/srv/sim/sbin/lspci");  // nothing there: as written
        EXPECT_EQ(system_paths::cp(), "/srv/sim/usr/bin/cp");
        // The two library directories end in a slash and the other directories do not, so code
        // that appends a file name must treat them differently.
        EXPECT_EQ(system_paths::lib64_dir(), "/srv/sim/usr/lib64/");
        EXPECT_EQ(system_paths::lib_dir(), "/srv/sim/usr/lib/");
        EXPECT_EQ(system_paths::tmp_dir(), "/srv/sim/tmp");
        EXPECT_EQ(system_paths::lock_dir(), "/srv/sim/run/vorex");
        EXPECT_EQ(system_paths::lock_file(), "/srv/sim/run/vorex/vorex.lock");
        EXPECT_EQ(system_paths::history_dir(), "/srv/sim/var/lib/vorex");
        EXPECT_EQ(system_paths::history_file(), "/srv/sim/var/lib/vorex/history.jsonl");
        // These three are constants and stay at their real places even while a root is set.
        EXPECT_STREQ(system_paths::k_dev_urandom, "/dev/urandom");
        EXPECT_STREQ(system_paths::k_proc_locks, "/proc/locks");
        EXPECT_STREQ(system_paths::k_dev_null, "/dev/null");
    }
}

TEST_F(SystemPaths, WithoutARootThePathsAreTheRealOnes) {
    system_paths::set_root_for_testing("");
    EXPECT_FALSE(system_paths::simulated());
    EXPECT_EQ(system_paths::root(), "");
    EXPECT_EQ(system_paths::sys_bus_pci(), "/sys/bus/pci");
    EXPECT_EQ(system_paths::pci_devices_dir(), "/sys/bus/pci/devices");
    EXPECT_EQ(system_paths::pci_ids_file(), "/usr/share/misc/pci.ids");
    EXPECT_EQ(system_paths::cp(), "/usr/bin/cp");
    EXPECT_EQ(system_paths::lib64_dir(), "/usr/lib64/");
    EXPECT_EQ(system_paths::lib_dir(), "/usr/lib/");
    EXPECT_EQ(system_paths::tmp_dir(), "/tmp");
    EXPECT_EQ(system_paths::lock_dir(), "/run/vorex");
    EXPECT_EQ(system_paths::lock_file(), "/run/vorex/vorex.lock");
    EXPECT_EQ(system_paths::history_file(), "/var/lib/vorex/history.jsonl");

    // The first executable of the three places on this machine, else the first as written.
    std::string expected = "/sbin/lspci";
    // The result depends on what this machine has installed, so the expected path is worked out by
    // the same search: first match wins, in this order.
    for (const char* candidate : {"/sbin/lspci", "/usr/sbin/lspci", "/usr/bin/lspci"}) {
        if (access(candidate, X_OK) == 0) {
            expected = candidate;
            break;
        }
    }
    EXPECT_EQ(system_paths::lspci(), expected);
}

TEST_F(SystemPaths, TheSystemBusIsTheGivenAddressElseTheSocketUnderTheRoot) {
    std::optional<std::string> saved;
    if (const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        saved = value;
    }
    struct bus_case {
        const char* root;
        // Tells an unset variable from an empty one. The first two rows expect the same fallback
        // for both.
        std::optional<std::string> given;
        const char* address;
    };
    // An address from the environment wins even when a root is set, as the last row shows, and is
    // passed on unchanged. In the escaped row, %2b is the byte value of '+', 0x2b, in hexadecimal.
    const bus_case cases[] = {
        {"", std::nullopt, "unix:path=/run/dbus/system_bus_socket"},
        {"", "", "unix:path=/run/dbus/system_bus_socket"},
        {"/srv/sim", std::nullopt, "unix:path=/srv/sim/run/dbus/system_bus_socket"},
        // A D-Bus address escapes '+'.
        {"/srv/a+b", std::nullopt, "unix:path=/srv/a%2bb/run/dbus/system_bus_socket"},
        {"/srv/sim", "unix:path=/elsewhere/bus", "unix:path=/elsewhere/bus"},
    };
    for (const bus_case& c : cases) {
        SCOPED_TRACE(c.root + std::string(" ") + c.given.value_or("(unset)"));
        system_paths::set_root_for_testing(c.root);
        if (c.given) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", c.given->c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
        EXPECT_EQ(system_paths::system_bus_address(), c.address);
    }
    // The fixture looks after VOREX_SYSROOT only, so this test restores the bus variable itself.
    // The checks in the loop are EXPECTs, which do not return early and so cannot skip this.
    if (saved) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

// Tools are added from the lowest priority to the highest, so each new one must displace the one
// found before. Adding them in the order of preference would leave the answer unchanged and prove
// nothing.
TEST_F(SystemPaths, ListingToolFallsBackInItsOrder) {
    system_paths::set_root_for_testing(scratch_);
    EXPECT_EQ(system_paths::lspci(), scratch_ + "/sbin/lspci");

    put_tool("sbin/lspci", false);  // not executable: passed over
    EXPECT_EQ(system_paths::lspci(), scratch_ + "/sbin/lspci");
    put_tool("usr/bin/lspci");
    EXPECT_EQ(system_paths::lspci(), scratch_ + "/usr/bin/lspci");
    put_tool("usr/sbin/lspci");
    EXPECT_EQ(system_paths::lspci(), scratch_ + "/usr/sbin/lspci");
    put_tool("sbin/lspci");
    EXPECT_EQ(system_paths::lspci(), scratch_ + "/sbin/lspci");
}

TEST_F(SystemPaths, AnUnsetOrEmptyVariableMeansNoRoot) {
    // A root left from earlier shows that reading an unset variable clears the root and does not
    // merely leave it alone.
    system_paths::set_root_for_testing("/left/over");
    EXPECT_EQ(init_with(std::nullopt), std::nullopt);
    EXPECT_FALSE(system_paths::simulated());
    EXPECT_EQ(init_with(""), std::nullopt);
    EXPECT_FALSE(system_paths::simulated());
    EXPECT_EQ(system_paths::cp(), "/usr/bin/cp");
}

TEST_F(SystemPaths, AValidRootIsTakenWithoutTrailingSlashes) {
    for (const std::string& given : {scratch_, scratch_ + "/", scratch_ + "//"}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(init_with(given), std::nullopt);
        EXPECT_TRUE(system_paths::simulated());
        EXPECT_EQ(system_paths::root(), scratch_);
        EXPECT_EQ(system_paths::tmp_dir(), scratch_ + "/tmp");
    }
    // All the allowed characters at once.
    const std::string odd = scratch_ + "/a.b_c+d-E9";
    // The directory is created first because a root from the environment must exist, whatever its
    // characters.
    fs::create_directory(odd);
    EXPECT_EQ(init_with(odd), std::nullopt);
    EXPECT_EQ(system_paths::root(), odd);
    // "/" as the root: the real paths, but still a simulated run (the PCI
    // library keeps to its sysfs method).
    EXPECT_EQ(init_with("/"), std::nullopt);
    // Whether a run is simulated cannot be told from the paths: cp() gives the same text here as
    // with no root at all.
    EXPECT_TRUE(system_paths::simulated());
    EXPECT_EQ(system_paths::cp(), "/usr/bin/cp");
}

TEST_F(SystemPaths, RefusedRootsSayWhyAndLeaveNoRoot) {
    std::ofstream(scratch_ + "/plain_file") << "x";
    // This directory exists, so its refusal can only come from the blank in its name.
    fs::create_directory(scratch_ + "/with blank");
    struct refusal_case {
        std::string value;
        std::string reason_part;
    };
    // The rows also fix the order of the checks. The one ending in ";true" names no existing
    // directory, yet the reason given is its characters, so those are judged before existence.
    const refusal_case cases[] = {
        {"relative/path", "absolute"},
        {".", "absolute"},
        {scratch_ + "/with blank", "only letters"},
        {scratch_ + ";true", "only letters"},
        {scratch_ + "/$HOME", "only letters"},
        {scratch_ + "/`x`", "only letters"},
        {scratch_ + "/\xc3\xa9", "only letters"},
        {scratch_ + "/missing", "not an existing directory"},
        {scratch_ + "/plain_file", "not an existing directory"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.value);
        // Set anew for each row, so that every refusal has to clear a root that was really there.
        system_paths::set_root_for_testing("/left/over");
        const std::optional<std::string> refusal = init_with(c.value);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find(c.reason_part), std::string::npos) << *refusal;
        // The reason has to stay on one line.
        EXPECT_EQ(refusal->find('\n'), std::string::npos);
        EXPECT_FALSE(system_paths::simulated());
    }
}

}  // namespace
