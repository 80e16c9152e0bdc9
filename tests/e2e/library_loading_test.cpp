// The XML and PCI libraries through the real binary: one that cannot be had,
// or lacks the functions vorex uses, stops the run in the dynamic loader
// with status 127 before vorex does anything at all (vorex binds every
// function when it starts, so none is missed later, between two steps).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

struct loading_case {
    const char* name;
    const char* soname;  ///< the library that is replaced
    bool not_a_library;  ///< a text file; else a library without the functions
    std::vector<std::string> arguments;
    /// What the dynamic loader says on standard error (its own words).
    std::string reason;
};

void PrintTo(const loading_case& c, std::ostream* out) {
    *out << c.name;
}

/// A directory for LD_LIBRARY_PATH whose soname is the case's stand-in.
std::string stand_in_dir(const loading_case& c) {
    const std::string dir = std::string(VOREX_TEST_WORKDIR) + "/stand-in-" + c.name;
    mkdir(VOREX_TEST_WORKDIR, 0755);
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + c.soname;
    unlink(path.c_str());
    if (c.not_a_library) {
        std::ofstream(path) << "not a shared library\n";
    } else {
        // A shared library that holds none of the functions.
        const std::string empty = std::string(VOREX_NO_SD_BUS_DIR) + "/libsystemd.so.0";
        EXPECT_EQ(symlink(empty.c_str(), path.c_str()), 0) << path;
    }
    return dir;
}

class LibraryLoading : public ::testing::TestWithParam<loading_case> {};

TEST_P(LibraryLoading, ABrokenLibraryEndsTheRunBeforeAnythingIsDone) {
    const loading_case& c = GetParam();
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud("0000:81:00.0", 0xe8a5));
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("HFI A", "e8a5", "1.3.0", "a")}));
    support::write_entry_images(server, {"a"});
    const std::string report = server.package_dir() + "/report.xml";

    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
        if (argument == "REPORT") {
            argument = report;
        }
    }
    const simserver::run_result result =
        server.run(arguments, {.environment = {"LD_LIBRARY_PATH=" + stand_in_dir(c)}});

    EXPECT_EQ(result.status, 127) << result.out << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.reason << "\n" << result.err;
    // Nothing ran: no start-up command, probe or flashing call, no output,
    // no event log line, no report and no error file.
    EXPECT_EQ(result.journal, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, "");
    EXPECT_NE(access(report.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryLoading,
                         ::testing::Values(loading_case{"XmlNotALibrary",
                                                        "libxml2.so.2",
                                                        true,
                                                        {"-s"},
                                                        "error while loading shared libraries: "},
                                           loading_case{"XmlWithoutItsFunctions",
                                                        "libxml2.so.2",
                                                        false,
                                                        {"-s"},
                                                        "symbol lookup error: "},
                                           loading_case{"PciNotALibrary",
                                                        "libpci.so.3",
                                                        true,
                                                        {"-c"},
                                                        "error while loading shared libraries: "},
                                           loading_case{"PciWithoutItsFunctions",
                                                        "libpci.so.3",
                                                        false,
                                                        {"-d", "REPORT"},
                                                        "symbol lookup error: "},
                                           loading_case{"UpgradeFromAReport",
                                                        "libxml2.so.2",
                                                        false,
                                                        {"-u", "REPORT"},
                                                        "symbol lookup error: "}),
                         [](const ::testing::TestParamInfo<loading_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
