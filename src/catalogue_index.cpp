// vorex -- reads nic_fw/NICFWData.xml once into the attribute stream that
// each adapter's lookup replays, and keeps it while the file stays the same.
//
// The file is fed in pieces to libxml2's push parser with its own tree
// builder, so the values are those the streaming reader would give (entity
// references and character references resolved the same way, no entity
// substitution, no DTD loading, no network). Each element's attributes are
// taken as soon as its start tag is parsed, and the parser is stopped at the
// first error, so the elements in front of an error are never lost to the
// parser's reading ahead. Finished elements are released at once: the tree
// never holds more than the open elements.
#include "catalogue_index.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlstring.h>
#include <sys/stat.h>

#include <cstring>

namespace catalogue_index {

namespace {

/// The libxml2 version the reader is written against (2.9.4).
constexpr int k_libxml_version = 20904;
/// Bytes handed to the parser at a time.
constexpr int k_chunk_size = 16384;

/// Keeps libxml2's generic error channel (I/O and encoding errors of the
/// input, which bypass the parser's own handler) quiet while it lives.
class quiet_generic_errors {
  public:
    quiet_generic_errors()
        : saved_handler_(xmlGenericError), saved_context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
    }
    ~quiet_generic_errors() { xmlSetGenericErrorFunc(saved_context_, saved_handler_); }
    quiet_generic_errors(const quiet_generic_errors&) = delete;
    quiet_generic_errors& operator=(const quiet_generic_errors&) = delete;

  private:
    static void ignore_generic_error(void*, const char*, ...) {}
    xmlGenericErrorFunc saved_handler_;
    void* saved_context_;
};

/// The state of the one parse in progress (the program has one thread).
struct parse_state {
    xmlParserCtxtPtr ctxt = nullptr;
    bool stopped = false;
    document doc;
    xmlBufferPtr value_buffer = nullptr;

    /// The value of an attribute as the streaming reader gives it: the text
    /// of a single text child as it is, else the content of all children
    /// with entity references resolved.
    text value_of(xmlAttrPtr attr) {
        const xmlNode* child = attr->children;
        if (child != nullptr && child->type == XML_TEXT_NODE && child->next == nullptr) {
            if (child->content == nullptr) {
                return std::nullopt;
            }
            return std::string(reinterpret_cast<const char*>(child->content));
        }
        if (value_buffer == nullptr) {
            value_buffer = xmlBufferCreate();
            if (value_buffer == nullptr) {
                return std::string();
            }
        }
        xmlBufferEmpty(value_buffer);
        xmlNodeBufGetContent(value_buffer, reinterpret_cast<const xmlNode*>(attr));
        const xmlChar* content = xmlBufferContent(value_buffer);
        if (content == nullptr) {
            return std::string();
        }
        return std::string(reinterpret_cast<const char*>(content),
                           static_cast<size_t>(xmlBufferLength(value_buffer)));
    }

    /// Takes the attributes of an element whose start tag was just parsed.
    /// Namespace declarations come first for the reader, but no role has
    /// their names; attributes with a prefix have a qualified name, which
    /// no role has either.
    void take(xmlNodePtr element) {
        const size_t before = doc.attributes.size();
        for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
            if (attr->ns != nullptr && attr->ns->prefix != nullptr) {
                continue;
            }
            const std::optional<attribute_role> role =
                role_of(reinterpret_cast<const char*>(attr->name));
            if (!role) {
                continue;
            }
            doc.values.push_back(value_of(attr));
            doc.attributes.push_back({*role, static_cast<uint32_t>(doc.values.size() - 1)});
        }
        if (doc.attributes.size() != before) {
            doc.element_ends.push_back(static_cast<uint32_t>(doc.attributes.size()));
        }
    }
};

parse_state* g_active = nullptr;

/// The first error that makes the document itself malformed (libxml2's
/// fatal errors) ends the read there. Warnings and the errors it recovers
/// from (an undeclared entity where an external subset could declare it, a
/// namespace error) do not, as they do not end the streaming reader either.
/// Errors inside an entity's replacement text, parsed by a context of its
/// own, surface as a fatal error of the document when they matter. The
/// parser is stopped once the chunk in hand returns: stopping it from inside
/// its own error report would pull the input from under it.
void on_error(void* user_data, xmlErrorPtr error) {
    parse_state* state = g_active;
    if (state != nullptr && error != nullptr && error->level == XML_ERR_FATAL &&
        user_data == state->ctxt) {
        state->stopped = true;
    }
}

void on_start_element(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                      int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    parse_state* state = g_active;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    const bool of_document = state != nullptr && ctxt == state->ctxt;
    if (of_document && (state->stopped || ctxt->wellFormed == 0)) {
        state->stopped = true;
        return;
    }
    const xmlNodePtr parent = ctxt->node;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                          nb_defaulted, attributes);
    const xmlNodePtr element = ctxt->node;
    // Elements of an entity's replacement text are not the document's: the
    // reader does not visit them.
    if (of_document && element != nullptr && element != parent &&
        element->type == XML_ELEMENT_NODE) {
        state->take(element);
    }
}

