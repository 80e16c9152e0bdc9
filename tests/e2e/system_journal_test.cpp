// The system journal through the real binary: one structured entry per
// adapter outcome and one at the run's end, received by a journal socket of
// the test's own in a private mount namespace (never this machine's
// journal); none under a simulation root unless VOREX_JOURNAL=1; no journal
// at all changes nothing.
#include "os/system_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;
using entry = std::map<std::string, std::string>;

constexpr char k_unshare[] = "/usr/bin/unshare";
constexpr char k_python[] = "/usr/bin/python3";
const std::string k_receiver = std::string(VOREX_SOURCE_DIR) + "/tests/support/journal_receiver.py";

/// Makes every run of the server go through the receiver; the entries land in
/// the returned file.
std::string run_with_own_journal(simserver::server& server, bool with_socket) {
    // Works by replacing the server's binary with a shell script that starts the receiver, which
    // in turn gets the real binary and its arguments. It has to be called before server.run, and
    // the entries can be read only after that run. The file lies in the server's base directory,
    // so it belongs to this one server.
    const std::string entries = server.base_dir() + "/journal.json";
    // exec leaves no shell behind to alter the exit status, and the quoted "$@" hands over the
    // test's arguments unsplit. The private propagation keeps mounts made inside the namespace
    // from showing outside it.
    server.write_package_file(
        "with-journal", std::string("#!/bin/sh\nexec ") + k_unshare + " -m --propagation private " +
                            k_python + " " + support::sh_quote(k_receiver) +
                            (with_socket ? "" : " --no-socket") + " " + support::sh_quote(entries) +
                            " " + VOREX_BINARY + " \"$@\"\n");
    const std::string wrapper = server.package_dir() + "/with-journal";
    EXPECT_EQ(chmod(wrapper.c_str(), 0755), 0);
    server.set_binary_for_testing(wrapper);
    return entries;
}

std::vector<entry> entries_in(const std::string& path) {
    // With exceptions switched off, unparsable text gives a discarded value, which is not an
    // array. The expectation then fails with the raw text shown, and the caller gets an empty
    // vector. A test that wants zero entries thus still tells an empty array from a broken file.
    const json parsed = json::parse(simserver::read_file(path), nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << simserver::read_file(path);
    std::vector<entry> entries;
    if (parsed.is_array()) {
        for (const json& e : parsed) {
            // The conversion takes string values only; a number in an entry would throw, which is
            // why priorities and statuses are compared as text below.
            entries.push_back(e.get<entry>());
        }
    }
    return entries;
}

/// Three outdated adapters: 81 is written whole, 82 fails at its second
/// step (status 5), 83 is refused (no HFI unit).
void build_three_outcomes(simserver::server& server) {
    support::build_three_adapters(server);
    // The pattern needs the address followed by -b, so the -o call of the first step on 82 gets
    // past it and the second one ends with 5. The other two adapters never match.
    server.set_tool_script("hfi1_eprom", "case \"$*\" in *0000:82:00.0*-b*) exit 5;; esac\n");
    server.set_hfi_unit("0000:83:00.0", simserver::k_no_hfi_unit);
}

TEST(SystemJournal, EachAdapterOutcomeAndTheRunEndAreOneEntryEach) {
    ASSERT_EQ(getuid(), 0u) << "a private mount namespace needs root";
    simserver::server server;
    build_three_outcomes(server);
    const std::string path = run_with_own_journal(server, true);
    const simserver::run_result result = server.run({"-s"}, {.environment = {"VOREX_JOURNAL=1"}});
    EXPECT_EQ(result.status, 2) << result.err << result.log;

    const std::vector<entry> entries = entries_in(path);
    // Three adapters and the run's end make four. The indexes used below depend on this count,
    // hence the assertion.
    ASSERT_EQ(entries.size(), 4u) << simserver::read_file(path);
    struct expected {
        const char* address;
        const char* result;
        const char* id;
        const char* priority;
    };
    // The rows are in the order in which the entries must arrive. The priorities are syslog
    // levels: 6 informational, 3 error, 4 warning.
    const expected adapters[] = {
        {"0000:81:00.0", "whole", system_journal::k_id_whole, "6"},
        {"0000:82:00.0", "failed", system_journal::k_id_failed, "3"},
        {"0000:83:00.0", "refused", system_journal::k_id_refused, "4"},
    };
    // The first entry's run id is the reference; the other entries and the history file must carry
    // the same one.
    const std::string run = entries[0].at("VOREX_RUN");
    EXPECT_EQ(run.size(), 32u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(adapters[i].address);
        const entry& e = entries[i];
        EXPECT_EQ(e.at("SYSLOG_IDENTIFIER"), "vorex");
        EXPECT_EQ(e.at("MESSAGE_ID"), adapters[i].id);
        EXPECT_EQ(e.at("PRIORITY"), adapters[i].priority);
        EXPECT_EQ(e.at("VOREX_ADDRESS"), adapters[i].address);
        EXPECT_EQ(e.at("VOREX_RESULT"), adapters[i].result);
        EXPECT_EQ(e.at("VOREX_FROM"), "1.2.3");
        EXPECT_EQ(e.at("VOREX_TO"), "1.3.0");
        EXPECT_EQ(e.at("VOREX_RUN"), run);
        EXPECT_NE(e.at("MESSAGE").find(adapters[i].address), std::string::npos) << e.at("MESSAGE");
    }
    // Both values come from the script in build_three_outcomes: -b is the second step, and 5 is
    // its exit status.
    EXPECT_EQ(entries[1].at("VOREX_STEP"), "2");
    EXPECT_EQ(entries[1].at("VOREX_TOOL_STATUS"), "5");
    // count is used because at would throw for a field that is rightly absent. Neither a whole
    // flash nor a refusal has a failed step to name.
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(entries[i].count("VOREX_STEP"), 0u);
        EXPECT_EQ(entries[i].count("VOREX_TOOL_STATUS"), 0u);
    }
    // The run's id is the flash history's.
    EXPECT_NE(simserver::read_file(server.root() + "/var/lib/vorex/history.jsonl")
                  .find("\"run\":\"" + run + "\""),
              std::string::npos);

    const entry& end = entries[3];
    EXPECT_EQ(end.at("MESSAGE_ID"), system_journal::k_id_run_end);
    // The closing entry is a warning here because the run ended with 2; the next test sees 6 for a
    // run that ended with 0.
    EXPECT_EQ(end.at("PRIORITY"), "4");
    EXPECT_EQ(end.at("VOREX_STATUS"), "2");
    EXPECT_EQ(end.at("VOREX_RUN"), run);
    EXPECT_EQ(end.at("MESSAGE"), "vorex run ended with exit status 2");
}

