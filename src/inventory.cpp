// vorex -- the inventory builder. (Stub until it lands.)
#include "rarud_OPA.h"

int32_t build_NIC_list() { return 1; }
