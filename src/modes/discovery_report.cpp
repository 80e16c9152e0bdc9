// vorex -- the -d mode: the XML discovery report of the inventory.
#include "modes/discovery_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/file_io.h"
#include "os/run_lock.h"

namespace {

// Table order is report order: write_XML_start_elements takes the root by position, not by name.
// The first row's element must equal k_root_name, or document_is_complete refuses every report.
struct header_row {
    const char* element;
    const char* value;
};

// Row 1 is the root with its version attribute; rows 2 to 5 are leaves.
constexpr header_row k_header_rows[] = {
    {"korvel_rom_discovery", "2.0.0.0"},
    {"type", "RARUD_NIC"},
    {"alt_name", "Quorvane"},
    {"version", "1.6.0"},
    {"takes_effect", "reboot"},
};

constexpr char k_root_name[] = "korvel_rom_discovery";
constexpr char k_indent[] = "    ";
constexpr char k_encoding[] = "UTF-8";
constexpr char k_rom_type[] = "ROM";

// libxml2 takes its strings as UTF-8 in unsigned char. The cast converts nothing, so text from
// outside must pass xml_safe_value first, as write_leaf does.
const xmlChar* as_xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

/// One leaf: <name value="..."/>.
void write_leaf(xmlTextWriterPtr writer, const char* name, const std::string& value) {
    xmlTextWriterStartElement(writer, as_xml(name));
    // The cleaned string is a temporary that lives until the end of this statement, which covers
    // the call. The writer itself escapes ampersands and quotes.
    xmlTextWriterWriteAttribute(writer, as_xml("value"), as_xml(xml_safe_value(value).c_str()));
    xmlTextWriterEndElement(writer);
}

// The writers of device and fw_item elements test their index here; the helpers they call index
// g_ninfo without testing it again.
bool valid_index(int32_t IdxNic) {
    return IdxNic >= 0 && static_cast<size_t>(IdxNic) < g_ninfo.size();
}

// Keeps the count within 0 to k_max_fw_entries, the bound take_catalogue_entries also keeps when
// it fills the per-entry arrays, so loops over them stay inside.
int clamped_fw_count(const nic_info& nic) {
    if (nic.fw_count < 0) {
        return 0;
    }
    return nic.fw_count < k_max_fw_entries ? nic.fw_count : k_max_fw_entries;
}

/// Number of element children of node named name.
int count_children(xmlNodePtr node, const char* name) {
    int count = 0;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, as_xml(name))) {
            ++count;
        }
    }
    return count;
}

/// The writer hands its output to a parser that builds the document; a value
/// that parser rejects would end the document early without any error from
/// the writer. So the finished document is checked before it is saved.
bool document_is_complete(xmlDocPtr doc, int devices_written) {
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !xmlStrEqual(root->name, as_xml(k_root_name))) {
        return false;
    }
    // devices is the last element under the root, but indentation before the root's closing tag
    // can leave a text node after it, so step back to the nearest element.
    xmlNodePtr devices = xmlGetLastChild(root);
    while (devices != nullptr && devices->type != XML_ELEMENT_NODE) {
        devices = devices->prev;
    }
    return devices != nullptr && xmlStrEqual(devices->name, as_xml("devices")) &&
           count_children(devices, "device") == devices_written;
}

}  // namespace

std::string report_bus_number(const text& pbus_info) {
    if (!pbus_info) {
        return "";
    }
    const std::string scratch = *pbus_info;
    size_t colon = scratch.find_last_of(':');
    return colon == std::string::npos ? "" : scratch.substr(0, colon);
}

std::string report_device_number(const text& pbus_info) {
    if (!pbus_info) {
        return "";
    }
    const std::string scratch = *pbus_info;
    size_t first = scratch.find(':');
    // A failed search hands npos on to the next, so one test at the end covers all three. In
    // "0000:81:00.0" the positions are 4, 7 and 10, and the two characters from position 8 are the
    // result.
    size_t second = first == std::string::npos ? first : scratch.find(':', first + 1);
    size_t point = second == std::string::npos ? second : scratch.find('.', second + 1);
    if (point == std::string::npos) {
        return "";
    }
    return scratch.substr(second + 1, point - second - 1);
}

