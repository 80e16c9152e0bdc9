// vorex -- the upgrade decision for one adapter and the yes/no/quit prompt.
//
// select_firmware shows the running and the offered versions, leaves the
// adapter's sorted version list in ver_buf for the flashing step that follows,
// asks (or answers for the operator with -s and -y) and records the outcome in
// the adapter's flags and in the run-state bits of g_iFlag.
#include <algorithm>
#include <cstdio>
#include <string>

#include "os/process.h"
#include "rarud_OPA.h"

namespace {

/// The question every adapter is asked.
constexpr char k_flash_question[] = "Would you like to flash the firmware?\n";

/// The adapter's catalogue entries that its arrays can hold.
int usable_fw_count(const nic_info& nic) {
    return std::clamp(nic.fw_count, 0, k_max_fw_entries);
}

const char* text_or_empty(const text& value) {
    return value ? value->c_str() : "";
}

/// Reads one reply as a C line buffer would hold it: at most 499 characters,
/// ending at its first NUL byte. False at end of input or on a read error.
bool read_reply(std::string& reply) {
    if (!process::read_piece(stdin, reply)) {
        return false;
    }
    size_t nul = reply.find('\0');
    if (nul != std::string::npos) {
        reply.resize(nul);
    }
    return true;
}

int32_t answer_of(const std::string& reply) {
    static const char* const k_yes[] = {"y", "yes", "Y", "Yes", "YES"};
    static const char* const k_quit[] = {"q", "Q", "Quit", "QUIT", "quit"};
    static const char* const k_c[] = {"c", "C"};
    auto among = [&reply](const auto& words) {
        return std::any_of(std::begin(words), std::end(words),
                           [&reply](const char* word) { return reply == word; });
    };
    if (among(k_yes)) {
        return answer_yes;
    }
    if (among(k_quit)) {
        return answer_quit;
    }
    if (among(k_c)) {
        return answer_c;
    }
    return answer_no;
}

}  // namespace

void fw_version_message(std::string& buffer) {
    buffer = k_flash_question;
}

int32_t nfwu_yesno(const char* prompt, int32_t def_ans, const char* yorn) {
    if ((g_iFlag & (opt_silent | opt_assume_yes)) != 0) {
        return answer_yes;
    }
    std::string prompt_line = fmt_text("%s y/n/q (%s):", prompt, yorn);
    print_message(prompt_line);
    // The prompt has no line end: show it before the read blocks.
    std::fflush(stdout);

    std::string reply;
    if (!read_reply(reply)) {
        print_message("Unknown input problem!\nQuit...\n");
        return answer_quit;
    }
    log_event(pevent_fout, tag_info, prompt_line + " " + reply + "\n");

    size_t length = reply.size();
    if (!reply.empty() && reply.back() == '\n') {
        reply.pop_back();
    }
    if (length == 1) {
        return def_ans;
    }
    return answer_of(reply);
}

int32_t is_FW_needed(uint32_t uNicIdx) {
    std::string question;
    fw_version_message(question);

    build_fw_version_list(uNicIdx, ver_buf);

    const nic_info& nic = g_ninfo[uNicIdx];
    const int count = usable_fw_count(nic);
    const char* bus = text_or_empty(nic.pbus_info);

    bool newer_found = false;
    for (int i = 0; i < count; ++i) {
        if (is_newer_fw(static_cast<uint32_t>(nic.uFwROMmaj[i]), nic.uFwROMmin[i], nic.uFwROMrel[i],
                        nic.uCurROMmaj, nic.uCurROMmin, nic.uCurROMrel)) {
            newer_found = true;
            print_message(
                fmt_text("Repository has New firmware version for interface "
                         "%s.................Please flash the newer version\n",
                         bus));
            break;
        }
    }

    print_message(fmt_text(
        "\nCurrent Firmware Version is %d.%d.%d on %s \n", static_cast<int32_t>(nic.uCurROMmaj),
        static_cast<int32_t>(nic.uCurROMmin), static_cast<int32_t>(nic.uCurROMrel), bus));

    if (nic.fw_count > 0) {
        print_message(fmt_text("Repository has %d firmware available\n", nic.fw_count));
        for (size_t i = 0; i < ver_buf.size(); ++i) {
            print_message(
                fmt_text("[%d] Image Version  %s\n", static_cast<int>(i) + 1, ver_buf[i].c_str()));
        }
        print_message("\n");
    }

    if (newer_found) {
        return nfwu_yesno(question.c_str(), answer_yes, "y");
    }

    log_event(pevent_fout, tag_warning,
                       "*** WARNING *** - Installed firmware is the latest firmware\n");
    print_message(
        "Repository doesn't have newer firmware version, Installed firmware version is the "
        "latest one..........Please Quit the updation.\n");
    // Only the option bits count here: what earlier adapters did does not.
    if ((g_iFlag & opt_silent) != 0 && (g_iFlag & opt_force) == 0) {
        fw_invalid = 1;
        ++fw_invalid_count;
        return answer_no;
    }
    return nfwu_yesno(question.c_str(), answer_no, "n");
}

int32_t select_firmware(uint32_t uNicIdx) {
    if (uNicIdx >= g_ninfo.size()) {
        return 0;
    }
    nic_info& nic = g_ninfo[uNicIdx];
    if ((nic.flags & nic_fw_known) == 0) {
        return 0;
    }

    // An entry without a usable image name is warned about but stays in the
    // version list: the flashing step may still choose it.
    const int count = usable_fw_count(nic);
    for (int i = 0; i < count; ++i) {
        const text& image = nic.pxmlFwImage[i];
        if (!image || image->find("n/a") != std::string::npos) {
            log_event(
                pevent_fout, tag_warning,
                fmt_text("Failed to get firmware image filename from %s\n", g_XMLFwFile));
        } else {
            nic.pFwPath = *image;
        }
    }

    switch (is_FW_needed(uNicIdx)) {
        case answer_yes:
            nic.flags |= nic_to_flash;
            break;
        case answer_c:
            nic.flags |= nic_to_flash;
            g_iFlag |= run_no_more_prompts;
            break;
        case answer_quit:
            nic.flags = 0;
            g_iFlag |= run_cancelled;
            break;
        default:
            nic.flags = 0;
            break;
    }
    return 0;
}
