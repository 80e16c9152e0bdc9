// The flash history through the real binary on simulated servers: one JSON
// line per adapter a run meant to flash, whether it was written whole,
// failed part-way or was refused, in every mode; the images' sums as
// sha256sum gives them; a record left whole by a held signal; a history that
// cannot be written, and one whose last line is damaged.
#include "history/flash_history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::count_of;

// These tools are named by full path, so the results do not depend on PATH. Tests that need one
// assert its presence up front, as its absence would otherwise look like a wrong history.
constexpr char k_python[] = "/usr/bin/python3";
constexpr char k_sha256sum[] = "/usr/bin/sha256sum";
constexpr char k_setpriv[] = "/usr/bin/setpriv";

// The history lies under the simulated root, so the tests do not touch the /var/lib of the machine
// they run on.
std::string history_path(const simserver::server& server) {
    return server.root() + "/var/lib/vorex/history.jsonl";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline does not produce an empty last line, but an unterminated last line is still
    // returned: "a\nb" and "a\nb\n" both give two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// Every line of the history, parsed; a line that is no JSON fails the test.
std::vector<json> history_lines(const simserver::server& server) {
    std::vector<json> records;
    for (const std::string& line : lines_of(simserver::read_file(history_path(server)))) {
        // With exceptions turned off, a line that does not parse yields a discarded value instead
        // of throwing. It is kept in the list, so that indexes still match the lines of the file.
        records.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(records.back().is_discarded()) << line;
    }
    return records;
}

/// The final record of each adapter, in order: what a reader takes as the
/// last line of a run and an address. Each "begun" line must be followed by
/// its adapter's final line, and precede it directly.
std::vector<json> history_records(const simserver::server& server) {
    // The five lines begun, whole, begun, failed, refused come out as three records: whole,
    // failed, refused. A refused adapter has no begun line, so its single line is taken directly.
    std::vector<json> records;
    const std::vector<json> lines = history_lines(server);
    for (size_t i = 0; i < lines.size(); ++i) {
        // value() throws on anything but an object, a discarded line included. A history that is
        // damaged on purpose therefore has to be read line by line, as the test of the damaged
        // last line does.
        if (lines[i].value("result", "") != "begun") {
            records.push_back(lines[i]);
            continue;
        }
        // EXPECT does not leave the function, so the index is tested again below before the next
        // line is read.
        EXPECT_LT(i + 1, lines.size()) << "a begun line is the last: " << lines[i];
        if (i + 1 < lines.size()) {
            EXPECT_EQ(lines[i + 1].value("address", ""), lines[i].value("address", ""));
            EXPECT_EQ(lines[i + 1].value("run", ""), lines[i].value("run", ""));
        }
    }
    return records;
}

/// What Python's json makes of each line of the history: "ok" or "bad" per
/// line, in order.
std::string python_verdict(const simserver::server& server) {
    // A second JSON parser, independent of the library the tests use themselves, judges the file.
    // It prints one verdict per line and carries on after a bad one, so the result shows which
    // line is damaged.
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    try:\n"
        "        r = json.loads(line)\n"
        "        print('ok' if isinstance(r, dict) else 'bad')\n"
        "    except ValueError:\n"
        "        print('bad')\n";
    // Standard error is merged into the output, so that a Python that fails, for example because
    // the history does not exist, explains itself in the comparison that fails.
    const std::string command = std::string(k_python) + " -c " + support::sh_quote(script) + " " +
                                support::sh_quote(history_path(server)) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "no python";
    }
    const std::string out = support::read_pipe(pipe);
    // The output is read to its end before pclose, which waits for the child; a child blocked on a
    // full pipe would otherwise not finish. Text from a failed run gets a prefix, so it cannot
    // equal a list of verdicts.
    return pclose(pipe) == 0 ? out : "python failed: " + out;
}

/// sha256sum's sum of each file of nic_fw/, by name.
std::map<std::string, std::string> sha256sums(const simserver::server& server,
                                              const std::vector<std::string>& names) {
    std::string command = std::string(k_sha256sum);
    for (const std::string& name : names) {
        command += " " + support::sh_quote(server.package_dir() + "/nic_fw/" + name);
    }
    std::map<std::string, std::string> sums;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty map is enough to report the failure: images_of then puts "no sum" in place of the
    // sums, which matches no record.
    if (pipe == nullptr) {
        return sums;
    }
    for (const std::string& line : lines_of(support::read_pipe(pipe))) {
        // sha256sum prints the sum, two spaces and the path. The key is the bare file name, since
        // records name images without their directory.
        const std::string path = line.substr(line.find("  ") + 2);
        sums[fs::path(path).filename().string()] = line.substr(0, line.find(' '));
    }
    pclose(pipe);
    return sums;
}

std::vector<std::string> image_names(const std::string& image) {
    return {image + "_1.bin", image + "_2.bin", image + "_3.bin"};
}

/// The images of a record as sha256sum and the file sizes give them.
json images_of(const simserver::server& server, const std::string& image) {
    // The files are read as they are at the time of the call. A test whose run changes the images
    // has to call this before the run to get the sums that vorex saw when it checked them.
    const std::map<std::string, std::string> sums = sha256sums(server, image_names(image));
    json images = json::array();
    for (const std::string& name : image_names(image)) {
        images.push_back({{"name", name},
                          {"size", fs::file_size(server.package_dir() + "/nic_fw/" + name)},
                          {"sha256", sums.count(name) ? sums.at(name) : "no sum"}});
    }
    return images;
}

