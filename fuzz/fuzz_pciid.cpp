// Fuzz target for the PCI address parser: any text gives success or one of
// its five messages, never a field beyond its bound, and leaves the text as
// it was; an address formatted as the enumeration formats it reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common_utilities.h"

extern "C" {
#include <pci/pci.h>
}

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool is_known_message(const char* message) {
    for (const char* known : {"Invalid domain number", "Invalid bus number",
                              "Invalid input. Either colon or dot missing!", "Invalid slot number",
                              "Invalid function number"}) {
        if (std::strcmp(message, known) == 0) {
            return true;
        }
    }
    return false;
}

bool in_bounds(int field, int max) {
    return field == -1 || (field >= 0 && field <= max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string before(input.c_str());  // a C text ends at its first NUL

    pci_filter filter;
    pci_filter_init(nullptr, &filter);
    const char* message = pci_filter_parse_pciid(&filter, input.c_str());
    check(message == nullptr || is_known_message(message));
    check(before == input.c_str());
    check(in_bounds(filter.domain, 0xffff) && in_bounds(filter.bus, 0xff) &&
          in_bounds(filter.slot, 31) && in_bounds(filter.func, 7));

    if (size >= 4) {
        const unsigned domain = data[0] | (data[1] << 8);
        const unsigned bus = data[2];
        const unsigned slot = data[3] & 0x1f;
        const unsigned func = data[3] >> 5;
        char address[32];
        std::snprintf(address, sizeof address, "%04x:%02x:%02x.%d", domain, bus, slot,
                      static_cast<int>(func));
        pci_filter_init(nullptr, &filter);
        check(pci_filter_parse_pciid(&filter, address) == nullptr);
        check(filter.domain == static_cast<int>(domain) && filter.bus == static_cast<int>(bus) &&
              filter.slot == static_cast<int>(slot) && filter.func == static_cast<int>(func));
    }
    return 0;
}
