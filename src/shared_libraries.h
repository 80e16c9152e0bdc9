// vorex -- the XML and PCI libraries. The program loads them on a thread of
// their own while the start-up commands run, so that no run waits for them;
// the tests link them as usual.
#pragma once

// libpci's header declares its functions without C linkage of its own.
extern "C" {
#include <pci/pci.h>
}

namespace shared_libraries {

/// Starts loading the libraries (a thread with every signal blocked); a
/// later call does nothing. Call it before any other thread is started and
/// while standard input, output and error are open, so that no library
/// descriptor takes their numbers.
void start_loading();

/// Waits until they are loaded; false when one of them, or one of the
/// functions vorex uses, could not be had.
bool wait_until_loaded();

/// Waits until they are loaded. When one could not be, it says why on
/// standard error ("vorex: error while loading shared libraries: ...") and
/// ends the process with status 127, as the dynamic loader does for a
/// missing library. Called on the main thread before the libraries' first
/// use there; no adapter has been looked at by then.
void require();

/// pci_lookup_name with the two ids that a vendor or device lookup takes
/// (the library's function takes its ids as variadic arguments, which
/// cannot be handed on).
char* lookup_name(pci_access* access, char* buffer, int size, int flags, int first_id,
                  int second_id);

}  // namespace shared_libraries
