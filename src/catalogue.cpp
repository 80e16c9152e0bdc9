// vorex -- the firmware catalogue reader. (Stub until it lands.)
#include "rarud_OPA.h"

int read_NIC_FW_xml_file(const char*, std::vector<XMLFW_INFO>&) { return 0; }
