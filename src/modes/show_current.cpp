// vorex -- the -c mode: the installed and the available firmware of each adapter.
#include "modes/show_current.h"

#include <string>
#include <vector>

#include "os/run_lock.h"
#include "rarud_OPA.h"

namespace {

/// Prints the block of one adapter: ids and name, then the running version
/// beside every catalogue version, lowest sort key first.
void print_adapter_block(int32_t uIdx) {
    const nic_info& nic = g_ninfo[static_cast<size_t>(uIdx)];
    // An adapter without a catalogue entry shows an empty name.
    const std::string name = nic.pxmlName[0].value_or("");
    const std::string interface = nic.pinterfacename.value_or("");

    print_message(" PCI-ID              \t\tNIC\n");
    print_message(fmt_text("%04X-%04X-%04X-%04X \t%s \n\n", static_cast<unsigned>(nic.ven_id),
                           static_cast<unsigned>(nic.dev_id), static_cast<unsigned>(nic.sub_ven_id),
                           static_cast<unsigned>(nic.sub_dev_id), name.c_str()));

    std::vector<std::string> versions;
    build_fw_version_list(static_cast<uint32_t>(uIdx), versions);

    print_message("     (Installed)           (Available)\n");
    print_message("     Image      Version      Image        Version     \t Interface\n");
    print_message("------------------------------------------------------------------------\n");

    const std::string running = version_text(nic.uCurROMmaj, nic.uCurROMmin, nic.uCurROMrel);
    if (versions.empty()) {
        print_message(fmt_text("      ROM       %s      ROM\t\tNothing\t\t%s\n", running.c_str(),
                               interface.c_str()));
    } else {
        print_message(fmt_text("      ROM       %s       ROM\t  %s\t  %s\n", running.c_str(),
                               versions.front().c_str(), interface.c_str()));
        for (size_t row = 1; row < versions.size(); ++row) {
            print_message(fmt_text("                    \t\t\t  %s\t  %s\n", versions[row].c_str(),
                                   interface.c_str()));
        }
    }
    print_message("\n");
}

}  // namespace

void print_installed_firmware() {
    const int32_t records = static_cast<int32_t>(g_ninfo.size());
    for (int32_t uIdx = 0; uIdx < g_nNics && uIdx < records; ++uIdx) {
        if ((g_ninfo[static_cast<size_t>(uIdx)].flags & nic_fw_known) != 0) {
            print_adapter_block(uIdx);
        }
    }
}

int32_t show_current() {
    open_event_log();
    if (const int32_t busy = run_lock::acquire(run_lock::kind::shared); busy != 0) {
        return busy;
    }
    // A failed inventory leaves no adapter with nic_fw_known: nothing is shown.
    build_NIC_list();
    print_installed_firmware();
    return 0;
}