/// The steps of a record without their times and sums; each step's sum,
/// taken right before it, is its image's as the record gives it (nothing
/// changed the images of these runs before their steps).
json steps_without_seconds(const json& record) {
    // Step k flashes image k, so the two lists are compared by index. An adapter that stopped
    // early has fewer steps than images, and the loop ends with its last step.
    json steps = json::array();
    for (size_t k = 0; k < record.at("steps").size(); ++k) {
        json step = record.at("steps")[k];
        EXPECT_TRUE(step.at("seconds").is_number()) << step;
        EXPECT_GE(step.at("seconds").get<double>(), 0.0) << step;
        step.erase("seconds");
        // The two defaults differ on purpose: if both sums were missing, "" against "-" would
        // still fail the check.
        EXPECT_EQ(step.value("sha256", ""), record.at("images")[k].value("sha256", "-")) << step;
        step.erase("sha256");
        steps.push_back(step);
    }
    return steps;
}

// The form a step has after steps_without_seconds has removed its time and sum.
json step(const char* tool, int status) {
    return {{"tool", tool}, {"exit_status", status}};
}

/// The record's fields that name the adapter and the entry, for comparison.
json adapter_fields(const json& record) {
    // Run, time and mode are left out, as they vary between runs and are checked separately. at()
    // throws on an absent key, so a field missing from the record fails the test; a field that is
    // present but null is copied as null.
    json fields;
    for (const char* key : {"address", "vendor", "device", "subsystem_vendor", "subsystem_device",
                            "card_type", "mac", "hfi", "entry", "from", "to"}) {
        fields[key] = record.at(key);
    }
    return fields;
}

// The values shared by the builders' adapters are fixed here: they run 1.2.3 and are offered
// 1.3.0. hfi is passed as JSON so that a caller can give either a unit number or null.
json adapter(const std::string& address, const std::string& card_type, const json& hfi,
             const std::string& entry) {
    return {{"address", address},
            {"vendor", "8086"},
            {"device", "24f0"},
            {"subsystem_vendor", "8086"},
            {"subsystem_device", card_type},
            {"card_type", card_type},
            {"mac", nullptr},
            {"hfi", hfi},
            {"entry", entry},
            {"from", "1.2.3"},
            {"to", "1.3.0"}};
}

TEST(FlashHistory, WholeFailedAndRefusedAdaptersOfOneRunEachLeaveTheirLine) {
    ASSERT_EQ(access(k_sha256sum, X_OK), 0) << k_sha256sum;
    ASSERT_EQ(access(k_python, X_OK), 0) << k_python;
    simserver::server server;
    support::build_three_adapters(server);
    // The second adapter's second step fails and takes opatmmtool away, so
    // the third adapter's plan finds the tool missing.
    const json first_images = images_of(server, "a");
    // The quoted path is followed by an unquoted ".gone" in the script; the shell joins the two
    // into one word.
    const std::string tool = support::sh_quote(server.package_dir() + "/nic_fw/opatmmtool");
    // The script acts on a single call, the -b step of 0000:82:00.0: it renames opatmmtool and
    // exits with 5. Other calls match no pattern and go on to the tool's default behaviour, so the
    // first adapter is flashed whole.
    server.set_tool_script("hfi1_eprom",
                           "case \"$*\" in\n"
                           "    *0000:82:00.0*-b*) mv " +
                               tool + " " + tool + ".gone; exit 5;;\nesac\n");
    // The clock is read on both sides of the run, so the time of each record must lie between the
    // two readings, ends included.
    const std::time_t before = std::time(nullptr);
    const simserver::run_result result = server.run({"-s"});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(result.status, 2) << result.err << result.log;

    const std::vector<json> records = history_records(server);
    ASSERT_EQ(records.size(), 3u) << simserver::read_file(history_path(server));
    // Five lines for three adapters: a begun and a final line for each of the first two, and a
    // single line for the refused third.
    EXPECT_EQ(python_verdict(server), "ok\nok\nok\nok\nok\n");
    for (const json& record : records) {
        SCOPED_TRACE(record.dump());
        EXPECT_EQ(record.at("run"), records[0].at("run"));
        EXPECT_EQ(record.at("run").get<std::string>().size(), 32u);
        EXPECT_EQ(record.at("vorex"), flash_history::vorex_version());
        EXPECT_EQ(record.at("mode"), "-s");
        EXPECT_EQ(record.at("package_dir"), fs::canonical(server.package_dir()).string());
        const std::string time = record.at("time");
        // The times are compared as text, which agrees with their order in time because the form
        // starts with the year and goes down to smaller units.
        EXPECT_GE(time, flash_history::utc_time_text(before));
        EXPECT_LE(time, flash_history::utc_time_text(after));
    }

    EXPECT_EQ(adapter_fields(records[0]), adapter("0000:81:00.0", "e8a5", 1, "HFI A"));
    EXPECT_EQ(records[0].at("images"), first_images);
    EXPECT_EQ(steps_without_seconds(records[0]),
              json::array({step("hfi1_eprom", 0), step("hfi1_eprom", 0), step("opatmmtool", 0)}));
    EXPECT_EQ(records[0].at("result"), "whole");
    // These keys are left out altogether when they do not apply, not written as null.
    for (const char* absent : {"read_back", "failed_step", "reason"}) {
        EXPECT_FALSE(records[0].contains(absent)) << absent;
    }

    EXPECT_EQ(adapter_fields(records[1]), adapter("0000:82:00.0", "e8a6", 2, "HFI B"));
    EXPECT_EQ(records[1].at("images"), images_of(server, "b"));
    // The failing step is recorded with its exit status and the third step is absent, since the
    // sequence stops at the first failure. failed_step below counts from 1.
    EXPECT_EQ(steps_without_seconds(records[1]),
              json::array({step("hfi1_eprom", 0), step("hfi1_eprom", 5)}));
    EXPECT_EQ(records[1].at("result"), "failed");
    EXPECT_EQ(records[1].at("failed_step"), 2);

    // Refused after its images were checked: their sums are there, no step.
    EXPECT_EQ(adapter_fields(records[2]), adapter("0000:83:00.0", "e8a7", nullptr, "HFI C"));
    EXPECT_EQ(records[2].at("images"), images_of(server, "c"));
    EXPECT_EQ(records[2].at("steps"), json::array());
    EXPECT_EQ(records[2].at("result"), "refused");
    // The reason in the record is the same text that ends the line in the event log, so the two
    // can be matched word for word.
    EXPECT_EQ(records[2].at("reason"), "tool ./nic_fw/opatmmtool is absent");
    EXPECT_NE(result.log.find("] Firmware Upgrade not started for interface 0000:83:00.0: tool "
                              "./nic_fw/opatmmtool is absent\n"),
              std::string::npos)
        << result.log;
}

