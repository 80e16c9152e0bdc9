// vorex -- the push parse of nic_fw/NICFWData.xml into the form that each
// adapter's lookup answers from (inventory/catalogue.h).
//
// The file is fed in pieces to libxml2's push parser, so the values are
// those the streaming reader gives (entity and character references
// resolved the same way, no entity substitution, no DTD loading, no
// network). Each element's attributes are taken once its start tag is
// known to be closed, and the read ends at the first error that makes the
// document malformed, so the elements in front of an error are never lost
// to the parser's reading ahead. No tree of the document's elements is
// built: the parser's own start-tag callback hands over what they hold.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstring>

#include "inventory/catalogue.h"

namespace catalogue_index {

namespace {

/// The libxml2 version the reader is written against (2.9.4).
constexpr int k_libxml_version = 20904;
/// Bytes handed to the parser at a time.
constexpr int k_chunk_size = 65536;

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
    /// Outside every tail: the scratch parts and whether a subvenid was met,
    /// as they stand now.
    std::array<stamped, k_parts> parts{};
    bool subvenid_seen = false;
    /// The last comparison's tail takes what comes: the rest of its element,
    /// then the elements that carry no key attribute.
    bool tail_open = false;

    /// The value of an attribute node as the streaming reader gives it: the
    /// text of a single text child as it is, else the content of all its
    /// children with entity references resolved.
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

    /// Keeps the value of an attribute as the parser hands it over. Without
    /// entity substitution a value holding '&' still carries references (an
    /// escaped & among them): the tree builder would turn it into text and
    /// entity reference nodes, and so does this, through a detached
    /// attribute node of the document. Any other value is the text itself.
    uint32_t keep(const xmlChar* name, const xmlChar* begin, const xmlChar* end) {
        const auto* first = reinterpret_cast<const char*>(begin);
        const auto size = static_cast<size_t>(end - begin);
        if (std::memchr(first, '&', size) == nullptr) {
            return keep(std::string_view(first, size));
        }
        const std::string raw(first, size);
        xmlAttrPtr attr =
            xmlNewDocProp(ctxt->myDoc, name, reinterpret_cast<const xmlChar*>(raw.c_str()));
        if (attr == nullptr) {
            return keep(std::string_view());
        }
        const text value = value_of(attr);
        xmlFreeProp(attr);
        return value ? keep(std::string_view(*value)) : keep_absent();
    }

    uint32_t keep(std::string_view value) {
        document::value_ref ref;
        ref.offset = doc.value_text.size();
        ref.size = static_cast<uint32_t>(value.size());
        ref.present = true;
        doc.value_text.append(value);
        doc.values.push_back(ref);
        return static_cast<uint32_t>(doc.values.size() - 1);
    }

    uint32_t keep_absent() {
        doc.values.push_back(document::value_ref{});
        return static_cast<uint32_t>(doc.values.size() - 1);
    }

    /// The roles of the attribute names met so far: the parser hands names
    /// over as pointers into its dictionary, the same pointer for the same
    /// name.
    std::vector<std::pair<const xmlChar*, std::optional<attribute_role>>> known_names;

    std::optional<attribute_role> role_of_name(const xmlChar* name) {
        for (const auto& known : known_names) {
            if (known.first == name) {
                return known.second;
            }
        }
        const std::optional<attribute_role> role = role_of(reinterpret_cast<const char*>(name));
        if (known_names.size() < 32) {
            known_names.emplace_back(name, role);
        }
        return role;
    }

    /// The packed key of the comparison just added.
    void add_key_form(const comparison& point) {
        key_form form;
        form.subvenid_seen = point.subvenid_seen;
        form.offset = static_cast<uint32_t>(doc.key_text.size());
        const uint32_t venid = point.parts[part_venid].value;
        const uint32_t devid = point.parts[part_devid].value;
        const uint32_t device_type = point.parts[part_device_type].value;
        form.complete = doc.has_value(venid) && doc.has_value(devid) && doc.has_value(device_type);
        if (form.complete) {
            append_lower(doc.key_text, doc.view(venid), 4);
            doc.key_text += '-';
            append_lower(doc.key_text, doc.view(devid), 4);
            doc.key_text += '-';
            form.prefix_size = static_cast<uint32_t>(doc.key_text.size() - form.offset);
            doc.key_text += '-';
            append_lower(doc.key_text, doc.view(device_type));
            form.suffix_size =
                static_cast<uint32_t>(doc.key_text.size() - form.offset - form.prefix_size);
        }
        doc.keys.push_back(form);
    }

