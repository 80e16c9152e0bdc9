// vorex -- the one definition of every global of the run.
#include "rarud_OPA.h"

int32_t g_iFlag = 0;
int32_t silent = 0;
std::string g_XMLDiscoveryReport;

FILE* pevent_fout = nullptr;
uint32_t log_event_switch = 1;

std::vector<nic_info> g_ninfo;
int32_t g_nNics = 0;
int32_t g_nFabricPorts = 0;
int32_t nic_count = 0;
std::vector<int32_t> fw_number;
std::string sub_dev_id_new;
std::string sub_ven_id_new;

std::vector<std::string> ver_buf;
int32_t fw_invalid = 0;
int32_t fw_invalid_count = 0;

int32_t read_discovery = 0;
std::vector<std::string> firmware_id;
std::string bus_info;