struct mode_case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // The text expected in the record's mode field. It can hold more than one option ("-s -f"),
    // and a run without arguments is recorded as "interactive".
    const char* mode;
};

TEST(FlashHistory, EveryModeLeavesOneLinePerAdapterItFlashesWithItsMode) {
    const mode_case cases[] = {
        {"silent", {"-s"}, "", "-s"},
        {"silent forced", {"-s", "-f"}, "", "-s -f"},
        {"assume yes", {"-y"}, "", "-y"},
        {"interactive", {}, "y\ny\n", "interactive"},
        {"report", {"-u", "nicdiscovery.xml"}, "", "-u"},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        support::build_two_adapters(server);
        // Building a std::string makes this a comparison of contents; two const char pointers
        // would compare addresses. The -u case first needs the report that -d writes. The two
        // records counted below also show that -d itself adds nothing to the history.
        if (c.mode == std::string("-u")) {
            ASSERT_EQ(server.run({"-d"}).status, 0);
        }
        // The input answers one question per adapter, so the interactive case supplies two lines
        // for its two adapters; the other modes get empty input.
        const simserver::run_result result = server.run(c.args, {.text = c.input});
        EXPECT_EQ(result.status, 0) << result.out << result.err << result.log;
        const std::vector<json> records = history_records(server);
        ASSERT_EQ(records.size(), 2u) << simserver::read_file(history_path(server));
        for (const json& record : records) {
            EXPECT_EQ(record.at("mode"), c.mode);
            EXPECT_EQ(record.at("result"), "whole") << record.dump();
            EXPECT_EQ(record.at("run"), records[0].at("run"));
        }
        EXPECT_EQ(records[0].at("address"), "0000:81:00.0");
        EXPECT_EQ(records[0].at("entry"), "HFI A");
        EXPECT_EQ(records[1].at("address"), "0000:82:00.0");
        EXPECT_EQ(records[1].at("entry"), "HFI B");
        EXPECT_EQ(python_verdict(server), "ok\nok\nok\nok\n");
    }
}

/// A report device of the three-adapter server, as -d writes one.
struct report_device {
    // Domain and bus together, for example "0000:82"; report() appends device 00 and the function
    // number to form the address. The defaults below describe a device that -u accepts, and the
    // refusal cases overwrite single fields.
    std::string bus;
    std::string subdevid;
    std::string firmware_id;
    std::string funcnumber = "0";
    std::string version = "1.3.0";
};

// The value goes in unescaped, so callers must not pass characters with a meaning in XML.
std::string leaf(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + value + "\"/>";
}

std::string report(const std::vector<report_device>& devices) {
    std::string xml = "<?xml version=\"1.0\"?>\n<korvel_rom_discovery version=\"2.0.0.0\">" +
                      leaf("type", "RARUD_NIC") + "<devices>";
    for (const report_device& d : devices) {
        // The function number goes into both device_id and funcnumber, so changing it keeps the
        // two consistent. The product_id matches no catalogue entry on purpose: a record that took
        // its entry name from the report would be noticed.
        xml += "<device>" + leaf("device_id", d.bus + ":00." + d.funcnumber) +
               leaf("venid", "8086") + leaf("devid", "24F0") + leaf("subvenid", "8086") +
               leaf("subdevid", d.subdevid) + leaf("macaddress", "00:11:75:01:02:03") +
               leaf("product_id", "Reported name") + leaf("busnumber", d.bus) +
               leaf("devicenumber", "00") + leaf("funcnumber", d.funcnumber) + "<fw_item>" +
               leaf("type", "ROM") + leaf("firmware_id", d.firmware_id) +
               leaf("version", d.version) + leaf("active_version", "1.2.3") +
               leaf("action", "upgrade") + "</fw_item></device>";
    }
    return xml + "</devices></korvel_rom_discovery>\n";
}