TEST(SystemJournal, ARunThatEndsWellEndsWithAnInformationalEntry) {
    ASSERT_EQ(getuid(), 0u) << "a private mount namespace needs root";
    simserver::server server;
    support::build_two_adapters(server);
    const std::string path = run_with_own_journal(server, true);
    const simserver::run_result result = server.run({"-c"}, {.environment = {"VOREX_JOURNAL=1"}});
    EXPECT_EQ(result.status, 0) << result.err << result.log;
    const std::vector<entry> entries = entries_in(path);
    // Two adapters exist, yet one entry is expected: with -c there is no adapter outcome to
    // record, just the end of the run.
    ASSERT_EQ(entries.size(), 1u) << simserver::read_file(path);
    EXPECT_EQ(entries[0].at("MESSAGE_ID"), system_journal::k_id_run_end);
    EXPECT_EQ(entries[0].at("PRIORITY"), "6");
    EXPECT_EQ(entries[0].at("VOREX_STATUS"), "0");
}

TEST(SystemJournal, ARehearsalSendsNothingAndNoJournalChangesNothing) {
    ASSERT_EQ(getuid(), 0u) << "a private mount namespace needs root";
    {
        SCOPED_TRACE("under a simulation root without VOREX_JOURNAL=1");
        simserver::server server;
        build_three_outcomes(server);
        // The socket is present in this case, so an empty result shows that the program did not
        // send, not that nobody was listening.
        const std::string path = run_with_own_journal(server, true);
        const simserver::run_result result = server.run({"-s"});
        EXPECT_EQ(result.status, 2) << result.err << result.log;
        EXPECT_EQ(entries_in(path).size(), 0u) << simserver::read_file(path);
    }
    {
        SCOPED_TRACE("no journal socket");
        simserver::server server;
        support::build_two_adapters(server);
        const std::string path = run_with_own_journal(server, false);
        const simserver::run_result result =
            server.run({"-s"}, {.environment = {"VOREX_JOURNAL=1"}});
        EXPECT_EQ(result.status, 0) << result.err << result.log;
        EXPECT_EQ(result.err, "");
        // Two adapters with three steps each give six calls, so the flash was carried out in full
        // without a journal.
        EXPECT_EQ(support::flashing_calls(result).size(), 6u) << result.journal;
    }
}

}  // namespace
