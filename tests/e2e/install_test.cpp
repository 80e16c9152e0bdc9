// What an administrator gets: the manual page and the installed layout of
// `cmake --install`. The packages are read back by tests/package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string k_source_dir = VOREX_SOURCE_DIR;
const std::string k_work_dir = VOREX_TEST_WORKDIR;
// The test work directory lies directly in the build directory.
const std::string k_build_dir = fs::path(VOREX_TEST_WORKDIR).parent_path().string();

struct shell_output {
    std::string out;  ///< standard output and standard error together
    int status = -1;  ///< exit status, -1 when the shell did not end normally
};

using support::sh_quote;

shell_output run_shell(const std::string& command) {
    shell_output result;
    const std::string full = "(" + command + ") 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed: " << command;
        return result;
    }
    result.out = support::read_pipe(pipe);
    const int wait_status = pclose(pipe);
    if (wait_status != -1 && WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    }
    return result;
}

bool have_program(const std::string& name) {
    return run_shell("command -v " + name + " >/dev/null").status == 0;
}

// A fresh directory below the test work directory, removed at the end of the
// test unless it failed.
class scratch_dir {
  public:
    explicit scratch_dir(const std::string& stem) {
        fs::create_directories(k_work_dir);
        std::string pattern = k_work_dir + "/" + stem + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        path_ = pattern;
    }
    ~scratch_dir() {
        if (!::testing::Test::HasFailure()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

const std::string& manual_page() {
    static const std::string text = simserver::read_file(k_source_dir + "/docs/vorex.8");
    return text;
}

TEST(ManualPage, NamesEveryOptionLetterAndSlashForm) {
    ASSERT_FALSE(manual_page().empty()) << "docs/vorex.8 is missing";
    for (char letter : std::string("hcsFfipydu")) {
        SCOPED_TRACE(std::string("option -") + letter);
        // In the page source a dash is written \- ; every option has a
        // paragraph of its own (.TP, then .B \-x, or .BI \-x and its value).
        const std::string entry = std::string("\\-") + letter;
        const bool listed = manual_page().find(".TP\n.B " + entry + "\n") != std::string::npos ||
                            manual_page().find(".TP\n.BI " + entry + " ") != std::string::npos;
        EXPECT_TRUE(listed) << "no paragraph for " << entry;
    }
    const auto slash_forms = manual_page().find(".SS Slash forms");
    ASSERT_NE(slash_forms, std::string::npos);
    const std::string section = manual_page().substr(
        slash_forms, manual_page().find(".SS ", slash_forms + 1) - slash_forms);
    for (const char* slash : {"/d", "/u", "/s", "/F"}) {
        SCOPED_TRACE(slash);
        EXPECT_NE(section.find(slash), std::string::npos);
    }
}

TEST(ManualPage, ListsEveryExitStatusUnderExitStatus) {
    const std::string& page = manual_page();
    const auto begin = page.find(".SH EXIT STATUS");
    ASSERT_NE(begin, std::string::npos);
    const auto end = page.find(".SH ", begin + 1);
    const std::string section = page.substr(begin, end - begin);
    for (const char* status : {"0", "1", "2", "3", "4", "128 + N"}) {
        SCOPED_TRACE(status);
        EXPECT_NE(section.find(std::string(".TP\n.B ") + status + "\n"), std::string::npos);
    }
    for (const char* mode : {"Upgrade", "(\\-c)", "(\\-d)", "(\\-u"}) {
        SCOPED_TRACE(mode);
        EXPECT_NE(section.find(mode), std::string::npos) << "no subsection for this mode";
    }
    for (const char* name :
         {"VOREX_SYSROOT", "nic_fw/NICFWData.xml", "rarud_OPA.log", "nicdiscovery.xml",
          "/tmp/dataXXXXXX", "discovery\\-report.xsd", "/run/vorex/vorex.lock",
          "DBUS_SYSTEM_BUS_ADDRESS", ".SH KEEPING AN ADAPTER WHOLE"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(page.find(name), std::string::npos);
    }
}

TEST(ManualPage, FormatsWithoutWarnings) {
    // groff as man formats it, and mandoc's stricter reading (the .TH date,
    // the section, macros out of place), as lintian and other readers use it.
    const std::string page = sh_quote(k_source_dir + "/docs/vorex.8");
    std::string missing;
    for (const auto& [program, command] :
         {std::pair<std::string, std::string>{"groff", "groff -man -ww -z " + page},
          {"mandoc", "mandoc -T lint " + page}}) {
        SCOPED_TRACE(command);
        if (!have_program(program)) {
            missing += " " + program;
            continue;
        }
        const shell_output checked = run_shell(command);
        EXPECT_EQ(checked.status, 0);
        EXPECT_EQ(checked.out, "") << program << " warnings";
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "not installed:" << missing;
    }
}

TEST(Install, PutsProgramManualPageAndSchemaInPlace) {
    scratch_dir staging("install");
    // Under DESTDIR, so that a build configured with absolute install
    // directories (CMAKE_INSTALL_SBINDIR=/usr/sbin, say) installs into the
    // staging directory too, never into this machine's /usr.
    const shell_output installed =
        run_shell("DESTDIR=" + sh_quote(staging.path()) + " cmake --install " +
                  sh_quote(k_build_dir) + " --prefix /usr");
    ASSERT_EQ(installed.status, 0) << installed.out;

    const std::string usr = staging.path() + "/usr";
    const std::string program = usr + "/sbin/vorex";
    EXPECT_TRUE(is_executable_file(program)) << installed.out;
    EXPECT_EQ(simserver::read_file(usr + "/share/man/man8/vorex.8"), manual_page());
    if (fs::exists(k_source_dir + "/docs/discovery-report.xsd")) {
        EXPECT_EQ(simserver::read_file(usr + "/share/vorex/discovery-report.xsd"),
                  simserver::read_file(k_source_dir + "/docs/discovery-report.xsd"));
    } else {
        ADD_FAILURE() << "docs/discovery-report.xsd is missing from the source tree";
    }
    EXPECT_EQ(simserver::read_file(usr + "/share/doc/vorex/LICENSE"),
              simserver::read_file(k_source_dir + "/LICENSE"));

    // The installed program runs: inside a simulation root, -h shows the
    // usage text and ends with status 1.
    simserver::server server;
    server.set_binary_for_testing(program);
    const simserver::run_result help = server.run({"-h"});
    EXPECT_EQ(help.status, 1);
    EXPECT_NE(help.out.find("USAGE: vorex"), std::string::npos) << help.out << help.err;
}

}  // namespace
