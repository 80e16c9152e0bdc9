// Differential fuzz target for the firmware catalogue reader: the input is
// written as nic_fw/NICFWData.xml of a scratch package directory and looked
// up there for a few adapter keys, some taken from the input itself so that
// matches happen, into a small buffer so that the overflow path is reached
// too. Every lookup must give what a plain reference gives: libxml2's own
// tree of the document as far as it parses before its first error, walked
// in document order with the matching rules applied afresh for each key
// (entries, count, order, every field, and the overflow warning).
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inventory/catalogue.h"
#include "fuzz_arguments.h"
#include "rarud_OPA.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_key[] = "8086-1234-8086-ABCD-abcd";
constexpr char k_address[] = "0000:81:00.0";
/// Few entries, so that more matches than the buffer holds are common.
constexpr size_t k_buffer_entries = 4;
/// Keys taken from the input, at most.
constexpr size_t k_input_keys = 3;

fs::path g_scratch;
/// The working directory the drivers use for their own files.
int g_start_dir = -1;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void remove_scratch() {
    std::error_code error;
    fs::remove_all(g_scratch, error);
}

void silent_generic(void*, const char*, ...) {}

/// Creates the scratch package directory with its event log, once.
void set_up() {
    if (g_start_dir >= 0) {
        return;
    }
    g_start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(g_start_dir >= 0);
    g_scratch = fs::current_path() / ("catalogue-package." + std::to_string(getpid()));
    fs::create_directories(g_scratch / "nic_fw");
    std::atexit(remove_scratch);
    pevent_fout = std::fopen((g_scratch / k_event_log_name).c_str(), "w");
    check(pevent_fout != nullptr);
    g_ninfo.assign(1, nic_info{});
    // The reference's own reads are as quiet as the reader's.
    xmlSetGenericErrorFunc(nullptr, silent_generic);
}

// ---- The reference -------------------------------------------------------

/// The parse of the reference tree, and the element it must leave out.
xmlParserCtxtPtr g_reference_ctxt = nullptr;
bool g_reference_fatal = false;
xmlNodePtr g_reference_unclosed = nullptr;

/// The tree builder adds an element for a start tag whose attribute list
/// ends without '>' (at the end of the input, or of what an encoding error
/// let the parser decode), and only then is the missing end reported, with
/// the element's name, as the first error of the document: the element now
/// being built is that one. (A missing '>' of an end tag has no name.) The
/// report names the element by its local name; the tree names an element
/// whose prefix is not declared by its qualified name.
void reference_error(void* user_data, xmlErrorPtr error) {
    if (user_data != g_reference_ctxt || error == nullptr || error->level != XML_ERR_FATAL ||
        g_reference_fatal) {
        return;
    }
    g_reference_fatal = true;
    xmlNodePtr node = g_reference_ctxt->node;
    if (error->code != XML_ERR_GT_REQUIRED || error->str1 == nullptr || node == nullptr ||
        node->type != XML_ELEMENT_NODE) {
        return;
    }
    const std::string name = reinterpret_cast<const char*>(node->name);
    const std::string local = error->str1;
    if (name == local ||
        (name.size() > local.size() && name[name.size() - local.size() - 1] == ':' &&
         name.compare(name.size() - local.size(), local.size(), local) == 0)) {
        g_reference_unclosed = node;
    }
}

/// The document's tree as libxml2's tree builder leaves it when the input is
/// pushed in one piece: in its default, non-recovering mode it adds nothing
/// after the first error that makes the document malformed. An element
/// whose start tag was never closed is taken out: the streaming reader
/// never visits one.
xmlDocPtr reference_tree(const char* path) {
    xmlParserInputBufferPtr input =
        xmlParserInputBufferCreateFilename(path, XML_CHAR_ENCODING_NONE);
    check(input != nullptr);
    std::string bytes;
    while (xmlParserInputBufferRead(input, 65536) > 0) {
    }
    bytes.assign(reinterpret_cast<const char*>(xmlBufContent(input->buffer)),
                 xmlBufUse(input->buffer));
    xmlFreeParserInputBuffer(input);

    xmlSAXHandler sax{};
    xmlSAXVersion(&sax, 2);
    sax.serror = reference_error;
    const bool has_start = bytes.size() >= 4;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(
        &sax, nullptr, has_start ? bytes.data() : nullptr, has_start ? 4 : 0, path);
    check(ctxt != nullptr);
    g_reference_ctxt = ctxt;
    g_reference_fatal = false;
    g_reference_unclosed = nullptr;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    const size_t offset = has_start ? 4 : 0;
    xmlParseChunk(ctxt, bytes.data() + offset, static_cast<int>(bytes.size() - offset), 1);
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    g_reference_ctxt = nullptr;
    if (g_reference_unclosed != nullptr && doc != nullptr) {
        // Its start tag held nothing after the attributes: it has no children.
        check(g_reference_unclosed->children == nullptr);
        xmlUnlinkNode(g_reference_unclosed);
        xmlFreeNode(g_reference_unclosed);
    }
    g_reference_unclosed = nullptr;
    return doc;
}