struct report_refusal_case {
    const char* name;
    /// Changes the second device of the report, or the server.
    std::function<void(report_device&, simserver::server&)> change;
    /// The record's address and reason.
    std::string address;
    // Empty where the exact wording is left to the plan. The test then still requires the log to
    // hold the record's own reason directly after log_line.
    std::string reason;
    /// The log line that gives the reason.
    std::string log_line;
};

TEST(FlashHistory, EachDeviceAReportSelectsLeavesALineAlsoWhenMinusURefusesIt) {
    // The start of the line that read_discovery_report logs about the second device. The reason
    // must follow it without a gap.
    const std::string own = "] read_discovery_report: device 0000:82:00.0 ";
    // The cases break either the report or the server behind it, so that the two disagree about
    // the second device. The invalid address uses function 9, while PCI functions run from 0 to 7;
    // its log line therefore names the device by its position in the report.
    const report_refusal_case cases[] = {
        {"another function at the address",
         [](report_device&, simserver::server& s) {
             s.set_function_file("0000:82:00.0", "subsystem_device", "0xe8a9\n");
         },
         "0000:82:00.0",
         "is another function than the report describes (subsystem device id e8a6 expected, "
         "e8a9 found)",
         own},
        {"a firmware_id of another card type",
         [](report_device& d, simserver::server&) { d.firmware_id = "e8a5"; }, "0000:82:00.0",
         "has a firmware_id that is not its card type, the subdevid (e8a6 expected, e8a5 found)",
         own},
        {"an offered version no entry has",
         [](report_device& d, simserver::server&) { d.version = "9.9.9"; }, "0000:82:00.0",
         "is offered version 9.9.9, which no catalogue entry for it has", own},
        {"no catalogue entry",
         [](report_device&, simserver::server& s) {
             // The catalogue is replaced by one without an entry for e8a6. The entries of the
             // other two adapters stay, so both can still be flashed.
             s.write_catalogue(
                 support::catalogue({support::catalogue_entry("HFI A", "e8a5", "1.3.0", "a"),
                                     support::catalogue_entry("HFI C", "e8a7", "1.3.0", "c")}));
         },
         "0000:82:00.0", "has no catalogue entry for 8086-24F0-8086-E8A6-e8a6", own},
        {"no valid address", [](report_device& d, simserver::server&) { d.funcnumber = "9"; },
         "0000:82:00.9", "has no valid PCI address (0000:82:00.9)",
         "] read_discovery_report: device 2 "},
        {"no HFI unit (the plan's own check)",
         [](report_device&, simserver::server& s) {
             // The report is in order here, and the adapter has no HFI unit. The refusal comes
             // from the plan, hence the different start of its log line.
             s.set_hfi_unit("0000:82:00.0", simserver::k_no_hfi_unit);
         },
         "0000:82:00.0", "", "] Firmware Upgrade not started for interface 0000:82:00.0: "},
    };
    for (const report_refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        support::build_three_adapters(server);
        // Built anew for each case, since change modifies the second device in place.
        std::vector<report_device> devices = {
            {"0000:81", "E8A5", "e8a5"}, {"0000:82", "E8A6", "e8a6"}, {"0000:83", "E8A7", "e8a7"}};
        // The change has to come before the report is written, because some cases alter the device
        // that goes into it and others the server.
        c.change(devices[1], server);
        server.write_package_file("report.xml", report(devices));
        const simserver::run_result result = server.run({"-u", "report.xml"});
        // One refused device sets the status to 2, although the devices before and after it are
        // flashed whole.
        EXPECT_EQ(result.status, 2) << result.err << result.log;

        const std::vector<json> records = history_records(server);
        ASSERT_EQ(records.size(), 3u) << simserver::read_file(history_path(server));
        EXPECT_EQ(python_verdict(server), "ok\nok\nok\nok\nok\n");
        const json& refused = records[1];
        EXPECT_EQ(refused.at("address"), c.address);
        EXPECT_EQ(refused.at("result"), "refused");
        EXPECT_EQ(refused.at("steps"), json::array());
        const std::string reason = refused.at("reason");
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason);
        }
        EXPECT_NE(result.log.find(c.log_line + reason), std::string::npos) << reason << "\n"
                                                                           << result.log;
        // The card type in the record is the report's firmware_id, also where that is the wrong
        // part: in the case of another card type it is "e8a5". The MAC address comes from the
        // report too, whereas a -s run records null.
        EXPECT_EQ(refused.at("card_type"), devices[1].firmware_id);
        EXPECT_EQ(refused.at("mac"), "00:11:75:01:02:03");
        EXPECT_EQ(refused.at("from"), "1.2.3");
        for (const json& record : {records[0], records[2]}) {
            EXPECT_EQ(record.at("mode"), "-u");
            EXPECT_EQ(record.at("result"), "whole") << record.dump();
            EXPECT_EQ(record.at("to"), "1.3.0");
        }
        // The catalogue entry's name, not the report's product_id.
        EXPECT_EQ(records[0].at("entry"), "HFI A");
        EXPECT_EQ(records[2].at("entry"), "HFI C");
    }
}

/// An hfi1_eprom whose first step (-o) of 0000:81:00.0 marks <base>/started
/// and waits for <base>/release, then does what the default tool does.
void wait_in_first_step(simserver::server& server) {
    // The path is already quoted for the shell, and the file names are appended outside the
    // quotes. The files lie in the base directory, where the test process can watch for one and
    // create the other.
    const std::string base = support::sh_quote(server.base_dir());
    server.set_tool_script("hfi1_eprom",
                           "case \"$*\" in *0000:81:00.0*-w\\ -o*)\n" +
                               support::sh_mark_and_wait(base + "/started", base + "/release") +
                               ";;\nesac\n");
}

