// vorex -- the upgrade decision and prompt. (Stub until it lands.)
#include "rarud_OPA.h"

int32_t select_firmware(uint32_t) { return 0; }
int32_t is_FW_needed(uint32_t) { return answer_no; }
void fw_version_message(std::string& buffer) { buffer = "Would you like to flash the firmware?\n"; }
int32_t nfwu_yesno(const char*, int32_t def_ans, const char*) { return def_ans; }
