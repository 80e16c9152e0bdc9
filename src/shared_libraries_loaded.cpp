// vorex -- the XML and PCI libraries, loaded with dlopen on a thread of their
// own, and the functions vorex calls, which hand each call on to the
// library's.
//
// Linked the usual way, the dynamic loader maps and relocates libxml2 (with
// ICU, liblzma and zlib) and libpci (with libudev) before main(), which costs
// every run some milliseconds before its first command starts. Loaded here,
// that work overlaps the start-up commands, which the run waits for anyway.
// Every function is looked up when the libraries are loaded, at the version
// the program was built against, so a library that lacks one is found before
// anything else happens, as the dynamic loader would find it.
#include <dlfcn.h>
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "shared_libraries.h"

namespace {

enum library_index { xml_library, pci_library, k_libraries };

/// By soname: the major versions whose headers the program is built with.
constexpr const char* k_library_names[k_libraries] = {"libxml2.so.2", "libpci.so.3"};

// Each function: its library, the symbol version the build links against,
// its result, name, parameters and the arguments that hand them on. The
// definitions below must agree with the declarations of the headers, which
// the compiler checks. libpci keeps older versions of some of its functions
// beside the current ones, so its version picks the one these headers
// describe. An empty version: the library exports the name without one.
#define VOREX_LIBRARY_FUNCTIONS(X)                                                                 \
    X(xml, "LIBXML2_2.9.0", xmlChar*, xmlBufContent, (const xmlBuf* a), (a))                       \
    X(xml, "LIBXML2_2.9.0", size_t, xmlBufShrink, (xmlBufPtr a, size_t b), (a, b))                 \
    X(xml, "LIBXML2_2.9.0", size_t, xmlBufUse, (const xmlBufPtr a), (a))                           \
    X(xml, "LIBXML2_2.4.30", const xmlChar*, xmlBufferContent, (const xmlBuffer* a), (a))          \
    X(xml, "LIBXML2_2.4.30", xmlBufferPtr, xmlBufferCreate, (), ())                                \
    X(xml, "LIBXML2_2.4.30", void, xmlBufferEmpty, (xmlBufferPtr a), (a))                          \
    X(xml, "LIBXML2_2.4.30", void, xmlBufferFree, (xmlBufferPtr a), (a))                           \
    X(xml, "LIBXML2_2.4.30", int, xmlBufferLength, (const xmlBuffer* a), (a))                      \
    X(xml, "LIBXML2_2.4.30", void, xmlCheckVersion, (int a), (a))                                  \
    X(xml, "LIBXML2_2.4.30", void, xmlCleanupParser, (), ())                                       \
    X(xml, "LIBXML2_2.4.30", xmlParserCtxtPtr, xmlCreatePushParserCtxt,                            \
      (xmlSAXHandlerPtr a, void* b, const char* c, int d, const char* e), (a, b, c, d, e))         \
    X(xml, "LIBXML2_2.6.0", int, xmlCtxtUseOptions, (xmlParserCtxtPtr a, int b), (a, b))           \
    X(xml, "LIBXML2_2.4.30", void, xmlDocDumpFormatMemoryEnc,                                      \
      (xmlDocPtr a, xmlChar * *b, int* c, const char* d, int e), (a, b, c, d, e))                  \
    X(xml, "LIBXML2_2.4.30", xmlNodePtr, xmlDocGetRootElement, (const xmlDoc* a), (a))             \
    X(xml, "LIBXML2_2.4.30", void, xmlFreeDoc, (xmlDocPtr a), (a))                                 \
    X(xml, "LIBXML2_2.4.30", void, xmlFreeParserCtxt, (xmlParserCtxtPtr a), (a))                   \
    X(xml, "LIBXML2_2.4.30", void, xmlFreeParserInputBuffer, (xmlParserInputBufferPtr a), (a))     \
    X(xml, "LIBXML2_2.4.30", void, xmlFreeProp, (xmlAttrPtr a), (a))                               \
    X(xml, "LIBXML2_2.4.30", void, xmlFreeTextReader, (xmlTextReaderPtr a), (a))                   \
    X(xml, "LIBXML2_2.6.0", void, xmlFreeTextWriter, (xmlTextWriterPtr a), (a))                    \
    X(xml, "LIBXML2_2.4.30", xmlNodePtr, xmlGetLastChild, (const xmlNode* a), (a))                 \
    X(xml, "LIBXML2_2.4.30", xmlAttrPtr, xmlNewDocProp,                                            \
      (xmlDocPtr a, const xmlChar* b, const xmlChar* c), (a, b, c))                                \
    X(xml, "LIBXML2_2.6.3", xmlTextWriterPtr, xmlNewTextWriterDoc, (xmlDocPtr * a, int b), (a, b)) \
    X(xml, "LIBXML2_2.6.0", int, xmlNodeBufGetContent, (xmlBufferPtr a, const xmlNode* b), (a, b)) \
    X(xml, "LIBXML2_2.4.30", int, xmlParseChunk,                                                   \
      (xmlParserCtxtPtr a, const char* b, int c, int d), (a, b, c, d))                             \
    X(xml, "LIBXML2_2.4.30", xmlParserInputBufferPtr, xmlParserInputBufferCreateFilename,          \
      (const char* a, xmlCharEncoding b), (a, b))                                                  \
    X(xml, "LIBXML2_2.4.30", int, xmlParserInputBufferRead, (xmlParserInputBufferPtr a, int b),    \
      (a, b))                                                                                      \
    X(xml, "LIBXML2_2.6.0", xmlTextReaderPtr, xmlReaderForMemory,                                  \
      (const char* a, int b, const char* c, const char* d, int e), (a, b, c, d, e))                \
    X(xml, "LIBXML2_2.6.0", void, xmlSAX2EndElementNs,                                             \
      (void* a, const xmlChar* b, const xmlChar* c, const xmlChar* d), (a, b, c, d))               \
    X(xml, "LIBXML2_2.6.0", void, xmlSAX2StartElementNs,                                           \
      (void* a, const xmlChar* b, const xmlChar* c, const xmlChar* d, int e, const xmlChar** f,    \
       int g, int h, const xmlChar** i),                                                           \
      (a, b, c, d, e, f, g, h, i))                                                                 \
    X(xml, "LIBXML2_2.6.0", int, xmlSAXVersion, (xmlSAXHandler * a, int b), (a, b))                \
    X(xml, "LIBXML2_2.4.30", void, xmlSetGenericErrorFunc, (void* a, xmlGenericErrorFunc b),       \
      (a, b))                                                                                      \
    X(xml, "LIBXML2_2.4.30", void, xmlStopParser, (xmlParserCtxtPtr a), (a))                       \
    X(xml, "LIBXML2_2.4.30", int, xmlStrEqual, (const xmlChar* a, const xmlChar* b), (a, b))       \
    X(xml, "LIBXML2_2.6.0", const xmlChar*, xmlTextReaderConstName, (xmlTextReaderPtr a), (a))     \
    X(xml, "LIBXML2_2.4.30", int, xmlTextReaderIsEmptyElement, (xmlTextReaderPtr a), (a))          \
    X(xml, "LIBXML2_2.5.0", int, xmlTextReaderMoveToNextAttribute, (xmlTextReaderPtr a), (a))      \
    X(xml, "LIBXML2_2.4.30", int, xmlTextReaderNodeType, (xmlTextReaderPtr a), (a))                \
    X(xml, "LIBXML2_2.4.30", int, xmlTextReaderRead, (xmlTextReaderPtr a), (a))                    \
    X(xml, "LIBXML2_2.6.6", void, xmlTextReaderSetStructuredErrorHandler,                          \
      (xmlTextReaderPtr a, xmlStructuredErrorFunc b, void* c), (a, b, c))                          \
    X(xml, "LIBXML2_2.4.30", xmlChar*, xmlTextReaderValue, (xmlTextReaderPtr a), (a))              \
    X(xml, "LIBXML2_2.6.0", int, xmlTextWriterEndDocument, (xmlTextWriterPtr a), (a))              \
    X(xml, "LIBXML2_2.6.0", int, xmlTextWriterEndElement, (xmlTextWriterPtr a), (a))               \
    X(xml, "LIBXML2_2.6.5", int, xmlTextWriterSetIndent, (xmlTextWriterPtr a, int b), (a, b))      \
    X(xml, "LIBXML2_2.6.5", int, xmlTextWriterSetIndentString,                                     \
      (xmlTextWriterPtr a, const xmlChar* b), (a, b))                                              \
    X(xml, "LIBXML2_2.6.0", int, xmlTextWriterStartDocument,                                       \
      (xmlTextWriterPtr a, const char* b, const char* c, const char* d), (a, b, c, d))             \
    X(xml, "LIBXML2_2.6.0", int, xmlTextWriterStartElement,                                        \
      (xmlTextWriterPtr a, const xmlChar* b), (a, b))                                              \
    X(xml, "LIBXML2_2.6.0", int, xmlTextWriterWriteAttribute,                                      \
      (xmlTextWriterPtr a, const xmlChar* b, const xmlChar* c), (a, b, c))                         \
    X(xml, "", xmlGenericErrorFunc*, __xmlGenericError, (), ())                                    \
    X(xml, "", void**, __xmlGenericErrorContext, (), ())                                           \
    X(pci, "LIBPCI_3.0", pci_access*, pci_alloc, (), ())                                           \
    X(pci, "LIBPCI_3.0", void, pci_cleanup, (pci_access * a), (a))                                 \
    X(pci, "LIBPCI_3.8", int, pci_fill_info, (pci_dev * a, int b), (a, b))                         \
    X(pci, "LIBPCI_3.8", void, pci_filter_init, (pci_access * a, pci_filter * b), (a, b))          \
    X(pci, "LIBPCI_3.0", void, pci_free_dev, (pci_dev * a), (a))                                   \
    X(pci, "LIBPCI_3.0", pci_dev*, pci_get_dev, (pci_access * a, int b, int c, int d, int e),      \
      (a, b, c, d, e))                                                                             \
    X(pci, "LIBPCI_3.5", void, pci_init, (pci_access * a), (a))                                    \
    X(pci, "LIBPCI_3.0", void, pci_scan_bus, (pci_access * a), (a))                                \
    X(pci, "LIBPCI_3.0", void, pci_set_name_list_path, (pci_access * a, char* b, int c),           \
      (a, b, c))                                                                                   \
    X(pci, "LIBPCI_3.0", int, pci_set_param, (pci_access * a, char* b, char* c), (a, b, c))

#define VOREX_SLOT(library, version, result, name, parameters, arguments) slot_##name,
enum slot_index {
    VOREX_LIBRARY_FUNCTIONS(VOREX_SLOT)
    slot_lookup_name,  ///< pci_lookup_name, called through shared_libraries::lookup_name only
    slot_xml_free,     ///< libxml2's free function, a variable of the library
    k_slots
};
#undef VOREX_SLOT

struct symbol {
    library_index library;
    const char* name;
    const char* version;
};

#define VOREX_SYMBOL(library, version, result, name, parameters, arguments) \
    {library##_library, #name, version},
constexpr symbol k_symbols[k_slots] = {
    VOREX_LIBRARY_FUNCTIONS(VOREX_SYMBOL)  // the forwarded functions, then:
    {pci_library, "pci_lookup_name", "LIBPCI_3.0"},
    {xml_library, "xmlFree", "LIBXML2_2.4.30"},
};
#undef VOREX_SYMBOL

/// The loading and what it found. The addresses are written by the loading
/// thread before it says it is done, and read only after that.
struct loader {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::string failure;  ///< why a library could not be had; empty when all were
    void* addresses[k_slots] = {};
    std::thread worker;
    std::once_flag started;

    ~loader() {
        if (worker.joinable()) {
            worker.join();
        }
    }
};

loader& the_loader() {
    static loader state;
    return state;
}

std::string dl_failure() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

/// Loads both libraries and looks every symbol up; the reason when one
/// cannot be had.
std::string load(void* (&addresses)[k_slots]) {
    void* handles[k_libraries] = {};
    for (int i = 0; i < k_libraries; ++i) {
        // Loaded for good: the process uses them to its end.
        handles[i] = dlopen(k_library_names[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            return dl_failure();
        }
    }
    for (int i = 0; i < k_slots; ++i) {
        const symbol& wanted = k_symbols[i];
        void* handle = handles[wanted.library];
        addresses[i] = *wanted.version == '\0' ? dlsym(handle, wanted.name)
                                               : dlvsym(handle, wanted.name, wanted.version);
        if (addresses[i] == nullptr) {
            return std::string(k_library_names[wanted.library]) + ": " + wanted.name +
                   (*wanted.version == '\0' ? "" : std::string("@") + wanted.version) +
                   " not found";
        }
    }
    xmlFree = *static_cast<xmlFreeFunc*>(addresses[slot_xml_free]);
    return {};
}

/// Loads the libraries and says the loading is done, with its outcome.
void load_into(loader& state) {
    void* addresses[k_slots] = {};
    std::string failure = load(addresses);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (failure.empty()) {
        std::copy(std::begin(addresses), std::end(addresses), std::begin(state.addresses));
    }
    state.failure = std::move(failure);
    state.done = true;
    state.done_signal.notify_all();
}

/// The address in a slot, once the libraries are loaded. A call before that
/// is a fault of the program: it is said and the process aborts, rather than
/// jump to nowhere.
void* address_of(slot_index slot) {
    void* address = the_loader().addresses[slot];
    if (address == nullptr) {
        static constexpr char message[] =
            "vorex: a library function was called before the libraries were loaded\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
        std::abort();
    }
    return address;
}

}  // namespace

// The program's copy of libxml2's free function (the macro xmlFree of the
// headers names it), set from the library's when it is loaded.
xmlFreeFunc xmlFree = nullptr;

#define VOREX_FORWARD(library, version, result, name, parameters, arguments)         \
    extern "C" result name parameters {                                              \
        return reinterpret_cast<decltype(&name)>(address_of(slot_##name)) arguments; \
    }
VOREX_LIBRARY_FUNCTIONS(VOREX_FORWARD)
#undef VOREX_FORWARD

namespace shared_libraries {

void start_loading() {
    loader& state = the_loader();
    std::call_once(state.started, [&state] {
        // Signals go to the main thread, whose waits and holds expect them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            state.worker = std::thread([&state] { load_into(state); });
        } catch (const std::system_error&) {
            // No thread to be had: the libraries are loaded here and now.
            load_into(state);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });
}

bool wait_until_loaded() {
    // A wait before any start would never end.
    start_loading();
    loader& state = the_loader();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.done_signal.wait(lock, [&state] { return state.done; });
    return state.failure.empty();
}

void require() {
    loader& state = the_loader();
    const bool loaded = wait_until_loaded();
    if (state.worker.joinable()) {
        state.worker.join();
    }
    if (!loaded) {
        std::fflush(stdout);
        std::fprintf(stderr, "vorex: error while loading shared libraries: %s\n",
                     state.failure.c_str());
        std::exit(127);
    }
}

char* lookup_name(pci_access* access, char* buffer, int size, int flags, int first_id,
                  int second_id) {
    auto* function = reinterpret_cast<char* (*)(pci_access*, char*, int, int, ...)>(
        address_of(slot_lookup_name));
    return function(access, buffer, size, flags, first_id, second_id);
}

}  // namespace shared_libraries
