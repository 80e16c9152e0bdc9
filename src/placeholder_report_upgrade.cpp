// vorex -- stand-in for the mode read_discovery_report until it is built.
#include <cstdio>

#include "rarud_OPA.h"

int32_t read_discovery_report() {
    open_event_log();
    std::fputs("vorex: placeholder: this mode is not built yet\n", stderr);
    return 1;
}
