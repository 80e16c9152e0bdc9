// The third step reaches the adapter the first two wrote, and no step runs
// without both tools, through the real binary on simulated servers in every
// mode that flashes (-s, -y, the interactive run, -u on the report of -d).
// The fake tools' journal witnesses which adapter each step went to.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using support::count_of;
using support::flashing_calls;

constexpr char k_first[] = "0000:81:00.0";   ///< card type e8a5, images a_*
constexpr char k_second[] = "0000:82:00.0";  ///< card type e8a6, images b_*

/// A mode that flashes, and how a run of it is made.
struct mode {
    const char* name;
    std::vector<std::string> args;
    std::string input;  ///< the replies of the interactive run
    bool report;        ///< -u on the report that -d writes just before
};

const mode k_modes[] = {
    {"-s", {"-s"}, "", false},
    {"-y", {"-y"}, "", false},
    {"interactive", {}, "y\ny\ny\n", false},
    {"-u", {"-u", "nicdiscovery.xml"}, "", true},
};

/// Changes the report that -d wrote before -u reads it.
using report_edit = std::function<std::string(const std::string&)>;

/// Runs the mode; for -u, -d first, then edit on its report.
simserver::run_result run_mode(simserver::server& server, const mode& m,
                               const report_edit& edit = nullptr) {
    if (m.report) {
        const simserver::run_result discovery = server.run({"-d"});
        EXPECT_EQ(discovery.status, 0) << discovery.err;
        if (edit) {
            server.write_package_file("nicdiscovery.xml",
                                      edit(server.read_package_file("nicdiscovery.xml")));
        }
    }
    return server.run(m.args, {.text = m.input});
}

/// The report's device elements, each with its indentation and line end.
std::vector<std::string> device_elements(const std::string& report) {
    std::vector<std::string> devices;
    for (size_t at = report.find("<device>"); at != std::string::npos;
         at = report.find("<device>", at + 1)) {
        const size_t start = report.rfind('\n', at) + 1;
        const size_t end = report.find('\n', report.find("</device>", at)) + 1;
        devices.push_back(report.substr(start, end - start));
    }
    return devices;
}

/// The report with its device elements replaced by these.
std::string with_devices(const std::string& report, const std::vector<std::string>& devices) {
    const std::vector<std::string> old = device_elements(report);
    const size_t start = report.find(old.front());
    const size_t end = report.find(old.back()) + old.back().size();
    std::string joined;
    for (const std::string& d : devices) {
        joined += d;
    }
    return report.substr(0, start) + joined + report.substr(end);
}

/// Per adapter address, the HFI numbers its third steps were given, checked
/// to follow the adapter's two hfi1_eprom steps.
std::map<std::string, std::vector<std::string>> third_steps(const simserver::server& server,
                                                            const simserver::run_result& result) {
    const std::string prefix = "hfi1_eprom [-d] [" + server.root() + "/sys/bus/pci/devices/";
    std::map<std::string, std::vector<std::string>> hfi;
    std::string written;  // the adapter the last hfi1_eprom step wrote
    for (const std::string& call : flashing_calls(result)) {
        if (call.rfind(prefix, 0) == 0) {
            written = call.substr(prefix.size(), 12);
        } else {
            std::istringstream words(call);
            std::string tool, v, h, number;
            words >> tool >> v >> h >> number;
            hfi[written].push_back(number.substr(1, number.size() - 2));
        }
    }
    return hfi;
}

/// A server of two outdated adapters (1.2.3, offered 1.3.0) at k_first and
/// k_second with these units (k_hfi_unit_in_order numbers them in address
/// order), with a fabric function of another vendor in front when asked.
void build_server(simserver::server& server, int first_unit, int second_unit,
                  bool foreign_in_front) {
    support::build_two_adapters(server);
    if (foreign_in_front) {
        server.add_function({.address = "0000:03:00.0", .vendor = 0x15b3, .device = 0x1017});
    }
    server.set_hfi_unit(k_first, first_unit);
    server.set_hfi_unit(k_second, second_unit);
}

struct hfi_case {
    const char* name;
    int first_unit, second_unit;
    bool foreign_in_front;
    report_edit edit;  ///< -u only: the report changed this way; null for every mode
    std::map<std::string, std::vector<std::string>> hfi;
    const char* refused;  ///< the address of an adapter refused for want of a unit, or null
};