/// A -s run sent sig while the first step of 0000:81:00.0 runs; that step
/// then ends as it would have.
simserver::run_result signalled_in_first_step(simserver::server& server, int sig) {
    // The script must be in place before the run starts, or the first step could pass without
    // waiting.
    wait_in_first_step(server);
    simserver::background_run run = server.start({"-s"});
    EXPECT_TRUE(run.started());
    // Without this wait the signal could arrive before the step and hit another part of the run.
    EXPECT_TRUE(simserver::wait_for_path(server.base_dir() + "/started", 60))
        << "step 1 never started";
    // The signal is sent before the step is released, so it is certain to arrive while the step is
    // still running. The release is also needed after SIGKILL, as the waiting tool script is a
    // process of its own.
    run.signal(sig);
    support::touch(server.base_dir() + "/release");
    return run.wait(120);
}

TEST(FlashHistory, ASignalHeldDuringAStepStillLeavesAWholeRecord) {
    simserver::server server;
    support::build_two_adapters(server);
    const simserver::run_result result = signalled_in_first_step(server, SIGTERM);

    // The status follows the shell's convention of 128 plus the signal number, here 128 + 15 =
    // 143.
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err << result.log;
    const std::vector<json> records = history_records(server);
    // There is one record although the server has two adapters: the run completes the sequence it
    // is in and stops before the second adapter begins.
    ASSERT_EQ(records.size(), 1u) << simserver::read_file(history_path(server));
    EXPECT_EQ(records[0].at("address"), "0000:81:00.0");
    EXPECT_EQ(records[0].at("result"), "whole");
    EXPECT_EQ(steps_without_seconds(records[0]),
              json::array({step("hfi1_eprom", 0), step("hfi1_eprom", 0), step("opatmmtool", 0)}));
    EXPECT_EQ(python_verdict(server), "ok\nok\n");
    EXPECT_NE(result.log.find("] SIGTERM received: the run stopped after the flashing sequence of "
                              "interface 0000:81:00.0"),
              std::string::npos)
        << result.log;
}

/// One outdated Rarud adapter, 0000:81:00.0 (e8a5, images a_*).
void build_one_adapter(simserver::server& server) {
    // For tests that examine a single sequence: a run gives one begun and one final line, and
    // three flashing calls if it succeeds.
    server.write_pci_ids(simserver::server::default_pci_ids());
    server.add_function(support::rarud("0000:81:00.0", 0xe8a5));
    server.write_catalogue(
        support::catalogue({support::catalogue_entry("HFI A", "e8a5", "1.3.0", "a")}));
    support::write_entry_images(server, {"a"});
}

TEST(FlashHistory, AReadBackOfAnotherVersionIsWrittenNotWhole) {
    simserver::server server;
    build_one_adapter(server);
    // A mis-built package: its first image holds another version than the
    // catalogue's rom.
    server.set_image_version("a_1.bin", "1.2.9");
    const simserver::run_result result = server.run({"-s"});
    // The three steps exit with 0, yet the version read back, 1.2.9, is not the 1.3.0 the
    // catalogue promises. That makes the result "written" and the status 2; there is no
    // failed_step, because no step failed.
    EXPECT_EQ(result.status, 2) << result.err << result.log;
    const std::vector<json> records = history_records(server);
    ASSERT_EQ(records.size(), 1u) << simserver::read_file(history_path(server));
    EXPECT_EQ(records[0].at("result"), "written");
    EXPECT_EQ(records[0].at("read_back"), "1.2.9");
    EXPECT_EQ(records[0].at("to"), "1.3.0");
    EXPECT_EQ(records[0].at("steps").size(), 3u);
    EXPECT_FALSE(records[0].contains("failed_step"));
}

TEST(FlashHistory, AHistoryThatCannotBeWrittenWarnsOnceAndTheAdapterIsFlashed) {
    // Without setpriv the wrapper below could not start vorex at all.
    ASSERT_EQ(access(k_setpriv, X_OK), 0) << k_setpriv;
    simserver::server server;
    build_one_adapter(server);
    // vorex as a root without capabilities, which a directory's mode binds.
    server.write_package_file("no-capabilities", std::string("#!/bin/sh\nexec ") + k_setpriv +
                                                     " --bounding-set -all --inh-caps -all -- " +
                                                     VOREX_BINARY + " \"$@\"\n");
    const std::string wrapper = server.package_dir() + "/no-capabilities";
    // The wrapper needs its execute bits before it can stand in for the binary.
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    server.set_binary_for_testing(wrapper);
    const std::string dir = server.root() + "/var/lib/vorex";
    // The directory is made here and then closed to writing, so vorex finds it in place and fails
    // when it opens the history file, not when it creates directories.
    fs::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);

    const simserver::run_result result = server.run({"-s"});
    // The mode is restored before the checks, since an ASSERT among them can leave the test early.
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(result.status, 0) << result.err << result.log;
    EXPECT_EQ(support::flashing_calls(result).size(), 3u) << result.journal;
    EXPECT_FALSE(fs::exists(history_path(server)));
    // The comparison is with the whole of standard error, so a second warning for the second lost
    // line would fail it. Status 0 and the three flashing calls above show that the lost history
    // does not hold up the flash.
    EXPECT_EQ(result.err, "vorex: warning: flash history " + history_path(server) +
                              " not written: cannot open it (Permission denied); the event log "
                              "holds the record\n");
    // The event log keeps both of the adapter's lines: begun, then whole.
    EXPECT_EQ(count_of(result.log, "[WARNING]   [") - count_of(result.log, "] No shutdown "), 2u)
        << result.log;
    // In the event log the record follows this lead as JSON up to the end of the line, so it can
    // be cut out and parsed.
    const std::string lead = "] Flash history " + history_path(server) +
                             " not written: cannot open it (Permission denied); the record of "
                             "0000:81:00.0: ";
    // The search resumes behind the previous match, which makes the order part of the check: begun
    // has to come before whole.
    size_t from = 0;
    for (const char* expected : {"begun", "whole"}) {
        const size_t at = result.log.find(lead, from);
        ASSERT_NE(at, std::string::npos) << result.log;
        from = at + lead.size();
        const json record = json::parse(result.log.substr(from, result.log.find('\n', from) - from),
                                        nullptr, false);
        EXPECT_EQ(record.value("result", ""), expected) << record;
    }
}