text copy_of(const xmlChar* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(value));
}

/// One attribute as the streaming reader names and gives it.
struct reference_attribute {
    std::string name;
    text value;
};

/// The attributes of an element in the reader's order: its namespace
/// declarations, then its properties by qualified name.
std::vector<reference_attribute> attributes_of(xmlNodePtr element) {
    std::vector<reference_attribute> result;
    for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
        std::string name = "xmlns";
        if (ns->prefix != nullptr) {
            name += ":" + std::string(reinterpret_cast<const char*>(ns->prefix));
        }
        result.push_back({name, copy_of(ns->href)});
    }
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
        std::string name = reinterpret_cast<const char*>(attr->name);
        if (attr->ns != nullptr && attr->ns->prefix != nullptr) {
            name = std::string(reinterpret_cast<const char*>(attr->ns->prefix)) + ":" + name;
        }
        xmlChar* value = xmlNodeListGetString(attr->doc, attr->children, 1);
        result.push_back({name, value != nullptr ? copy_of(value) : std::string()});
        xmlFree(value);
    }
    return result;
}

/// Every element of the document in document order (not those of entity
/// replacement texts, which the reader does not visit).
void collect_elements(xmlNodePtr node, std::vector<std::vector<reference_attribute>>& elements) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            elements.push_back(attributes_of(node));
            collect_elements(node->children, elements);
        }
    }
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

struct lookup {
    std::vector<XMLFW_INFO> entries;
    int32_t count = 0;
    std::vector<std::string> log;  ///< reference: the texts of the warnings, in order
    std::string raw_log;           ///< reader: the event log as written
};

bool is_key_name(const std::string& name) {
    return name == "name" || name == "venid" || name == "devid" || name == "subvenid" ||
           name == "DEVICE_TYPE" || name == "subdevid";
}

/// The matching rules, applied plainly to the elements for one key.
lookup reference_lookup(const std::vector<std::vector<reference_attribute>>& elements,
                        const std::string& key, const text& address) {
    lookup result;
    result.entries.assign(k_buffer_entries, XMLFW_INFO{});
    XMLFW_INFO scratch{};
    // The entry that takes rom and fwFile values, and which of them it has.
    int32_t last = -1;
    std::vector<std::string> met;
    bool warned = false;
    for (const auto& element : elements) {
        for (const reference_attribute& a : element) {
            if (is_key_name(a.name)) {
                last = -1;
            }
        }
        for (const reference_attribute& a : element) {
            const std::string& n = a.name;
            if (n == "name") {
                scratch.pxmlName = a.value;
            } else if (n == "venid") {
                scratch.pxmlVenId = a.value;
            } else if (n == "devid") {
                scratch.pxmlDevId = a.value;
            } else if (n == "DEVICE_TYPE") {
                scratch.pxmlPSID = a.value;
            } else if (n == "subvenid") {
                scratch.pxmlSubVenId = sub_ven_id_new;
            } else if (n == "subdevid") {
                scratch.pxmlSubDevId = sub_dev_id_new;
                if (!scratch.pxmlVenId || !scratch.pxmlDevId || !scratch.pxmlSubVenId ||
                    !scratch.pxmlPSID ||
                    !same_ignoring_case(
                        fmt_text("%4s-%4s-%4s-%4s-%s", scratch.pxmlVenId->c_str(),
                                 scratch.pxmlDevId->c_str(), scratch.pxmlSubVenId->c_str(),
                                 scratch.pxmlSubDevId->c_str(), scratch.pxmlPSID->c_str()),
                        key)) {
                    break;
                }
                if (static_cast<size_t>(result.count) == k_buffer_entries) {
                    last = -1;
                    if (!warned) {
                        warned = true;
                        result.log.push_back(
                            address ? fmt_text("More than %zu catalogue entries match %s "
                                               "for interface %s; the first %zu are kept\n",
                                               k_buffer_entries, key.c_str(), address->c_str(),
                                               k_buffer_entries)
                                    : fmt_text("More than %zu catalogue entries match %s; "
                                               "the first %zu are kept\n",
                                               k_buffer_entries, key.c_str(), k_buffer_entries));
                    }
                    continue;
                }
                XMLFW_INFO& entry = result.entries[static_cast<size_t>(result.count)];
                entry = XMLFW_INFO{};
                entry.pxmlName = scratch.pxmlName;
                entry.pxmlVenId = scratch.pxmlVenId;
                entry.pxmlDevId = scratch.pxmlDevId;
                entry.pxmlSubVenId = scratch.pxmlSubVenId;
                entry.pxmlSubDevId = scratch.pxmlSubDevId;
                entry.pxmlPSID = scratch.pxmlPSID;
                last = result.count++;
                met.clear();
            } else if (last >= 0 &&
                       (n == "rom" || n == "fwFile1" || n == "fwFile2" || n == "fwFile3")) {
                XMLFW_INFO& entry = result.entries[static_cast<size_t>(last)];
                if (std::find(met.begin(), met.end(), n) != met.end()) {
                    // A second value: the entry is left out.
                    const std::string who =
                        entry.pxmlName ? "\"" + *entry.pxmlName + "\"" : "without a name";
                    const std::string adapter = address ? key + " for interface " + *address : key;
                    result.log.push_back("Catalogue entry " + who + " matching " + adapter +
                                         " has a second " + n + " value; the entry is not used\n");
                    entry = XMLFW_INFO{};
                    --result.count;
                    last = -1;
                    continue;
                }
                met.push_back(n);
                if (n == "rom") {
                    entry.pxmlRom = a.value;
                } else if (n == "fwFile1") {
                    entry.pxmlFwImage = a.value;
                } else if (n == "fwFile2") {
                    entry.pxmlFwImage2 = a.value;
                } else {
                    entry.pxmlFwImage3 = a.value;
                }
            }
        }
    }
    return result;
}

