// vorex -- the flashing sequence of one adapter: its plan, then its
// execution (hfi1_eprom twice and opatmmtool once), and the end of the run
// by a signal held meanwhile.
//
// The outcome travels in the run-state bits run_flashed and run_failed of
// g_iFlag and in the result: non-zero for every adapter that was meant to be
// flashed and was not flashed whole, so that each mode can count them.
#include <string>
#include <string_view>

#include "flashing/flashing.h"
#include "os/process.h"
#include "rarud_OPA.h"

namespace {

/// Character positions of the six digit pairs in xx:xx:xx:xx:xx:xx.
constexpr size_t k_mac_digit_positions[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16};

/// A signal came while the adapter was written: now that its sequence is
/// over, the run ends by it.
[[noreturn]] void stop_for_signal(const flashing::plan& p, int sig) {
    log_event(pevent_fout, tag_warning,
              fmt_text("%s received: the run stopped after the flashing sequence of %s; no "
                       "further adapter is flashed\n",
                       process::signal_name(sig).c_str(), p.adapter.c_str()));
    flashing::report_run_end(128 + sig);
    process::end_by_signal(sig);
}

}  // namespace

const std::string& format_mac(const char* pStrTok) {
    static std::string compact;
    compact.clear();
    if (pStrTok == nullptr) {
        return compact;
    }
    const std::string_view mac(pStrTok);
    for (size_t position : k_mac_digit_positions) {
        if (position >= mac.size()) {
            break;
        }
        compact.push_back(mac[position]);
    }
    return compact;
}

int32_t flashing::carry_out(const plan& p) {
    const outcome result = p.ready() ? execute_plan(p) : refused(p);
    if (result.held_signal != 0) {
        stop_for_signal(p, result.held_signal);
    }
    return result.status();
}

int32_t do_update_firmware(uint32_t uNicIdx) {
    const std::optional<flashing::plan> p = flashing::plan_flashing(uNicIdx);
    return p ? flashing::carry_out(*p) : 0;
}