/// Where in calls a traced call of name (fsync, fdatasync) was made on a
/// descriptor of path; npos when none was.
size_t call_on(const std::vector<std::string>& calls, const std::string& name,
               const std::string& path) {
    // A traced call looks like fsync(5</a/b>), with the descriptor's path in angle brackets.
    // Matching ">)" directly after the path keeps "/a" from matching "/a/b", and the opening
    // parenthesis after the name keeps a longer name with the same start apart. The first match is
    // returned, so two results can be compared for order.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].rfind(name + "(", 0) == 0 &&
            calls[i].find("<" + path + ">)") != std::string::npos) {
            return i;
        }
    }
    return std::string::npos;
}

TEST(FlashHistory, TheFirstRecordIsOnDiskWithItsFileAndEachDirectoryMadeForIt) {
    simserver::server server;
    build_one_adapter(server);
    // The test depends on /var being absent: vorex then has to create var, lib and vorex, and the
    // root, var and lib are the parents whose sync is checked.
    ASSERT_FALSE(fs::exists(server.root() + "/var"));
    const std::string trace = server.base_dir() + "/trace";
    support::trace_runs(server, "fsync,fdatasync", trace);

    const simserver::run_result first = server.run({"-s"});
    EXPECT_EQ(first.status, 0) << first.err << first.log;
    ASSERT_EQ(history_records(server).size(), 1u);
    std::vector<std::string> calls = support::traced_calls(trace);
    const std::string dir = server.root() + "/var/lib/vorex";
    // The parent of each directory made, then the directory of the new file,
    // before the record is written and flushed.
    for (const std::string& parent :
         {server.root(), server.root() + "/var", server.root() + "/var/lib"}) {
        EXPECT_NE(call_on(calls, "fsync", parent), std::string::npos) << parent;
    }
    // A new file's name is stored in its directory, and flushing the file's data alone need not
    // save it. The directory must be synced before the record is flushed, or a record taken as
    // safely stored could disappear with its file name after a crash.
    const size_t named = call_on(calls, "fsync", dir);
    const size_t flushed = call_on(calls, "fdatasync", history_path(server));
    ASSERT_NE(named, std::string::npos) << "the new file's directory";
    ASSERT_NE(flushed, std::string::npos);
    EXPECT_LT(named, flushed);

    // Made once: a later record flushes only itself.
    const simserver::run_result second = server.run({"-s", "-f"});
    // This run needs -f because the first one brought the adapter up to the offered version; with
    // -s alone it would have nothing to flash.
    EXPECT_EQ(second.status, 0) << second.err << second.log;
    ASSERT_EQ(history_records(server).size(), 2u);
    // The trace is read again after the second run. The syncs of the first run must no longer be
    // in it for the next two checks to hold.
    calls = support::traced_calls(trace);
    EXPECT_EQ(call_on(calls, "fsync", dir), std::string::npos);
    EXPECT_EQ(call_on(calls, "fsync", server.root() + "/var/lib"), std::string::npos);
    EXPECT_NE(call_on(calls, "fdatasync", history_path(server)), std::string::npos);
}

TEST(FlashHistory, AFileWithADamagedLastLineIsAppendedToNotRewritten) {
    simserver::server server;
    support::build_two_adapters(server);
    // One whole line, then a record cut off in the middle of its time with no newline after it, as
    // an interrupted write leaves it.
    const std::string before = "{\"run\":\"earlier\"}\n{\"time\":\"2024-12-17T1";
    fs::create_directories(server.root() + "/var/lib/vorex");
    std::ofstream(history_path(server), std::ios::binary) << before;
    // The inode is noted before the run. If vorex wrote a corrected copy and renamed it over the
    // history, the content could look right, but the inode would differ.
    struct stat was {};
    ASSERT_EQ(stat(history_path(server).c_str(), &was), 0);

    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 0) << result.err << result.log;
    struct stat now {};
    ASSERT_EQ(stat(history_path(server).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    const std::string text = simserver::read_file(history_path(server));
    // The old bytes must be unchanged and be followed by one newline. It ends the damaged line;
    // without it the first new record would be joined to the fragment and lost with it.
    ASSERT_EQ(text.substr(0, before.size() + 1), before + "\n") << text;
    const std::vector<std::string> lines = lines_of(text.substr(before.size() + 1));
    // Two adapters, each with a begun and a final line. In the loop below even positions are
    // therefore "begun" and odd ones "whole".
    ASSERT_EQ(lines.size(), 4u) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(json::parse(lines[i], nullptr, false).value("result", ""),
                  i % 2 == 0 ? "begun" : "whole")
            << lines[i];
    }
    // The damage stays confined to the second line; the earlier record and the four new ones can
    // still be read.
    EXPECT_EQ(python_verdict(server), "ok\nbad\nok\nok\nok\nok\n");
}