void on_end_element(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                    const xmlChar* uri) {
    parse_state* state = g_active;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    const xmlNodePtr element = ctxt->node;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    if (state == nullptr || ctxt != state->ctxt || element == nullptr ||
        element->type != XML_ELEMENT_NODE || element == ctxt->node) {
        return;
    }
    // Its attributes are taken: what stays is an empty element, the last
    // child of its parent (so that text which follows starts a node of its
    // own), without the siblings before it. Its namespace declarations stay
    // with it, since its own name may use one.
    if (element->children != nullptr) {
        xmlFreeNodeList(element->children);
        element->children = nullptr;
        element->last = nullptr;
    }
    if (element->properties != nullptr) {
        xmlFreePropList(element->properties);
        element->properties = nullptr;
    }
    if (element->parent != nullptr && element->parent->type == XML_ELEMENT_NODE) {
        while (element->prev != nullptr) {
            const xmlNodePtr sibling = element->prev;
            xmlUnlinkNode(sibling);
            xmlFreeNode(sibling);
        }
    }
}

/// A file's identity: the cached stream stands for it while it is unchanged.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const file_identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct cache_entry {
    std::string path;
    file_identity identity;
    document doc;
};

unsigned long g_parse_count = 0;

std::optional<cache_entry>& cache() {
    static std::optional<cache_entry> entry;
    return entry;
}

}  // namespace

std::optional<attribute_role> role_of(const char* name) {
    struct named_role {
        const char* name;
        attribute_role role;
    };
    static constexpr named_role roles[] = {
        {g_XMLNicName, attribute_role::name},      {g_XMLVenId, attribute_role::venid},
        {g_XMLDevId, attribute_role::devid},       {g_XMLSubVenId, attribute_role::subvenid},
        {g_XMLSubDevId, attribute_role::subdevid}, {g_XMLPSID, attribute_role::device_type},
        {g_XMLrom, attribute_role::rom},           {g_XMLFwImage1, attribute_role::fw_file1},
        {g_XMLFwImage2, attribute_role::fw_file2}, {g_XMLFwImage3, attribute_role::fw_file3},
    };
    if (name == nullptr) {
        return std::nullopt;
    }
    for (const named_role& entry : roles) {
        if (std::strcmp(name, entry.name) == 0) {
            return entry.role;
        }
    }
    return std::nullopt;
}

std::optional<document> parse(const char* path) {
    xmlCheckVersion(k_libxml_version);
    const quiet_generic_errors quiet;
    ++g_parse_count;

    // The same input layer the streaming reader opens a file with.
    xmlParserInputBufferPtr input =
        xmlParserInputBufferCreateFilename(path, XML_CHAR_ENCODING_NONE);
    if (input == nullptr) {
        return std::nullopt;
    }
    xmlSAXHandler sax{};
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = on_start_element;
    sax.endElementNs = on_end_element;
    sax.serror = on_error;

    parse_state state;
    g_active = &state;
    // As the reader does: the first four bytes let the parser detect the
    // encoding before anything else is parsed.
    int available = xmlParserInputBufferRead(input, 4);
    const bool has_start = available >= 0 && xmlBufUse(input->buffer) >= 4;
    state.ctxt = xmlCreatePushParserCtxt(
        &sax, nullptr,
        has_start ? reinterpret_cast<const char*>(xmlBufContent(input->buffer)) : nullptr,
        has_start ? 4 : 0, path);
    if (state.ctxt == nullptr) {
        g_active = nullptr;
        xmlFreeParserInputBuffer(input);
        return std::nullopt;
    }
    // No entity substitution, no DTD loading, no network: a catalogue is
    // data, never a reason to read another file or host.
    xmlCtxtUseOptions(state.ctxt, XML_PARSE_NONET | XML_PARSE_COMPACT);
    state.ctxt->linenumbers = 1;
    if (has_start) {
        xmlBufShrink(input->buffer, 4);
    }
    while (!state.stopped) {
        const size_t pending = xmlBufUse(input->buffer);
        if (pending > 0) {
            xmlParseChunk(state.ctxt, reinterpret_cast<const char*>(xmlBufContent(input->buffer)),
                          static_cast<int>(pending), 0);
            xmlBufShrink(input->buffer, pending);
            if (state.stopped || state.ctxt->wellFormed == 0) {
                state.stopped = true;
                xmlStopParser(state.ctxt);
            }
            continue;
        }
        // End of the file, or a read error: what was read is the document.
        if (xmlParserInputBufferRead(input, k_chunk_size) <= 0) {
            xmlParseChunk(state.ctxt, nullptr, 0, 1);
            break;
        }
    }

    if (state.ctxt->myDoc != nullptr) {
        xmlFreeDoc(state.ctxt->myDoc);
        state.ctxt->myDoc = nullptr;
    }
    xmlFreeParserCtxt(state.ctxt);
    xmlFreeParserInputBuffer(input);
    if (state.value_buffer != nullptr) {
        xmlBufferFree(state.value_buffer);
    }
    g_active = nullptr;
    // The next parse starts the library's global state again.
    xmlCleanupParser();
    return std::move(state.doc);
}

const document* cached(const char* path) {
    std::optional<cache_entry>& entry = cache();
    struct stat status {};
    if (path == nullptr || stat(path, &status) != 0 || S_ISDIR(status.st_mode)) {
        entry.reset();
        return nullptr;
    }
    const file_identity identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                                 status.st_ctim};
    if (entry && entry->path == path && entry->identity == identity) {
        return &entry->doc;
    }
    entry.reset();
    std::optional<document> parsed = parse(path);
    if (!parsed) {
        return nullptr;
    }
    entry = cache_entry{path, identity, std::move(*parsed)};
    return &entry->doc;
}

void forget() {
    cache().reset();
}

unsigned long parse_count() {
    return g_parse_count;
}

}  // namespace catalogue_index
