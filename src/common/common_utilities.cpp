// vorex -- PCI enumeration, sysfs identifiers and the two adapter probes.
// (Stub until the enumeration lands.)
#include "common/common_utilities.h"

int32_t get_interface_list(std::vector<std::string>& pppif, std::vector<std::string>& vendor_name,
                           const int32_t*, int, int32_t* pif_count,
                           std::vector<int32_t>*) {
    pppif.clear();
    vendor_name.clear();
    *pif_count = 0;
    return 1;
}
const char* pci_filter_parse_pciid(struct pci_filter*, const char*) { return "Invalid input. Either colon or dot missing!"; }
int32_t cmp_pci_id_nums(const void*, const void*) { return 0; }
int32_t get_pci_info(const char*, int32_t*, int32_t*, int32_t*, int32_t*) { return 1; }
int32_t get_firmware_version(int32_t, text*) { return 1; }
int32_t get_card_type(const char*, text*) { return 1; }
int32_t scan_firmware_version(FILE*, text*) { return 1; }
int32_t scan_card_type(FILE*, text*) { return 1; }