/// Keys that some elements of the input match: the scratch key at each of
/// the first subdevid attributes met.
std::vector<std::string> keys_of(const std::vector<std::vector<reference_attribute>>& elements) {
    std::vector<std::string> keys;
    text venid, devid, device_type;
    for (const auto& element : elements) {
        for (const reference_attribute& a : element) {
            if (a.name == "venid") {
                venid = a.value;
            } else if (a.name == "devid") {
                devid = a.value;
            } else if (a.name == "DEVICE_TYPE") {
                device_type = a.value;
            } else if (a.name == "subdevid" && venid && devid && device_type &&
                       keys.size() < k_input_keys) {
                keys.push_back(fmt_text("%4s-%4s-%4s-%4s-%s", venid->c_str(), devid->c_str(),
                                        sub_ven_id_new.c_str(), sub_dev_id_new.c_str(),
                                        device_type->c_str()));
            }
        }
    }
    return keys;
}

// ---- The reader under test -----------------------------------------------

/// Whether the event log holds exactly these warnings, each
/// "[WARNING]   [time] text\n" with the time in the 24 characters of the
/// ctime layout. Matched against the texts expected, not split into
/// lines: a name may hold a line end.
bool log_holds(const std::string& log, const std::vector<std::string>& texts) {
    constexpr size_t k_time_chars = 24;
    const std::string lead = std::string(tag_warning) + " [";
    size_t at = 0;
    for (const std::string& text : texts) {
        const std::string rest = "] " + text + "\n";
        if (log.compare(at, lead.size(), lead) != 0 ||
            log.size() - at < lead.size() + k_time_chars + rest.size() ||
            log.compare(at + lead.size() + k_time_chars, rest.size(), rest) != 0) {
            return false;
        }
        at += lead.size() + k_time_chars + rest.size();
    }
    return at == log.size();
}

lookup read_for(const std::string& key, const text& address) {
    pevent_fout = std::freopen((g_scratch / k_event_log_name).c_str(), "w", pevent_fout);
    check(pevent_fout != nullptr);
    g_ninfo.assign(1, nic_info{});
    g_ninfo[0].pbus_info = address;
    nic_count = 0;
    lookup result;
    result.entries.assign(k_buffer_entries, XMLFW_INFO{});
    const int status = read_NIC_FW_xml_file(key.c_str(), result.entries);
    result.count = g_ninfo[0].fw_count;
    check(status == (result.count != 0 ? 1 : 0));
    check(std::fflush(pevent_fout) == 0);
    std::string log;
    if (FILE* in = std::fopen((g_scratch / k_event_log_name).c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
            log.append(buffer, got);
        }
        std::fclose(in);
    }
    result.raw_log = log;
    return result;
}

