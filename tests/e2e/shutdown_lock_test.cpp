// The logind inhibitor lock through the real binary: a private system bus
// (dbus-daemon) with the logind mock of python-dbusmock, started and stopped
// by the test, shows the lock held while a step runs (also by a step whose
// vorex was killed) and gone after the sequence. Without logind, one warning
// per run and the flashing goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

using support::count_of;
using support::touch;

constexpr char k_dbus_daemon[] = "/usr/bin/dbus-daemon";
constexpr char k_dbus_send[] = "/usr/bin/dbus-send";
/// Debian's Python: python3-dbusmock is installed for it, not for another
/// python3 that may come first on the PATH.
constexpr char k_python[] = "/usr/bin/python3";
constexpr int k_daemon_start_seconds = 60;
constexpr size_t k_unix_path_max = 107;

/// A daemon the test starts in its own process group; ended (SIGTERM, then
/// SIGKILL after a grace time) when the object goes.
class daemon_process {
  public:
    daemon_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& output_path) {
        std::vector<std::string> args = argv;
        std::vector<std::string> envs = env;
        std::vector<char*> arg_ptrs;
        for (std::string& a : args) {
            arg_ptrs.push_back(a.data());
        }
        arg_ptrs.push_back(nullptr);
        std::vector<char*> env_ptrs;
        for (std::string& e : envs) {
            env_ptrs.push_back(e.data());
        }
        env_ptrs.push_back(nullptr);
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
            _exit(127);
        }
        if (out >= 0) {
            close(out);
        }
        if (pid_ > 0) {
            setpgid(pid_, pid_);
        }
    }
    ~daemon_process() {
        if (pid_ <= 0) {
            return;
        }
        kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid_, SIGKILL);  // whatever it left in its group
    }
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    bool started() const { return pid_ > 0; }
    /// True while the daemon has not ended.
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

/// What ListInhibitors answers on the bus at address; "" when nothing answered.
std::string list_inhibitors(const std::string& address) {
    const std::string command =
        std::string(k_dbus_send) + " " + support::sh_quote("--bus=" + address) +
        " --print-reply --reply-timeout=10000 --dest=org.freedesktop.login1 "
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    const std::string reply = support::read_pipe(pipe);
    return pclose(pipe) == 0 ? reply : "";
}

/// A step that marks <base>/<image file name>.started and waits for
/// <base>/<image file name>.release; the image is the call's fifth argument.
std::string waiting_step(const simserver::server& server) {
    return "marker=" + support::sh_quote(server.base_dir()) + "/$(basename \"$5\")\n" +
           support::sh_mark_and_wait("\"$marker.started\"", "\"$marker.release\"");
}

/// A private system bus in the server's directory, started by the test and
/// ended with it; logind's mock is started on it on request.
class PrivateBus : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {k_dbus_daemon, k_dbus_send, k_python}) {
            ASSERT_EQ(access(tool, X_OK), 0)
                << tool << " is missing: scripts/install-deps installs dbus-daemon and "
                << "python3-dbusmock, which this test needs";
        }
        ASSERT_EQ(std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1"), 0)
            << "python3-dbusmock is missing for /usr/bin/python3 (scripts/install-deps)";
        const std::string socket = server.base_dir() + "/bus";
        ASSERT_LT(socket.size(), k_unix_path_max) << "the bus socket path is too long: " << socket;
        address = "unix:path=" + socket;
        const std::string config = server.base_dir() + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>system</type>\n"
                                 "  <listen>" +
                                     address +
                                     "</listen>\n"
                                     "  <auth>EXTERNAL</auth>\n"
                                     "  <policy context=\"default\">\n"
                                     "    <allow user=\"*\"/>\n"
                                     "    <allow own=\"*\"/>\n"
                                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                     "    <allow receive_sender=\"*\"/>\n"
                                     "  </policy>\n"
                                     "</busconfig>\n";
        bus_ = std::make_unique<daemon_process>(
            std::vector<std::string>{k_dbus_daemon, "--config-file=" + config, "--nofork",
                                     "--print-address"},
            environment(), server.base_dir() + "/dbus-daemon.out");
        ASSERT_TRUE(bus_->started());
        ASSERT_TRUE(simserver::wait_for_path(socket, k_daemon_start_seconds))
            << "dbus-daemon did not listen: "
            << simserver::read_file(server.base_dir() + "/dbus-daemon.out");
    }

    /// Starts logind's mock and waits until it answers.
    void start_logind() {
        const std::string output = server.base_dir() + "/dbusmock.out";
        logind_ = std::make_unique<daemon_process>(
            std::vector<std::string>{k_python, "-m", "dbusmock", "--system", "--template",
                                     "logind"},
            environment(), output);
        ASSERT_TRUE(logind_->started());
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(k_daemon_start_seconds);
        while (list_inhibitors(address).empty()) {
            ASSERT_TRUE(logind_->running())
                << "the logind mock ended: " << simserver::read_file(output);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the logind mock did not answer: " << simserver::read_file(output);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "LANG=C", "DBUS_SYSTEM_BUS_ADDRESS=" + address};
    }

    // The daemons end before the server's directory goes.
    simserver::server server;
    std::string address;

  private:
    std::unique_ptr<daemon_process> bus_;
    std::unique_ptr<daemon_process> logind_;
};

