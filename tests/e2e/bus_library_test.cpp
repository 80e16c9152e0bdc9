// The shutdown lock's libsystemd through the real binary: not among the
// libraries vorex is linked with (nor is the flash history's libcrypto),
// loaded only when a system bus socket is there to talk to, and a library
// that cannot be had is one warning per run with the flashing going on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

constexpr char k_readelf[] = "/usr/bin/readelf";

using support::count_of;

/// The NEEDED entries of a binary's dynamic section, by readelf.
std::vector<std::string> needed_libraries(const std::string& binary) {
    const std::string command =
        std::string(k_readelf) + " -d " + support::sh_quote(binary) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::istringstream lines(support::read_pipe(pipe));
    pclose(pipe);
    std::vector<std::string> needed;
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find("(NEEDED)");
        const size_t from = line.find('[', open == std::string::npos ? line.size() : open);
        const size_t to = line.find(']', from == std::string::npos ? line.size() : from);
        if (to != std::string::npos) {
            needed.push_back(line.substr(from + 1, to - from - 1));
        }
    }
    return needed;
}

TEST(BusLibrary, VorexDoesNotLinkIt) {
    ASSERT_EQ(access(k_readelf, X_OK), 0) << k_readelf << " is missing (binutils)";
    const std::vector<std::string> needed = needed_libraries(VOREX_BINARY);
    std::string all;
    for (const std::string& library : needed) {
        all += library + "\n";
    }
    // Libraries it does link, so that an unread dynamic section fails.
    for (const char* linked : {"libc.so", "libxml2.so", "libpci.so"}) {
        EXPECT_NE(all.find(linked), std::string::npos) << linked << " is not linked:\n" << all;
    }
    // libsystemd is loaded when a flashing sequence first needs the bus,
    // libcrypto when the flash history first needs an image's sum.
    for (const char* loaded : {"libsystemd", "libcrypto"}) {
        EXPECT_EQ(all.find(loaded), std::string::npos) << loaded << " is linked:\n" << all;
    }
}

/// The libraries vorex's own process loaded in a run, as the dynamic
/// loader's LD_DEBUG=libs lines name them: of the files it writes for each
/// process of the run, the one that names libxml2 (no tool loads it).
std::string libraries_vorex_loaded(simserver::server& server, const std::vector<std::string>& args) {
    const std::string prefix = server.base_dir() + "/loader";
    const simserver::run_result result =
        server.run(args, {.environment = {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + prefix}});
    EXPECT_EQ(result.status, 0) << result.err << result.log;
    std::string found;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(server.base_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loader.", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("libxml2") != std::string::npos) {
            found += text.str();
        }
        std::filesystem::remove(entry.path());
    }
    return found;
}

TEST(BusLibrary, LibcryptoIsLoadedOnlyByAModeThatMayFlash) {
    simserver::server server;
    support::build_two_adapters(server);
    for (const char* mode : {"-c", "-d"}) {
        const std::string loaded = libraries_vorex_loaded(server, {mode});
        ASSERT_NE(loaded.find("libxml2"), std::string::npos) << mode;
        EXPECT_EQ(loaded.find("libcrypto"), std::string::npos) << mode << "\n" << loaded;
    }
    const std::string loaded = libraries_vorex_loaded(server, {"-s"});
    EXPECT_NE(loaded.find("libcrypto"), std::string::npos) << loaded;
}

/// Binds (without listening) a unix socket at path: a bus socket where no
/// bus answers. The descriptor stays open for the length of the test.
int bound_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct bus_case {
    const char* name;
    /// The last part of the bus address, after unix:path=<base>/.
    const char* address_tail;
    /// Makes what the address names under the server's directory; -1 on
    /// failure, else a descriptor to close after the run (or 0).
    std::function<int(const std::string& base)> make;
    /// The libsystemd.so.0 that vorex finds first.
    enum class library { the_system_one, not_a_library, without_sd_bus } library;
    /// The reason in the warning, after "no system bus at <address>" or
    /// alone when it starts with "cannot".
    std::string reason;
    /// More that the warning says after the reason.
    std::string then = "";
};

/// A directory whose libsystemd.so.0 is no shared library at all.
std::string not_a_library_dir() {
    static const std::string dir = [] {
        const std::string made = std::string(VOREX_TEST_WORKDIR) + "/not-a-library";
        mkdir(VOREX_TEST_WORKDIR, 0755);
        mkdir(made.c_str(), 0755);
        std::ofstream(made + "/libsystemd.so.0") << "not a shared library\n";
        return made;
    }();
    return dir;
}