std::string report_function_number(const text& pbus_info) {
    if (!pbus_info) {
        return "";
    }
    const std::string scratch = *pbus_info;
    size_t point = scratch.find_last_of('.');
    return point == std::string::npos ? "" : scratch.substr(point + 1);
}

// Walks the value one UTF-8 sequence at a time: the lead byte sets the length and the first bits
// of the code, and each continuation byte adds six bits. E2 82 AC, for example, goes from 0x2 to
// 0x82 to 0x20AC, an allowed character, and is copied unchanged.
std::string xml_safe_value(const std::string& value) {
    std::string safe;
    safe.reserve(value.size());
    size_t i = 0;
    while (i < value.size()) {
        const unsigned char lead = static_cast<unsigned char>(value[i]);
        // Length 0 marks a byte that cannot begin a sequence: a stray continuation byte, C0 or C1
        // (overlong forms only), or F5 and above.
        size_t length = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        }
        // A sequence cut off by the end of the value fails here, before the loop would read past
        // it.
        bool ok = length > 0 && i + length <= value.size();
        for (size_t k = 1; ok && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(value[i + k]);
            ok = (next & 0xC0u) == 0x80u;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (ok) {
            // Overlong forms, surrogates and what XML 1.0 leaves out.
            static constexpr uint32_t k_shortest[] = {0, 0, 0x80, 0x800, 0x10000};
            // k_shortest is indexed by length: E0 80 80 decodes to 0, below the 0x800 that three
            // bytes must reach, and is refused.
            ok = code >= k_shortest[length] && code <= 0x10FFFF &&
                 (code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                  (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000);
        }
        if (ok) {
            safe.append(value, i, length);
            i += length;
        } else {
            safe.push_back('?');
            // Only one byte is given up, so a valid character right after a broken lead survives:
            // C3 41 becomes "?A".
            ++i;
        }
    }
    return safe;
}

std::optional<std::string> save_report_file(xmlDocPtr doc, const std::string& path) {
    xmlChar* bytes = nullptr;
    int size = 0;
    // The final 0 asks for no reformatting, as the writer has already indented the document.
    // libxml2 allocates the buffer, so both paths release it with xmlFree.
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, k_encoding, 0);
    if (bytes == nullptr || size <= 0) {
        xmlFree(bytes);
        return std::string("the document could not be serialised");
    }
    const std::string content(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    xmlFree(bytes);
    // As readable as any file the program creates.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can only be read by setting it, hence the pair of calls above. With a mask of 022 the
    // mode is 0666 & ~022 = 0644.
    return file_io::replace_file(path, content, 0666 & ~mask);
}

void build_XML_FW_item_version(const char*, std::string& pAttribute, uint32_t uIdx) {
    std::vector<std::string> versions;
    // The last element is taken as the highest version, so this depends on the list being filled
    // in ascending order.
    build_fw_version_list(uIdx, versions);
    // Without catalogue images there is no highest version: the value is empty.
    pAttribute = versions.empty() ? std::string() : versions.back();
}

void build_XML_FW_item_active_version(const char*, std::string& pAttribute, int32_t IdxNic) {
    const nic_info& nic = g_ninfo[static_cast<size_t>(IdxNic)];
    pAttribute = version_text(nic.uCurROMmaj, nic.uCurROMmin, nic.uCurROMrel);
}

// Two passes over the catalogue entries let a newer one anywhere win over an equal one listed
// before it: running 10.3.0 with entries 10.3.0 and 10.4.0 gives "upgrade", not "rewrite".
// nic_to_flash is set in the inventory record itself, so writing the report has that side effect.
void recommend_XML_FW_action(const char* pFwtype, std::string& pAttribute, int32_t IdxNic) {
    nic_info& nic = g_ninfo[static_cast<size_t>(IdxNic)];
    pAttribute = "Nothing";
    if (pFwtype == nullptr || std::strstr(pFwtype, k_rom_type) == nullptr) {
        return;
    }
    const int count = clamped_fw_count(nic);
    for (int i = 0; i < count; ++i) {
        if (is_newer_fw(static_cast<uint32_t>(nic.uFwROMmaj[i]), nic.uFwROMmin[i], nic.uFwROMrel[i],
                        nic.uCurROMmaj, nic.uCurROMmin, nic.uCurROMrel)) {
            pAttribute = "upgrade";
            nic.flags |= nic_to_flash;
            return;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (is_same_fw(static_cast<uint32_t>(nic.uFwROMmaj[i]), nic.uFwROMmin[i], nic.uFwROMrel[i],
                       nic.uCurROMmaj, nic.uCurROMmin, nic.uCurROMrel)) {
            pAttribute = "rewrite";
            nic.flags |= nic_to_flash;
            return;
        }
    }
    // Entries exist but none is newer or equal, so "downgrade" is left, and nic_to_flash is not
    // set for it. With no entries the answer stays "Nothing".
    if (count != 0) {
        pAttribute = "downgrade";
    }
}

// Returns with the root and devices elements still open; xmlTextWriterEndDocument in
// xml_discovery_report closes both. The caller frees the writer and the document.
void write_XML_start_elements(xmlTextWriterPtr* writer, xmlDocPtr* doc) {
    *writer = xmlNewTextWriterDoc(doc, 0);
    if (*writer == nullptr) {
        log_event(pevent_fout, tag_error,
                  "write_XML_start_elements: Error creating teh xml writer\n");
        return;
    }
    xmlTextWriterSetIndent(*writer, 1);
    xmlTextWriterSetIndentString(*writer, as_xml(k_indent));
    xmlTextWriterStartDocument(*writer, nullptr, k_encoding, nullptr);

    bool root = true;
    for (const header_row& row : k_header_rows) {
        if (root) {
            xmlTextWriterStartElement(*writer, as_xml(row.element));
            xmlTextWriterWriteAttribute(*writer, as_xml("version"), as_xml(row.value));
            root = false;
        } else {
            write_leaf(*writer, row.element, row.value);
        }
    }
    xmlTextWriterStartElement(*writer, as_xml("devices"));
}

void write_XML_FW_item(xmlTextWriterPtr writer, int32_t IdxNic) {
    if (writer == nullptr || !valid_index(IdxNic)) {
        return;
    }
    const nic_info& nic = g_ninfo[static_cast<size_t>(IdxNic)];
    std::vector<const char*> types;
    // match_catalogue sets nic_fw_known last, once the ids, the running version and any catalogue
    // entries are in the record, so an adapter without the flag gets no fw_item.
    if ((nic.flags & nic_fw_known) != 0) {
        types.push_back(k_rom_type);
    }

    std::string attribute;
    for (const char* type : types) {
        xmlTextWriterStartElement(writer, as_xml("fw_item"));
        write_leaf(writer, "type", type);
        write_leaf(writer, "firmware_id", nic.dev_type.value_or(""));
        build_XML_FW_item_version(type, attribute, static_cast<uint32_t>(IdxNic));
        write_leaf(writer, "version", attribute);
        build_XML_FW_item_active_version(type, attribute, IdxNic);
        write_leaf(writer, "active_version", attribute);
        recommend_XML_FW_action(type, attribute, IdxNic);
        write_leaf(writer, "action", attribute);
        write_leaf(writer, "duration", std::strstr(type, k_rom_type) != nullptr ? "210" : "0");
        write_leaf(writer, "message", "");
        write_leaf(writer, "shared", "no");
        xmlTextWriterEndElement(writer);
    }
}

void write_XML_device_elements(xmlTextWriterPtr writer, int32_t IdxNic) {
    if (writer == nullptr || !valid_index(IdxNic)) {
        return;
    }
    const nic_info& nic = g_ninfo[static_cast<size_t>(IdxNic)];
    // Pads to four digits: 0x8086 gives "8086" and 0x1 gives "0001".
    auto hex4 = [](int32_t id) { return fmt_text("%04X", static_cast<unsigned>(id)); };

    xmlTextWriterStartElement(writer, as_xml("device"));
    write_leaf(writer, "device_id", nic.pinterfacename.value_or(""));
    write_leaf(writer, "venid", hex4(nic.ven_id));
    write_leaf(writer, "devid", hex4(nic.dev_id));
    write_leaf(writer, "subvenid", hex4(nic.sub_ven_id));
    write_leaf(writer, "subdevid", hex4(nic.sub_dev_id));
    write_leaf(writer, "macaddress", nic.pcurrent_mac.value_or(""));
    // Only the first catalogue entry supplies the name; without a match the value is empty.
    write_leaf(writer, "product_id", nic.pxmlName[0].value_or(""));
    write_leaf(writer, "busnumber", report_bus_number(nic.pbus_info));
    write_leaf(writer, "devicenumber", report_device_number(nic.pbus_info));
    write_leaf(writer, "funcnumber", report_function_number(nic.pbus_info));
    write_leaf(writer, "slotnumber", nic.pPort.value_or(""));
    write_leaf(writer, "nictype", "RARUD_OPA");
    write_XML_FW_item(writer, IdxNic);
    xmlTextWriterEndElement(writer);
}

int32_t xml_discovery_report() {
    xmlTextWriterPtr writer = nullptr;
    xmlDocPtr doc = nullptr;
    write_XML_start_elements(&writer, &doc);
    if (writer == nullptr) {
        if (doc != nullptr) {
            xmlFreeDoc(doc);
        }
        return 1;
    }

    int devices_written = 0;
    const int32_t records = static_cast<int32_t>(g_ninfo.size());
    for (int32_t IdxNic = 0; IdxNic < g_nNics && IdxNic < records; ++IdxNic) {
        // g_ninfo also holds functions that are not Rarud's and adapters whose probe failed;
        // build_NIC_list leaves their flag unset, so they are skipped. devices_written counts the
        // rest for document_is_complete.
        if ((g_ninfo[static_cast<size_t>(IdxNic)].flags & nic_fw_known) != 0) {
            write_XML_device_elements(writer, IdxNic);
            ++devices_written;
        }
    }

    if (xmlTextWriterEndDocument(writer) < 0) {
        log_event(pevent_fout, tag_error, "Error at XmlTextWriterEndDocument\n");
        xmlFreeTextWriter(writer);
        xmlFreeDoc(doc);
        return 1;
    }
    // Freeing the writer hands its last output to the document.
    xmlFreeTextWriter(writer);

    std::optional<std::string> failure;
    // Checked once the writer is freed, when its last output has arrived, and before saving, so
    // that a truncated report does not replace the old file.
    if (!document_is_complete(doc, devices_written)) {
        failure = "the document is incomplete";
    } else {
        failure = save_report_file(doc, g_XMLDiscoveryReport);
    }
    xmlFreeDoc(doc);
    if (failure) {
        log_event(pevent_fout, tag_error,
                  fmt_text("Failed to save the discovery report %s: %s\n",
                           g_XMLDiscoveryReport.c_str(), failure->c_str()));
        return 1;
    }
    return 0;
}

// The event log is opened first because later steps write to it; the shared run lock comes before
// the inventory. A refused lock returns the code of run_lock::acquire, while an inventory result
// of 1 or 2 and a failed report all become 2.
int32_t discover_HW() {
    open_event_log();
    if (const int32_t busy = run_lock::acquire(run_lock::kind::shared); busy != 0) {
        return busy;
    }
    if (build_NIC_list() != 0) {
        return 2;
    }
    return xml_discovery_report() == 0 ? 0 : 2;
}
