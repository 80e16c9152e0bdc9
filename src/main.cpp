// vorex -- entry: read the simulation root, then run the program.
#include <cstdio>

#include "rarud_OPA.h"
#include "system_paths.h"

int main(int argc, char** argv) {
    if (auto refusal = system_paths::init_from_environment()) {
        std::fprintf(stderr, "FWUPG_ERROR: %s\n", refusal->c_str());
        return 1;
    }
    return vorex_main(argc, argv);
}