/// A case's name for the test's output.
void PrintTo(const bus_case& c, std::ostream* out) {
    *out << c.name;
}

class BusLibrary : public ::testing::TestWithParam<bus_case> {};

TEST_P(BusLibrary, TheLockIsNotHeldForThisReasonAndTheFlashingGoesOn) {
    const bus_case& c = GetParam();
    simserver::server server;
    support::build_two_adapters(server);

    const int made = c.make ? c.make(server.base_dir()) : 0;
    ASSERT_GE(made, 0) << "cannot make the bus path under " << server.base_dir();
    const std::string address = "unix:path=" + server.base_dir() + "/" + c.address_tail;
    std::vector<std::string> environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address};
    if (c.library == bus_case::library::not_a_library) {
        environment.push_back("LD_LIBRARY_PATH=" + not_a_library_dir());
    } else if (c.library == bus_case::library::without_sd_bus) {
        environment.push_back(std::string("LD_LIBRARY_PATH=") + VOREX_NO_SD_BUS_DIR);
    }
    const simserver::run_result result = server.run({"-s"}, {.environment = environment});
    if (made > 0) {
        close(made);
    }

    EXPECT_EQ(result.status, 0) << result.err << result.log;
    const std::string reason =
        c.reason.rfind("cannot", 0) == 0 ? c.reason : "no system bus at " + address + c.reason;
    EXPECT_EQ(count_of(result.log, "[WARNING]"), 1u) << result.log;
    EXPECT_EQ(count_of(result.log, "] No shutdown inhibitor lock (" + reason), 1u) << reason << "\n"
                                                                                   << result.log;
    const size_t line = result.log.find("] No shutdown inhibitor lock (");
    ASSERT_NE(line, std::string::npos) << result.log;
    const std::string warning = result.log.substr(line, result.log.find('\n', line) - line);
    EXPECT_NE(warning.find(c.then), std::string::npos) << c.then << "\n" << warning;
    EXPECT_TRUE(warning.ends_with("); flashing goes on without one")) << warning;
    EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), 6u) << result.log;
}

/// Makes a regular file at path: 0, or -1 when it cannot.
int regular_file(const std::string& path) {
    return std::ofstream(path).good() ? 0 : -1;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BusLibrary,
    ::testing::Values(bus_case{"NoSocket", "no-bus", nullptr, bus_case::library::the_system_one,
                               ": No such file or directory"},
                      bus_case{"ARegularFile", "bus",
                               [](const std::string& base) { return regular_file(base + "/bus"); },
                               bus_case::library::the_system_one, ": not a socket"},
                      bus_case{"ADirectory", "bus",
                               [](const std::string& base) {
                                   return mkdir((base + "/bus").c_str(), 0755) == 0 ? 0 : -1;
                               },
                               bus_case::library::the_system_one, ": not a socket"},
                      // %2b is '+': the path is unescaped before it is looked at.
                      bus_case{"AnEscapedPath", "a%2bb",
                               [](const std::string& base) { return regular_file(base + "/a+b"); },
                               bus_case::library::the_system_one, ": not a socket"},
                      // A socket is there: libsystemd is loaded and sd-bus finds no one.
                      bus_case{"ASocketNobodyListensOn", "bus",
                               [](const std::string& base) { return bound_socket(base + "/bus"); },
                               bus_case::library::the_system_one, ": Connection refused"},
                      // No socket: the broken library is not even loaded.
                      bus_case{"NoSocketAndABrokenLibrary", "no-bus", nullptr,
                               bus_case::library::not_a_library, ": No such file or directory"},
                      bus_case{"ASocketAndABrokenLibrary", "bus",
                               [](const std::string& base) { return bound_socket(base + "/bus"); },
                               bus_case::library::not_a_library,
                               "cannot load libsystemd.so.0: ", "/not-a-library/libsystemd.so.0"},
                      bus_case{"ASocketAndALibraryWithoutSdBus", "bus",
                               [](const std::string& base) { return bound_socket(base + "/bus"); },
                               bus_case::library::without_sd_bus,
                               "cannot load libsystemd.so.0: ", "sd_bus_new"}),
    [](const ::testing::TestParamInfo<bus_case>& info) { return std::string(info.param.name); });

}  // namespace