TEST_F(PrivateBus, TheShutdownLockIsHeldFromTheFirstStepToTheEndOfTheSequence) {
    ASSERT_NO_FATAL_FAILURE(start_logind());
    ASSERT_EQ(list_inhibitors(address).find("vorex"), std::string::npos);
    support::build_two_adapters(server);
    server.set_tool_script("hfi1_eprom", std::string(support::k_sh_probes_by_the_kit) +
                                             "[ \"$4\" = -o ] || return\n" + waiting_step(server));
    server.set_tool_script("opatmmtool",
                           "[ $# -eq 0 ] && exit 0\n" + waiting_step(server) + "exit 0\n");

    simserver::background_run run =
        server.start({"-s"}, {.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}});
    ASSERT_TRUE(run.started());
    const std::string lock_of_first =
        "string \"vorex is writing the firmware of interface 0000:81:00.0\"";
    const std::string lock_of_second =
        "string \"vorex is writing the firmware of interface 0000:82:00.0\"";
    const struct {
        const char* image;  ///< the step waits on this image's marker
        const std::string& held;
        const std::string& not_held;
    } steps[] = {{"a_1.bin", lock_of_first, lock_of_second},
                 {"a_3.bin", lock_of_first, lock_of_second},
                 {"b_1.bin", lock_of_second, lock_of_first},
                 {"b_3.bin", lock_of_second, lock_of_first}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.image);
        const std::string marker = server.base_dir() + "/" + step.image;
        ASSERT_TRUE(simserver::wait_for_path(marker + ".started", 60));
        // The first adapter's lock goes with the end of its sequence; logind
        // notices the closed descriptor a moment later.
        std::string during = list_inhibitors(address);
        for (int i = 0; i < 200 && during.find(step.not_held) != std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            during = list_inhibitors(address);
        }
        for (const std::string& field :
             {std::string("string \"shutdown:sleep\""), std::string("string \"vorex\""), step.held,
              std::string("string \"block\"")}) {
            EXPECT_NE(during.find(field), std::string::npos) << field << " in\n" << during;
        }
        EXPECT_EQ(during.find(step.not_held), std::string::npos) << during;
        touch(marker + ".release");
    }
    const simserver::run_result result = run.wait(120);
    EXPECT_EQ(result.status, 0) << result.err << result.log;
    EXPECT_EQ(result.log.find("[WARNING]"), std::string::npos) << result.log;
    std::string after = list_inhibitors(address);
    for (int i = 0; i < 200 && after.find("vorex") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = list_inhibitors(address);
    }
    EXPECT_FALSE(after.empty()) << "the logind mock stopped answering";
    EXPECT_EQ(after.find("vorex"), std::string::npos) << after;
}

TEST_F(PrivateBus, TheFlashingToolKeepsTheShutdownLockOfAVorexKilledDuringItsStep) {
    ASSERT_NO_FATAL_FAILURE(start_logind());
    support::build_two_adapters(server);
    server.set_tool_script("hfi1_eprom", std::string(support::k_sh_probes_by_the_kit) +
                                             "[ \"$4\" = -o ] || return\n" + waiting_step(server));
    simserver::background_run run =
        server.start({"-s"}, {.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}});
    ASSERT_TRUE(run.started());
    const std::string marker = server.base_dir() + "/a_1.bin";
    ASSERT_TRUE(simserver::wait_for_path(marker + ".started", 60));
    const std::string lock_of_first =
        "string \"vorex is writing the firmware of interface 0000:81:00.0\"";
    ASSERT_NE(list_inhibitors(address).find(lock_of_first), std::string::npos);

    // vorex alone is killed: the step it started goes on, and so does the
    // lock, whose descriptor the tool holds. logind drops a lock as soon as
    // its last descriptor is closed; it is asked again a few times.
    run.signal(SIGKILL);
    ASSERT_TRUE(support::wait_until_ended(run.pid()));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string during = list_inhibitors(address);
        ASSERT_NE(during.find(lock_of_first), std::string::npos) << during;
    }

    touch(marker + ".release");
    std::string after = list_inhibitors(address);
    for (int i = 0; i < 200 && after.find("vorex") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = list_inhibitors(address);
    }
    EXPECT_FALSE(after.empty()) << "the logind mock stopped answering";
    EXPECT_EQ(after.find("vorex"), std::string::npos) << "the lock outlived the step:\n" << after;
    EXPECT_EQ(run.wait(120).status, 128 + SIGKILL);
}

TEST_F(PrivateBus, ABusWithoutLogindIsOnlyWarnedAbout) {
    // A container with a system bus but no logind: the lock is refused.
    support::build_two_adapters(server);
    const simserver::run_result result =
        server.run({"-s"}, {.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}});
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(count_of(result.log, "[WARNING]"), 1u) << result.log;
    EXPECT_EQ(count_of(result.log, "] No shutdown inhibitor lock (logind did not grant the lock: "),
              1u)
        << result.log;
    EXPECT_EQ(count_of(result.log, "Upgrade SUCCESS"), 6u) << result.log;
}

}  // namespace
