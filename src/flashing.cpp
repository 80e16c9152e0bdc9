// vorex -- the flashing sequence. (Stub until it lands.)
#include "rarud_OPA.h"

int32_t do_update_firmware(uint32_t) { return 0; }
const std::string& format_mac(const char*) {
    static std::string compact;
    return compact;
}