    /// An element whose start tag the parser has handed over, kept back
    /// until it is known that the tag was closed: its attributes with a
    /// role, their values already kept.
    struct pending_element {
        const xmlChar* localname = nullptr;  ///< in the parser's dictionary
        std::vector<std::pair<attribute_role, uint32_t>> attributes;
        size_t values_before = 0;      ///< doc.values' size before its values
        size_t value_text_before = 0;  ///< doc.value_text's size before them
    };
    std::optional<pending_element> pending;

    /// Keeps the attributes of an element whose start tag was just parsed,
    /// in the order the reader visits them, and holds them back. Its
    /// namespace declarations come first for the reader, but no role has
    /// their names; attributes with a prefix have a qualified name, which no
    /// role has either. Defaulted attributes of a DTD are not the element's
    /// for the reader.
    void hold(const xmlChar* localname, const xmlChar** attributes, int count) {
        commit();
        pending_element element;
        element.localname = localname;
        element.values_before = doc.values.size();
        element.value_text_before = doc.value_text.size();
        for (int i = 0; i < count; ++i) {
            const xmlChar** attr = attributes + 5 * i;
            if (attr[1] != nullptr) {
                continue;
            }
            const std::optional<attribute_role> role = role_of_name(attr[0]);
            if (role) {
                element.attributes.emplace_back(*role, keep(attr[0], attr[3], attr[4]));
            }
        }
        pending = std::move(element);
    }

    /// The element held back had a closed start tag: it is taken.
    void commit() {
        if (pending) {
            take(pending->attributes);
            pending.reset();
        }
    }

    /// Whether an error says that the start tag of the element held back
    /// was never closed: the parser names the element in that report (the
    /// same code without a name is about an end tag).
    bool is_unclosed_start_tag(const xmlError& error) const {
        return error.code == XML_ERR_GT_REQUIRED && pending && error.str1 != nullptr &&
               pending->localname != nullptr &&
               std::strcmp(error.str1, reinterpret_cast<const char*>(pending->localname)) == 0;
    }

    /// The start tag of the element held back was never closed (the input
    /// ends in it, or a byte the tag cannot hold stands there): the reader
    /// never visits such an element, so it is dropped with its values.
    void drop() {
        if (pending) {
            doc.values.resize(pending->values_before);
            doc.value_text.resize(pending->value_text_before);
            pending.reset();
        }
    }

