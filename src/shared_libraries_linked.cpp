// vorex -- the XML and PCI libraries as the tests and the fuzz targets have
// them: linked the usual way, so there is nothing to load or wait for.
#include "shared_libraries.h"

namespace shared_libraries {

void start_loading() {}

bool wait_until_loaded() {
    return true;
}

void require() {}

char* lookup_name(pci_access* access, char* buffer, int size, int flags, int first_id,
                  int second_id) {
    return pci_lookup_name(access, buffer, size, flags, first_id, second_id);
}

}  // namespace shared_libraries