TEST(HfiNumber, IsOneMoreThanTheUnitOfTheAdaptersOwnFunctionInEveryMode) {
    using simserver::k_hfi_unit_in_order;
    using simserver::k_no_hfi_unit;
    const report_edit twice = [](const std::string& report) {
        const std::vector<std::string> devices = device_elements(report);
        return with_devices(report, {devices[0], devices[0]});
    };
    const report_edit first_left_out = [](const std::string& report) {
        return with_devices(report, {device_elements(report)[1]});
    };
    const hfi_case cases[] = {
        {"a foreign fabric function in front",
         k_hfi_unit_in_order,
         k_hfi_unit_in_order,
         true,
         nullptr,
         {{k_first, {"1"}}, {k_second, {"2"}}},
         nullptr},
        {"swapped unit numbers",
         1,
         0,
         false,
         nullptr,
         {{k_first, {"2"}}, {k_second, {"1"}}},
         nullptr},
        {"no unit for the first adapter",
         k_no_hfi_unit,
         0,
         false,
         nullptr,
         {{k_second, {"1"}}},
         k_first},
        {"a report naming one adapter twice",
         k_hfi_unit_in_order,
         k_hfi_unit_in_order,
         false,
         twice,
         {{k_first, {"1", "1"}}},
         nullptr},
        {"a report leaving the first adapter out",
         k_hfi_unit_in_order,
         k_hfi_unit_in_order,
         false,
         first_left_out,
         {{k_second, {"2"}}},
         nullptr},
    };
    for (const hfi_case& c : cases) {
        for (const mode& m : k_modes) {
            if (c.edit && !m.report) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            simserver::server server;
            build_server(server, c.first_unit, c.second_unit, c.foreign_in_front);
            const simserver::run_result result = run_mode(server, m, c.edit);
            EXPECT_EQ(third_steps(server, result), c.hfi) << result.journal;
            size_t adapters = 0;
            for (const auto& [address, numbers] : c.hfi) {
                adapters += numbers.size();
            }
            EXPECT_EQ(flashing_calls(result).size(), 3 * adapters) << result.journal;
            if (c.refused == nullptr) {
                EXPECT_EQ(result.status, 0) << result.log;
                EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
                continue;
            }
            // Not flashed: one line with the address, before any step.
            EXPECT_EQ(count_of(result.log, "Firmware Upgrade not started"), 1u) << result.log;
            EXPECT_EQ(result.log.find("Firmware Upgrade failed"), std::string::npos);
            EXPECT_NE(
                result.log.find("] Firmware Upgrade not started for interface " +
                                std::string(c.refused) + ": no RDMA device of the hfi1 driver (" +
                                server.root() + "/sys/bus/pci/devices/" + c.refused +
                                "/infiniband is absent: is the driver bound?)\n"),
                std::string::npos)
                << result.log;
            EXPECT_EQ(result.status, 2) << result.log;
        }
    }
}

/// The version probe answers; at the second probe (the adapters' count)
/// the tool spoils itself with this sh, as a package damaged during the run.
std::string eprom_spoiled_after_probes(const simserver::server& server, const std::string& sh) {
    const std::string marker = support::sh_quote(server.base_dir() + "/probed");
    return "for a in \"$@\"; do\n"
           "    if [ \"$a\" = -V ]; then\n"
           "        printf 'loader file version: 1.2.3\\n'\n"
           "        if [ -e " +
           marker + " ]; then " + sh + "; else : > " + marker +
           "; fi\n"
           "        exit 0\n"
           "    fi\n"
           "done\n"
           "exit 0\n";
}

TEST(FlashingTools, AToolThatCannotRunStopsEveryAdapterBeforeItsFirstStepInEveryMode) {
    struct tool_case {
        const char* name;
        const char* tool;
        const char* problem;
        void (*spoil)(simserver::server&);
    };
    const tool_case cases[] = {
        {"opatmmtool absent", "opatmmtool", "is absent",
         [](simserver::server& s) { s.remove_tool("opatmmtool"); }},
        {"opatmmtool not executable", "opatmmtool", "is not executable (Permission denied)",
         [](simserver::server& s) {
             fs::permissions(s.package_dir() + "/nic_fw/opatmmtool",
                             fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"hfi1_eprom absent after the probes", "hfi1_eprom", "is absent",
         [](simserver::server& s) {
             s.set_tool_script("hfi1_eprom", eprom_spoiled_after_probes(s, "rm -f \"$0\""));
         }},
        {"hfi1_eprom not executable after the probes", "hfi1_eprom",
         "is not executable (Permission denied)",
         [](simserver::server& s) {
             s.set_tool_script("hfi1_eprom", eprom_spoiled_after_probes(s, "chmod a-x \"$0\""));
         }},
    };
    for (const tool_case& c : cases) {
        for (const mode& m : k_modes) {
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            simserver::server server;
            support::build_two_adapters(server);
            c.spoil(server);
            const simserver::run_result result = run_mode(server, m);
            EXPECT_EQ(result.status, 2) << result.log;
            // No step of either adapter: the run went on to the second, which
            // was refused the same way.
            EXPECT_TRUE(flashing_calls(result).empty()) << result.journal;
            EXPECT_EQ(result.out.find("Command Executed: "), std::string::npos) << result.out;
            EXPECT_EQ(count_of(result.log, "Firmware Upgrade not started"), 2u) << result.log;
            EXPECT_EQ(result.log.find("Firmware Upgrade failed"), std::string::npos);
            for (const char* address : {k_first, k_second}) {
                EXPECT_EQ(count_of(result.log, "] Firmware Upgrade not started for interface " +
                                                   std::string(address) + ": tool ./nic_fw/" +
                                                   c.tool + " " + c.problem + "\n"),
                          1u)
                    << result.log;
            }
        }
    }
}

}  // namespace