TEST(FlashHistory, AFlashedAdapterHasABegunLineBeforeItsFirstStepARefusedOneNone) {
    simserver::server server;
    support::build_three_adapters(server);
    // The second adapter fails at its second step; the third is refused
    // (no HFI unit), so it never begins.
    server.set_tool_script("hfi1_eprom", "case \"$*\" in *0000:82:00.0*-b*) exit 5;; esac\n");
    server.set_hfi_unit("0000:83:00.0", simserver::k_no_hfi_unit);
    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 2) << result.err << result.log;

    const std::vector<json> lines = history_lines(server);
    // The raw lines are used here instead of history_records, which drops the begun lines that
    // this test is about.
    std::vector<std::string> shape;
    for (const json& line : lines) {
        shape.push_back(line.value("address", "") + " " + line.value("result", ""));
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"0000:81:00.0 begun", "0000:81:00.0 whole",
                                               "0000:82:00.0 begun", "0000:82:00.0 failed",
                                               "0000:83:00.0 refused"}));
    // The checks below use fixed positions up to 4, so a different number of lines must end the
    // test first.
    ASSERT_EQ(lines.size(), 5u);
    // What is known before step 1, and no step yet.
    for (size_t begun : {0u, 2u}) {
        const json& line = lines[begun];
        // The final line directly after a begun line must repeat its adapter fields and images
        // unchanged, so a begun line that is left alone still tells what was about to be flashed,
        // and where.
        EXPECT_EQ(adapter_fields(line), adapter_fields(lines[begun + 1]));
        EXPECT_EQ(line.at("images"), lines[begun + 1].at("images"));
        EXPECT_EQ(line.at("steps"), json::array());
        EXPECT_EQ(line.at("run"), lines[4].at("run"));
        for (const char* absent : {"read_back", "failed_step", "reason"}) {
            EXPECT_FALSE(line.contains(absent)) << absent;
        }
    }
    EXPECT_EQ(lines[0].at("images"), images_of(server, "a"));
    EXPECT_EQ(lines[0].at("to"), "1.3.0");
}

TEST(FlashHistory, AFlashCutOffBySigkillLeavesItsBegunLineLast) {
    simserver::server server;
    support::build_two_adapters(server);
    const simserver::run_result result = signalled_in_first_step(server, SIGKILL);
    // SIGKILL cannot be caught or held, so vorex ends at once and the status is 128 + 9 = 137.
    EXPECT_EQ(result.status, 128 + SIGKILL) << result.err << result.log;

    const std::vector<json> lines = history_lines(server);
    // history_records would report a failure here, since it expects a final line after each begun
    // one. A single line also shows that the record was in the file before step 1 ran, as nothing
    // could be written after the kill.
    ASSERT_EQ(lines.size(), 1u) << simserver::read_file(history_path(server));
    EXPECT_EQ(lines[0].at("address"), "0000:81:00.0");
    EXPECT_EQ(lines[0].at("result"), "begun");
    EXPECT_EQ(lines[0].at("images"), images_of(server, "a"));
}

TEST(FlashHistory, AnExitStatusAbove128IsAnExitNotASignal) {
    simserver::server server;
    build_one_adapter(server);
    // The second step exits with 130, the number a shell also uses for a command ended by SIGINT
    // (128 + 2). The tool returns it by itself, so it has to be recorded as a plain exit status.
    server.set_tool_script("hfi1_eprom", "case \"$*\" in *-w\\ -b*) exit 130;; esac\n");
    const simserver::run_result result = server.run({"-s"});
    EXPECT_EQ(result.status, 2) << result.err << result.log;
    const std::vector<json> records = history_records(server);
    ASSERT_EQ(records.size(), 1u) << simserver::read_file(history_path(server));
    EXPECT_EQ(steps_without_seconds(records[0]),
              json::array({step("hfi1_eprom", 0), step("hfi1_eprom", 130)}));
    EXPECT_NE(result.log.find("failed at step 2 of 3, ./nic_fw/hfi1_eprom: exit status 130; "),
              std::string::npos)
        << result.log;
    // The word must be absent from the entire log, so no other line may describe the status as a
    // signal either.
    EXPECT_EQ(result.log.find("signal"), std::string::npos) << result.log;
}

/// A change of an image of the first adapter, made by the tool of one of its steps.
struct image_change_case {
    const char* name;
    const char* tool;     ///< the tool whose call makes it
    const char* pattern;  ///< sh case pattern of that call's arguments
    const char* image;    ///< which file: "a_1.bin", ...
    const char* change;   ///< sh on "$f", the image's path
    int failed_step;      ///< where the adapter stops
    size_t steps_run;     ///< how many of its steps ran
    std::string how;      ///< what the error line says of the file
};

