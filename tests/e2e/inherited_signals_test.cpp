// A run started by a caller that ignores SIGCHLD (the disposition survives
// exec): each flashing step must still count by its child's exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "simserver/simserver.h"

namespace {

// Flashes one simulated adapter with -s through a wrapper that starts the binary with SIGCHLD
// ignored. In that state the kernel reaps children by itself and waitpid fails with ECHILD, so a
// step that succeeded could be taken for a failed one.
TEST(InheritedSignals, IgnoredChildSignalDoesNotFailASuccessfulFlash) {
    if (std::system("perl -e 1 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "perl is needed to start the binary with SIGCHLD ignored";
    }
    simserver::server server;
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function({.address = "0000:81:00.0"});
    server.write_catalogue(
        "<?xml version=\"1.0\"?>\n<NICFWData>\n  <NIC name=\"HFI\" venid=\"8086\" devid=\"24f0\" "
        "subvenid=\"8086\" DEVICE_TYPE=\"e8a5\" subdevid=\"e8a5\" rom=\"1.3.0\" "
        "fwFile1=\"fw1.bin\" fwFile2=\"fw2.bin\" fwFile3=\"fw3.bin\"/>\n</NICFWData>\n");
    for (const char* image : {"fw1.bin", "fw2.bin", "fw3.bin"}) {
        server.write_image(image);
    }
    // Both execs keep the same process, so the disposition perl sets is the one the binary starts
    // with; "$@" hands -s on through @ARGV.
    server.write_package_file("chld-ignored",
                              "#!/bin/sh\nexec perl -e '$SIG{CHLD}=\"IGNORE\"; exec @ARGV' " +
                                  std::string(VOREX_BINARY) + " \"$@\"\n");
    const std::string wrapper = server.package_dir() + "/chld-ignored";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    server.set_binary_for_testing(wrapper);

    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 0) << result.out << result.err << result.log;
    // The journal must show an opatmmtool call with -v, since status 0 alone would not prove that
    // the run reached that step.
    EXPECT_NE(result.journal.find("opatmmtool [-v]"), std::string::npos) << result.journal;
    EXPECT_EQ(result.log.find("Firmware Upgrade failed"), std::string::npos) << result.log;
}

}  // namespace
