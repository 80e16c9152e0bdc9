// Fuzz target for the firmware catalogue reader: the input is written as
// nic_fw/NICFWData.xml of a scratch package directory and read there for one fixed
// adapter key into a small buffer, so that the overflow path is reached too.
// Every kept entry must carry the adapter's own subsystem ids and match the
// key; nothing beyond the count may be touched.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_arguments.h"
#include "rarud_OPA.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_key[] = "8086-1234-8086-ABCD-abcd";
/// Few entries, so that more matches than the buffer holds are common.
constexpr size_t k_buffer_entries = 4;

fs::path g_scratch;
/// The working directory the drivers use for their own files.
int g_start_dir = -1;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool equal_ignoring_case(const text& value, const char* expected) {
    if (!value || value->size() != std::char_traits<char>::length(expected)) {
        return false;
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i < value->size(); ++i) {
        if (lower((*value)[i]) != lower(expected[i])) {
            return false;
        }
    }
    return true;
}

void remove_scratch() {
    std::error_code error;
    fs::remove_all(g_scratch, error);
}

/// Creates the scratch package directory with its event log, once.
void set_up() {
    if (g_start_dir >= 0) {
        return;
    }
    g_start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(g_start_dir >= 0);
    g_scratch = fs::current_path() / ("catalogue-package." + std::to_string(getpid()));
    fs::create_directories(g_scratch / "nic_fw");
    std::atexit(remove_scratch);
    pmstflint_fout = std::fopen((g_scratch / k_event_log_name).c_str(), "w");
    check(pmstflint_fout != nullptr);
    g_ninfo.assign(1, nic_info{});
    sub_ven_id_new = "8086";
    sub_dev_id_new = "ABCD";
}

}  // namespace

/// A crash inside the reader happens in the scratch directory: make sure its
/// artifact is written where the run started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::anchor_arguments(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    FILE* catalogue = std::fopen((g_scratch / g_XMLFwFile).c_str(), "wb");
    check(catalogue != nullptr);
    check(size == 0 || std::fwrite(data, 1, size, catalogue) == size);
    check(std::fclose(catalogue) == 0);
    // The log only ever holds this input's warning.
    pmstflint_fout = std::freopen((g_scratch / k_event_log_name).c_str(), "w", pmstflint_fout);
    check(pmstflint_fout != nullptr);

    g_ninfo[0].fw_count = 0;
    nic_count = 0;
    std::vector<XMLFW_INFO> entries(k_buffer_entries);
    // The reader opens the catalogue relative to the package directory; the
    // drivers' own paths stay relative to where they started.
    check(chdir(g_scratch.c_str()) == 0);
    const int result = read_NIC_FW_xml_file(k_key, entries);
    check(fchdir(g_start_dir) == 0);

    const int32_t count = g_ninfo[0].fw_count;
    check(result == (count != 0 ? 1 : 0));
    check(count >= 0 && static_cast<size_t>(count) <= k_buffer_entries);
    for (size_t k = 0; k < k_buffer_entries; ++k) {
        const XMLFW_INFO& entry = entries[k];
        if (k < static_cast<size_t>(count)) {
            check(entry.pxmlSubVenId == sub_ven_id_new && entry.pxmlSubDevId == sub_dev_id_new);
            check(equal_ignoring_case(entry.pxmlVenId, "8086"));
            check(equal_ignoring_case(entry.pxmlDevId, "1234"));
            check(equal_ignoring_case(entry.pxmlPSID, "abcd"));
        } else {
            check(!entry.pxmlName && !entry.pxmlVenId && !entry.pxmlDevId && !entry.pxmlSubVenId &&
                  !entry.pxmlSubDevId && !entry.pxmlRom && !entry.pxmlFwImage &&
                  !entry.pxmlFwImage2 && !entry.pxmlFwImage3 && !entry.pxmlPSID);
        }
    }
    return 0;
}
