// The flash history: every field of a record in its one JSON line, read back
// by nlohmann/json and by Python's json; the file and directory it makes
// whatever the umask; a damaged last line that is appended to and never
// rewritten; and a history that cannot be written (read-only, full disk),
// which warns and goes on.
#include "history/flash_history.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "rarud_OPA.h"
#include "support/test_support.h"
#include "os/system_paths.h"

namespace {

namespace fs = std::filesystem;
using flash_history::outcome;
using flash_history::record;
using nlohmann::json;

constexpr char k_python[] = "/usr/bin/python3";

/// A record of an adapter flashed whole, every field set.
record whole_record() {
    record rec;
    rec.time = "2024-12-17T13:10:00Z";
    rec.run = "0123456789abcdef0123456789abcdef";
    rec.vorex = "1.0.0";
    rec.mode = "-s";
    rec.package_dir = "/srv/package";
    rec.address = "0000:81:00.0";
    rec.vendor = 0x8086;
    rec.device = 0x24f0;
    rec.subsystem_vendor = 0x8086;
    rec.subsystem_device = 0xe8a5;
    rec.card_type = "e8a5";
    rec.mac = "aabbccddeeff";
    rec.hfi = 1;
    rec.entry = "HFI A";
    rec.from = "1.2.3";
    rec.to = "1.3.0";
    rec.images = {{"a_1.bin", 10, std::string(64, 'a')},
                  {"a_2.bin", 20, std::string(64, 'b')},
                  {"a_3.bin", 30, std::string(64, 'c')}};
    rec.steps = {{"hfi1_eprom", 0, std::nullopt, std::nullopt, 1.25, std::nullopt},
                 {"hfi1_eprom", 0, std::nullopt, std::nullopt, 2.0004, std::nullopt},
                 {"opatmmtool", 0, std::nullopt, std::nullopt, 0.5, std::nullopt}};
    rec.result = outcome::whole;
    return rec;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

const std::vector<std::string> k_common_keys = {"time",
                                                "run",
                                                "vorex",
                                                "mode",
                                                "package_dir",
                                                "address",
                                                "vendor",
                                                "device",
                                                "subsystem_vendor",
                                                "subsystem_device",
                                                "card_type",
                                                "mac",
                                                "hfi",
                                                "entry",
                                                "from",
                                                "to",
                                                "images",
                                                "steps",
                                                "result"};

TEST(FlashHistoryRecord, EveryFieldIsInItsOneLine) {
    const std::string line = flash_history::json_line(whole_record());
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(keys_of(parsed), k_common_keys);
    EXPECT_EQ(parsed["time"], "2024-12-17T13:10:00Z");
    EXPECT_EQ(parsed["run"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(parsed["vorex"], "1.0.0");
    EXPECT_EQ(parsed["mode"], "-s");
    EXPECT_EQ(parsed["package_dir"], "/srv/package");
    EXPECT_EQ(parsed["address"], "0000:81:00.0");
    EXPECT_EQ(parsed["vendor"], "8086");
    EXPECT_EQ(parsed["device"], "24f0");
    EXPECT_EQ(parsed["subsystem_vendor"], "8086");
    EXPECT_EQ(parsed["subsystem_device"], "e8a5");
    EXPECT_EQ(parsed["card_type"], "e8a5");
    EXPECT_EQ(parsed["mac"], "aabbccddeeff");
    EXPECT_EQ(parsed["hfi"], 1);
    EXPECT_EQ(parsed["entry"], "HFI A");
    EXPECT_EQ(parsed["from"], "1.2.3");
    EXPECT_EQ(parsed["to"], "1.3.0");
    EXPECT_EQ(
        parsed["images"],
        nlohmann::ordered_json::parse(
            R"([{"name":"a_1.bin","size":10,"sha256":")" + std::string(64, 'a') +
            R"("},{"name":"a_2.bin","size":20,"sha256":")" + std::string(64, 'b') +
            R"("},{"name":"a_3.bin","size":30,"sha256":")" + std::string(64, 'c') + R"("}])"));
    // Seconds to the millisecond.
    EXPECT_EQ(parsed["steps"], nlohmann::ordered_json::parse(
                                   R"([{"tool":"hfi1_eprom","exit_status":0,"seconds":1.25},
        {"tool":"hfi1_eprom","exit_status":0,"seconds":2.0},
        {"tool":"opatmmtool","exit_status":0,"seconds":0.5}])"));
    EXPECT_EQ(parsed["result"], "whole");
}

TEST(FlashHistoryRecord, EachResultCarriesItsOwnField) {
    struct result_case {
        const char* name;
        std::function<void(record&)> change;
        const char* extra_key;  ///< the key after result, or null
        json extra_value;
    };
    const result_case cases[] = {
        {"whole", [](record&) {}, nullptr, nullptr},
        {"written",
         [](record& rec) {
             rec.result = outcome::written;
             rec.read_back = "1.2.3";
         },
         "read_back", "1.2.3"},
        {"written, nothing read back", [](record& rec) { rec.result = outcome::written; },
         "read_back", nullptr},
        {"failed",
         [](record& rec) {
             rec.result = outcome::failed;
             rec.failed_step = 2;
             rec.steps.resize(2);
             rec.steps[1].exit_status = 3;
         },
         "failed_step", 2},
        {"refused",
         [](record& rec) {
             rec.result = outcome::refused;
             rec.reason = "no opatmmtool";
             rec.steps.clear();
         },
         "reason", "no opatmmtool"},
    };
    for (const result_case& c : cases) {
        SCOPED_TRACE(c.name);
        record rec = whole_record();
        c.change(rec);
        const nlohmann::ordered_json parsed =
            nlohmann::ordered_json::parse(flash_history::json_line(rec));
        std::vector<std::string> keys = k_common_keys;
        if (c.extra_key != nullptr) {
            keys.push_back(c.extra_key);
            EXPECT_EQ(parsed[c.extra_key], c.extra_value);
        }
        EXPECT_EQ(keys_of(parsed), keys);
        EXPECT_EQ(parsed["steps"].size(), rec.steps.size());
    }
}

TEST(FlashHistoryRecord, StepsEndedBySignalOrNeverStartedAndUnknownFields) {
    record rec;
    rec.run = "r";
    rec.vorex = "v";
    rec.mode = "-u";
    rec.images = {{"a_1.bin", std::nullopt, std::nullopt}};
    rec.steps = {{"hfi1_eprom", std::nullopt, 15, std::nullopt, 0, std::nullopt},
                 {"opatmmtool", std::nullopt, std::nullopt, "not found", 0, std::nullopt}};
    rec.result = outcome::failed;
    const json parsed = json::parse(flash_history::json_line(rec));
    EXPECT_EQ(parsed["steps"], json::parse(R"([{"tool":"hfi1_eprom","signal":15,"seconds":0.0},
        {"tool":"opatmmtool","exit_status":null,"error":"not found","seconds":0.0}])"));
    EXPECT_EQ(parsed["images"], json::parse(R"([{"name":"a_1.bin","size":null,"sha256":null}])"));
    for (const char* unknown : {"time", "package_dir", "address", "vendor", "subsystem_device",
                                "card_type", "mac", "hfi", "entry", "from", "to", "failed_step"}) {
        EXPECT_TRUE(parsed[unknown].is_null()) << unknown;
    }
}

TEST(FlashHistoryRecord, TextsThatAreNotUtf8OrHoldLineEndsStillMakeOneValidLine) {
    record rec = whole_record();
    rec.package_dir = "/srv/pa\xffge \"q\" \\ 50%";
    rec.entry = "HFI\nA\t";
    const std::string line = flash_history::json_line(rec);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const json parsed = json::parse(line);
    EXPECT_EQ(parsed["package_dir"], "/srv/pa\xef\xbf\xbdge \"q\" \\ 50%");
    EXPECT_EQ(parsed["entry"], "HFI\nA\t");
}

TEST(FlashHistoryRecord, RunIdTimeModeAndWhatTheRunAndAdapterGive) {
    const std::string id = flash_history::run_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(flash_history::run_id(), id);

    EXPECT_EQ(flash_history::utc_time_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(flash_history::utc_time_text(1734441000), "2024-12-17T13:10:00Z");
    EXPECT_EQ(flash_history::utc_time_text(4102444799), "2099-12-31T23:59:59Z");

    const std::pair<int32_t, const char*> modes[] = {
        {0, "interactive"},     {opt_force, "interactive"},
        {opt_p, "interactive"}, {opt_assume_yes, "-y"},
        {opt_silent, "-s"},     {opt_silent | opt_force, "-s -f"},
        {opt_use_report, "-u"}, {opt_silent | opt_use_report, "-u"},
    };
    for (const auto& [options, mode] : modes) {
        EXPECT_EQ(flash_history::mode_of_options(options), mode) << options;
    }

    const std::time_t before = std::time(nullptr);
    record rec = flash_history::new_record(opt_silent);
    EXPECT_EQ(rec.run, id);
    EXPECT_EQ(rec.vorex, flash_history::vorex_version());
    EXPECT_FALSE(rec.vorex.empty());
    EXPECT_EQ(rec.mode, "-s");
    EXPECT_EQ(rec.package_dir, fs::current_path().string());
    EXPECT_GE(rec.time, flash_history::utc_time_text(before));
    EXPECT_LE(rec.time, flash_history::utc_time_text(std::time(nullptr)));

    nic_info nic;
    nic.pbus_info = "0000:81:00.0";
    nic.ven_id = 0x8086;
    nic.dev_id = 0x24f0;
    nic.sub_ven_id = 0x8086;
    nic.sub_dev_id = 0xe8a5;
    nic.dev_type = "e8a5";
    nic.pfirmware_ver = "1.2.3";
    nic.pcurrent_mac = "";  // an empty MAC text is no MAC
    flash_history::describe_adapter(rec, nic);
    const json parsed = json::parse(flash_history::json_line(rec));
    EXPECT_EQ(parsed["address"], "0000:81:00.0");
    EXPECT_EQ(parsed["vendor"], "8086");
    EXPECT_EQ(parsed["device"], "24f0");
    EXPECT_EQ(parsed["subsystem_vendor"], "8086");
    EXPECT_EQ(parsed["subsystem_device"], "e8a5");
    EXPECT_EQ(parsed["card_type"], "e8a5");
    EXPECT_TRUE(parsed["mac"].is_null());
    EXPECT_EQ(parsed["from"], "1.2.3");
    nic.pcurrent_mac = "00:11:75:01:02:03";
    flash_history::describe_adapter(rec, nic);
    EXPECT_EQ(rec.mac, "00:11:75:01:02:03");
}

/// A simulation root of the test's own, whose history file the tests append to.
class FlashHistoryFile : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(root_);
        system_paths::set_root_for_testing(root_.string());
    }
    void TearDown() override {
        system_paths::set_root_for_testing("");
        if (!HasFailure()) {
            fs::remove_all(root_);
        }
    }
    fs::path history() const { return root_ / "var/lib/vorex/history.jsonl"; }