TEST(FlashHistory, AnImageThatChangesBeforeOrDuringAStepStopsTheAdapter) {
    // build_three_adapters: a_2.bin has 214 bytes, a_3.bin 314.
    const char* step1 = "*0000:81:00.0*-w\\ -o*";
    // In the shell the backslash makes the space part of the pattern; an unescaped one would end
    // the word.
    const char* step2 = "*0000:81:00.0*-w\\ -b*";
    // The third step addresses the adapter by its HFI unit, not by its PCI address. Unit 1 is the
    // first adapter, so the calls for the others do not match.
    const char* step3 = "*-h\\ 1\\ *update*";
    // Each image is checked right before its own step and again after it. A change made during an
    // earlier step stops the adapter before the step that needs the image: a_3.bin emptied during
    // step 1 still lets step 2 run, giving failed_step 3 and two steps. A change during the
    // image's own step is found once that step has run, so both numbers are equal. Appending
    // "more" and a newline adds 5 bytes, from 214 to 219.
    const image_change_case cases[] = {
        {"the second image appended to during step 1", "hfi1_eprom", step1, "a_2.bin",
         "echo more >> \"$f\"", 2, 1, "it has 219 bytes, 214 when checked"},
        {"the third image emptied during step 1", "hfi1_eprom", step1, "a_3.bin", ": > \"$f\"", 3,
         2, "it has 0 bytes, 314 when checked"},
        {"the third image rewritten in place, same size, during step 2", "hfi1_eprom", step2,
         "a_3.bin", "tr a b < \"$f\" > \"$f.new\"; cat \"$f.new\" > \"$f\"", 3, 2,
         "it holds other bytes"},
        {"its own image replaced by rename, same bytes, during step 1", "hfi1_eprom", step1,
         "a_1.bin", "cp \"$f\" \"$f.new\"; mv \"$f.new\" \"$f\"", 1, 1,
         "it is a new file by that name"},
        {"its own image replaced by rename during step 3", "opatmmtool", step3, "a_3.bin",
         "cp \"$f\" \"$f.new\"; mv \"$f.new\" \"$f\"", 3, 3, "it is a new file by that name"},
    };
    for (const image_change_case& c : cases) {
        SCOPED_TRACE(c.name);
        simserver::server server;
        support::build_three_adapters(server);
        // Taken before the run, as the tool script changes one of these files while it goes on.
        const json planned = images_of(server, "a");
        const std::string path = server.package_dir() + "/nic_fw/" + c.image;
        // The script sets f to the image's path and makes the change when the pattern matches. The
        // step itself then goes on as usual, so it is the check of the image that stops the
        // adapter and not a failing tool.
        server.set_tool_script(c.tool, std::string("case \"$*\" in ") + c.pattern + ") f=" +
                                           support::sh_quote(path) + "; " + c.change + ";; esac\n");
        const simserver::run_result result = server.run({"-s"});
        EXPECT_EQ(result.status, 2) << result.err << result.log;

        const std::vector<json> records = history_records(server);
        ASSERT_EQ(records.size(), 3u) << simserver::read_file(history_path(server));
        const json& a = records[0];
        EXPECT_EQ(a.at("address"), "0000:81:00.0");
        EXPECT_EQ(a.at("result"), "failed");
        EXPECT_EQ(a.at("failed_step"), c.failed_step);
        // The planned sums, and each step's image summed right before it.
        EXPECT_EQ(a.at("images"), planned);
        EXPECT_EQ(a.at("steps").size(), c.steps_run);
        // Called for the checks inside it, with the result dropped: the sum of each step that ran
        // must equal the planned one, also where the file was changed afterwards.
        steps_without_seconds(a);
        EXPECT_EQ(a.value("reason", "")
                      .rfind(std::string("image file ./nic_fw/") + c.image + " changed ", 0),
                  0u)
            << a.dump();
        // No step of the adapter ran after the change was seen.
        size_t steps_of_a = 0;
        // The journal puts each argument in brackets. The first two steps are recognised by the
        // PCI address and the third by unit 1, so the calls of the other two adapters are not
        // counted.
        for (const std::string& call : support::flashing_calls(result)) {
            if (call.find("0000:81:00.0") != std::string::npos ||
                call.find("[-h] [1]") != std::string::npos) {
                ++steps_of_a;
            }
        }
        EXPECT_EQ(steps_of_a, c.steps_run) << result.journal;
        // The error line names the image, the adapter and both sums.
        std::string checked;
        for (const json& image : planned) {
            if (image.at("name") == c.image) {
                checked = image.at("sha256");
            }
        }
        // The sum is taken after the run and still describes what vorex saw, because the script
        // does not act on the steps of the other adapters. Where the file was replaced by a copy
        // of the same bytes, both sums in the message are equal and only the text in c.how tells
        // the difference.
        const std::string now = sha256sums(server, {c.image}).at(c.image);
        EXPECT_NE(result.log.find("] Image file ./nic_fw/" + std::string(c.image) +
                                  " of interface 0000:81:00.0 changed "),
                  std::string::npos)
            << result.log;
        EXPECT_NE(
            result.log.find(c.how + "; SHA-256 " + checked + " when checked, " + now + " now\n"),
            std::string::npos)
            << result.log;
        // This second line gives the step at which the adapter stopped, counted from 1 as in the
        // record's failed_step.
        EXPECT_NE(result.log.find("] Firmware Upgrade of interface 0000:81:00.0 failed at step " +
                                  std::to_string(c.failed_step) + " of 3, its image changed"),
                  std::string::npos)
            << result.log;
        // The other adapters are flashed as ever.
        EXPECT_EQ(records[1].at("result"), "whole");
        EXPECT_EQ(records[2].at("result"), "whole");
    }
}

}  // namespace
