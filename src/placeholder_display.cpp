// vorex -- stand-in for the mode show_current until it is built.
#include <cstdio>

#include "rarud_OPA.h"

int32_t show_current() {
    open_event_log();
    std::fputs("vorex: placeholder: this mode is not built yet\n", stderr);
    return 1;
}