    const fs::path root_ = support::per_test_dir("unit-flash-history");
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F(FlashHistoryFile, DirectoriesAre0755AndTheFile0644UnderAnyUmaskAndRecordsAppend) {
    const mode_t saved = umask(077);
    const std::optional<std::string> first = flash_history::append_history_record(whole_record());
    umask(saved);
    ASSERT_EQ(first, std::nullopt);
    for (const char* dir : {"var", "var/lib", "var/lib/vorex"}) {
        EXPECT_EQ(mode_of(root_ / dir), 0755u) << dir;
    }
    EXPECT_EQ(mode_of(history()), 0644u);

    // An existing file keeps the mode its owner gave it.
    ASSERT_EQ(chmod(history().c_str(), 0600), 0);
    record second = whole_record();
    second.result = outcome::refused;
    second.reason = "no opatmmtool";
    ASSERT_EQ(flash_history::append_history_record(second), std::nullopt);
    EXPECT_EQ(mode_of(history()), 0600u);
    EXPECT_EQ(support::read_whole(history()), flash_history::json_line(whole_record()) + "\n" +
                                                  flash_history::json_line(second) + "\n");
}

TEST_F(FlashHistoryFile, ADamagedLastLineIsKeptAndTheRecordStartsOnALineOfItsOwn) {
    struct damage_case {
        const char* name;
        std::string before;
        std::string separator;  ///< what comes between before and the record
    };
    const damage_case cases[] = {
        {"empty file", "", ""},
        {"whole last line", "{\"run\":\"x\"}\n", ""},
        {"cut last line", "{\"run\":\"x\"}\n{\"time\":\"2024-12-17T1", "\n"},
        {"no line end at all", "garbage", "\n"},
    };
    const std::string line = flash_history::json_line(whole_record());
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(history().parent_path());
        std::ofstream(history(), std::ios::binary | std::ios::trunc) << c.before;
        ASSERT_EQ(flash_history::append_history_record(whole_record()), std::nullopt);
        EXPECT_EQ(support::read_whole(history()), c.before + c.separator + line + "\n");
    }
}

TEST_F(FlashHistoryFile, EveryLineParsesWithPythonsJson) {
    ASSERT_EQ(access(k_python, X_OK), 0) << k_python;
    record failed = whole_record();
    failed.result = outcome::failed;
    failed.failed_step = 2;
    failed.entry = "HFI \"A\"\n\xfe";
    for (const record& rec : {whole_record(), failed}) {
        ASSERT_EQ(flash_history::append_history_record(rec), std::nullopt);
    }
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    r = json.loads(line)\n"
        "    print(r['result'], r['run'], r['images'][2]['sha256'][:4], r.get('failed_step'),"
        " ascii(r['entry']))\n";
    const std::string command = std::string(k_python) + " -c " + support::sh_quote(script) + " " +
                                support::sh_quote(history().string()) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::string out = support::read_pipe(pipe);
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_EQ(out,
              "whole 0123456789abcdef0123456789abcdef cccc None 'HFI A'\n"
              "failed 0123456789abcdef0123456789abcdef cccc 2 'HFI \"A\"\\n\\ufffd'\n");
}

/// Runs append_history_record in a child process that has given up every
/// capability, as a root whose file modes bind it; returns what it said.
std::string append_without_capabilities(const record& rec) {
    int out[2];
    if (pipe(out) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        std::string said = "capabilities kept";
        if (syscall(SYS_capset, &header, none) == 0) {
            said = flash_history::append_history_record(rec).value_or("written");
        }
        ssize_t ignored = write(out[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        said.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return said;
}

TEST_F(FlashHistoryFile, AReadOnlyHistoryIsAReasonNeverAChange) {
    const std::string dir = (root_ / "var/lib/vorex").string();
    struct read_only_case {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
    };
    const read_only_case cases[] = {
        {"read-only directory, no file",
         [&] {
             fs::create_directories(dir);
             chmod(dir.c_str(), 0555);
         },
         "cannot open it (Permission denied)"},
        {"read-only file",
         [&] {
             fs::create_directories(dir);
             std::ofstream(history()) << "{}\n";
             chmod(history().c_str(), 0444);
         },
         "cannot open it (Permission denied)"},
        {"read-only parent, no directory",
         [&] {
             fs::create_directories(root_ / "var/lib");
             chmod((root_ / "var/lib").c_str(), 0555);
         },
         "cannot create the directory " + dir + " (Permission denied)"},
    };
    for (const read_only_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "var");
        c.arrange();
        const std::string before = support::read_whole(history());
        EXPECT_EQ(append_without_capabilities(whole_record()), c.reason);
        EXPECT_EQ(support::read_whole(history()), before);
        chmod(dir.c_str(), 0755);
        chmod((root_ / "var/lib").c_str(), 0755);
    }
}

TEST_F(FlashHistoryFile, AFullDiskWarnsOnStandardErrorAndInTheLogWithTheRecord) {
    fs::create_directories(history().parent_path());
    const record rec = whole_record();
    // A special file that takes the line has nothing to flush to disk.
    fs::create_symlink("/dev/null", history());
    EXPECT_EQ(flash_history::append_history_record(rec), std::nullopt);
    fs::remove(history());
    fs::create_symlink("/dev/full", history());
    EXPECT_EQ(flash_history::append_history_record(rec),
              "cannot write to it (No space left on device)");

    support::scratch_log log(root_ / "rarud_OPA.log");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(flash_history::append_history_record_or_warn(rec));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vorex: warning: flash history " + history().string() +
                       " not written: cannot write to it (No space left on device); the event "
                       "log holds the record\n");
    EXPECT_EQ(support::without_time_stamps(log.text()),
              "[WARNING]   [T] Flash history " + history().string() +
                  " not written: cannot write to it (No space left on device); the record of "
                  "0000:81:00.0: " +
                  flash_history::json_line(rec) + "\n\n");

    // Written: nothing said.
    fs::remove(history());
    log.restart();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(flash_history::append_history_record_or_warn(rec));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(support::read_whole(history()), flash_history::json_line(rec) + "\n");
}

}  // namespace