bool same_entry(const XMLFW_INFO& a, const XMLFW_INFO& b) {
    return a.pxmlName == b.pxmlName && a.pxmlVenId == b.pxmlVenId && a.pxmlDevId == b.pxmlDevId &&
           a.pxmlSubVenId == b.pxmlSubVenId && a.pxmlSubDevId == b.pxmlSubDevId &&
           a.pxmlRom == b.pxmlRom && a.pxmlFwImage == b.pxmlFwImage &&
           a.pxmlFwImage2 == b.pxmlFwImage2 && a.pxmlFwImage3 == b.pxmlFwImage3 &&
           a.pxmlPSID == b.pxmlPSID;
}

/// Prints a value so that absent, empty and odd bytes stay told apart.
void print_text(const char* label, const text& value) {
    std::fprintf(stderr, "    %s: ", label);
    if (!value) {
        std::fprintf(stderr, "(absent)\n");
        return;
    }
    std::fputc('"', stderr);
    for (unsigned char c : *value) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fprintf(stderr, "\"\n");
}

void print_lookup(const char* side, const lookup& result) {
    std::fprintf(stderr, "  %s: count %d\n", side, result.count);
    for (const std::string& warning : result.log) {
        print_text("warning", warning);
    }
    if (!result.raw_log.empty()) {
        print_text("event log", result.raw_log);
    }
    for (size_t i = 0; i < result.entries.size(); ++i) {
        const XMLFW_INFO& entry = result.entries[i];
        if (same_entry(entry, XMLFW_INFO{})) {
            continue;
        }
        std::fprintf(stderr, "   entry %zu\n", i);
        print_text("name", entry.pxmlName);
        print_text("venid", entry.pxmlVenId);
        print_text("devid", entry.pxmlDevId);
        print_text("subvenid", entry.pxmlSubVenId);
        print_text("subdevid", entry.pxmlSubDevId);
        print_text("DEVICE_TYPE", entry.pxmlPSID);
        print_text("rom", entry.pxmlRom);
        print_text("fwFile1", entry.pxmlFwImage);
        print_text("fwFile2", entry.pxmlFwImage2);
        print_text("fwFile3", entry.pxmlFwImage3);
    }
}

/// The reference's view of the document, for a report of a difference.
void print_elements(const std::vector<std::vector<reference_attribute>>& elements) {
    std::fprintf(stderr, "  reference elements: %zu\n", elements.size());
    for (size_t e = 0; e < elements.size(); ++e) {
        std::fprintf(stderr, "   element %zu\n", e);
        for (const reference_attribute& a : elements[e]) {
            print_text(a.name.c_str(), a.value);
        }
    }
}

bool same_lookup(const lookup& actual, const lookup& expected) {
    const lookup& a = actual;
    const lookup& b = expected;
    if (a.count != b.count || !log_holds(a.raw_log, b.log) ||
        a.entries.size() != b.entries.size()) {
        return false;
    }
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (!same_entry(a.entries[i], b.entries[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

/// A crash inside the reader happens in the scratch directory: make sure its
/// artifact is written where the run started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::anchor_arguments(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    FILE* catalogue = std::fopen((g_scratch / g_XMLFwFile).c_str(), "wb");
    check(catalogue != nullptr);
    check(size == 0 || std::fwrite(data, 1, size, catalogue) == size);
    check(std::fclose(catalogue) == 0);
    // A new catalogue in the same file within one clock tick: read it afresh.
    catalogue_index::forget();
    // Short subsystem ids are padded with blanks in the key.
    const bool short_ids = size % 2 == 1;
    sub_ven_id_new = short_ids ? "86" : "8086";
    sub_dev_id_new = short_ids ? "" : "ABCD";

    // The reader opens the catalogue relative to the package directory; the
    // drivers' own paths stay relative to where they started.
    check(chdir(g_scratch.c_str()) == 0);
    std::vector<std::vector<reference_attribute>> elements;
    xmlDocPtr tree = reference_tree(g_XMLFwFile);
    if (tree != nullptr) {
        collect_elements(tree->children, elements);
        xmlFreeDoc(tree);
    }
    xmlCleanupParser();

    std::vector<std::string> keys = keys_of(elements);
    keys.push_back(k_key);
    if (!keys.empty() && !keys.front().empty()) {
        std::string upper = keys.front();
        for (char& c : upper) {
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        }
        keys.push_back(upper);
    }
    for (size_t k = 0; k < keys.size(); ++k) {
        const text address = k % 2 == 0 ? text(k_address) : std::nullopt;
        const lookup actual = read_for(keys[k], address);
        const lookup expected = reference_lookup(elements, keys[k], address);
        if (!same_lookup(actual, expected)) {
            std::fprintf(stderr, "catalogue lookup differs for key \"%s\"\n", keys[k].c_str());
            print_lookup("reader", actual);
            print_lookup("reference", expected);
            print_elements(elements);
            std::abort();
        }
    }
    check(fchdir(g_start_dir) == 0);
    return 0;
}