    /// Takes the attributes of an element, in the order the reader visits
    /// them. An element that carries a key attribute closes the tail of the
    /// comparison before it; its rom and fwFile attributes in front of its
    /// own subdevid go to no entry.
    void take(const std::vector<std::pair<attribute_role, uint32_t>>& attributes) {
        if (std::any_of(attributes.begin(), attributes.end(),
                        [](const auto& attribute) { return is_key(attribute.first); })) {
            tail_open = false;
        }
        for (const auto& [role, value] : attributes) {
            if (tail_open) {
                doc.tails.push_back({role, value});
                doc.comparisons.back().tail_end = static_cast<uint32_t>(doc.tails.size());
                continue;
            }
            const auto gap = static_cast<uint32_t>(doc.comparisons.size());
            switch (role) {
                case attribute_role::name:
                    parts[part_name] = {value, gap};
                    break;
                case attribute_role::venid:
                    parts[part_venid] = {value, gap};
                    break;
                case attribute_role::devid:
                    parts[part_devid] = {value, gap};
                    break;
                case attribute_role::device_type:
                    parts[part_device_type] = {value, gap};
                    break;
                case attribute_role::subvenid:
                    subvenid_seen = true;
                    break;
                case attribute_role::subdevid: {
                    comparison point;
                    point.parts = parts;
                    point.subvenid_seen = subvenid_seen;
                    point.tail_begin = static_cast<uint32_t>(doc.tails.size());
                    point.tail_end = point.tail_begin;
                    doc.comparisons.push_back(point);
                    add_key_form(point);
                    tail_open = true;
                    break;
                }
                default:
                    // rom or fwFile where no tail is open.
                    break;
            }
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
///
/// The parser hands over a start tag whose attribute list ends without '>'
/// (at the end of the input, or of what an encoding error let it decode)
/// and only then reports that it found no end of it: that report, right
/// after the tag, drops the element held back.
void on_error(void* user_data, xmlErrorPtr error) {
    parse_state* state = g_active;
    if (state != nullptr && error != nullptr && error->level == XML_ERR_FATAL &&
        user_data == state->ctxt && !state->stopped) {
        if (state->is_unclosed_start_tag(*error)) {
            state->drop();
        } else {
            state->commit();
        }
        state->stopped = true;
    }
}

void on_start_element(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                      int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    parse_state* state = g_active;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (state == nullptr || ctxt != state->ctxt) {
        // An element of an entity's replacement text, parsed by a context of
        // its own: it becomes part of the entity, which attribute values may
        // refer to; the reader does not visit it.
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                              nb_defaulted, attributes);
        return;
    }
    if (state->stopped || ctxt->wellFormed == 0) {
        state->stopped = true;
        return;
    }
    state->hold(localname, attributes, nb_attributes - nb_defaulted);
}

void on_end_element(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                    const xmlChar* uri) {
    parse_state* state = g_active;
    if (state == nullptr || ctx != state->ctxt) {
        xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    }
}

unsigned long g_parse_count = 0;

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

namespace {

/// What a parse holds of libxml2's (the input, the push parser with the
/// document it may have started, the value buffer), released on every way
/// out, and the one parse in progress forgotten; the library's global state
/// is cleaned up for the next parse.
class parse_resources {
  public:
    explicit parse_resources(parse_state& state) : state_(state) { g_active = &state; }
    ~parse_resources() {
        if (state_.ctxt != nullptr) {
            if (state_.ctxt->myDoc != nullptr) {
                xmlFreeDoc(state_.ctxt->myDoc);
                state_.ctxt->myDoc = nullptr;
            }
            xmlFreeParserCtxt(state_.ctxt);
            state_.ctxt = nullptr;
        }
        if (input != nullptr) {
            xmlFreeParserInputBuffer(input);
        }
        if (state_.value_buffer != nullptr) {
            xmlBufferFree(state_.value_buffer);
            state_.value_buffer = nullptr;
        }
        g_active = nullptr;
        xmlCleanupParser();
    }
    parse_resources(const parse_resources&) = delete;
    parse_resources& operator=(const parse_resources&) = delete;

    xmlParserInputBufferPtr input = nullptr;

  private:
    parse_state& state_;
};

/// Room for what a catalogue of that size holds, so that nothing is copied
/// as it grows (pages that are not used are never touched).
void reserve_for(document& doc, size_t size_hint) {
    const size_t hint = std::min<size_t>(size_hint, size_t{64} << 20);
    doc.value_text.reserve(hint);
    doc.values.reserve(hint / 16);
    doc.comparisons.reserve(hint / 128);
    doc.keys.reserve(hint / 128);
    doc.tails.reserve(hint / 64);
}

/// The push parser of the input, as the reader starts one: the first four
/// bytes let it detect the encoding before anything else is parsed. Null
/// when libxml2 cannot make one.
xmlParserCtxtPtr start_push_parser(xmlSAXHandler& sax, xmlParserInputBufferPtr input,
                                   const char* path) {
    const int available = xmlParserInputBufferRead(input, 4);
    const bool has_start = available >= 0 && xmlBufUse(input->buffer) >= 4;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(
        &sax, nullptr,
        has_start ? reinterpret_cast<const char*>(xmlBufContent(input->buffer)) : nullptr,
        has_start ? 4 : 0, path);
    if (ctxt == nullptr) {
        return nullptr;
    }
    // No entity substitution, no DTD loading, no network: a catalogue is
    // data, never a reason to read another file or host.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_COMPACT);
    ctxt->linenumbers = 1;
    if (has_start) {
        xmlBufShrink(input->buffer, 4);
    }
    return ctxt;
}

/// Hands the parser the file piece by piece until it ends, or until the
/// first error that makes the document malformed stops the read.
void feed(parse_state& state, xmlParserInputBufferPtr input) {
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
    state.commit();
}

}  // namespace

std::optional<document> parse(const char* path, size_t size_hint) {
    xmlCheckVersion(k_libxml_version);
    const quiet_generic_errors quiet;
    ++g_parse_count;

    parse_state state;
    parse_resources held(state);
    // The same input layer the streaming reader opens a file with.
    held.input = xmlParserInputBufferCreateFilename(path, XML_CHAR_ENCODING_NONE);
    if (held.input == nullptr) {
        return std::nullopt;
    }
    xmlSAXHandler sax{};
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = on_start_element;
    sax.endElementNs = on_end_element;
    sax.serror = on_error;
    reserve_for(state.doc, size_hint);
    state.ctxt = start_push_parser(sax, held.input, path);
    if (state.ctxt == nullptr) {
        return std::nullopt;
    }
    feed(state, held.input);
    return std::move(state.doc);
}

unsigned long parse_count() {
    return g_parse_count;
}

}  // namespace catalogue_index
