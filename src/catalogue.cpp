// vorex -- the firmware catalogue reader: matches one adapter's key against
// nic_fw/NICFWData.xml and collects every matching entry.
//
// The catalogue is read as a flat stream of attributes; element names and
// nesting play no part. name, venid, devid, subvenid and DEVICE_TYPE are kept
// in a scratch record that lives for one read and carries its values from
// element to element; meeting subdevid compares the scratch key with the
// adapter's key, and rom and the fwFile attributes that follow fill the
// entry matched last.
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "rarud_OPA.h"

namespace {

/// The libxml2 version the reader is written against (2.9.4).
constexpr int k_libxml_version = 20904;

/// Where an attribute of the catalogue goes.
enum class attribute_role {
    other,
    name,
    venid,
    devid,
    subvenid,
    subdevid,
    device_type,
    rom,
    fw_file1,
    fw_file2,
    fw_file3,
};

attribute_role role_of(const xmlChar* name) {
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
        return attribute_role::other;
    }
    for (const named_role& entry : roles) {
        if (xmlStrcmp(name, reinterpret_cast<const xmlChar*>(entry.name)) == 0) {
            return entry.role;
        }
    }
    return attribute_role::other;
}

/// A copy of an attribute value; absent when the reader gives none.
text value_copy(const xmlChar* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(value));
}

/// ASCII comparison without regard to case, independent of the locale.
bool equal_ignoring_case(const std::string& left, const char* right) {
    const size_t right_size = std::char_traits<char>::length(right);
    if (left.size() != right_size) {
        return false;
    }
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (size_t i = 0; i < right_size; ++i) {
        if (lower(left[i]) != lower(right[i])) {
            return false;
        }
    }
    return true;
}

/// True when the scratch record's key "%4s-%4s-%4s-%4s-%s" equals the
/// adapter key. A part never met in the document matches nothing.
bool scratch_matches(const XMLFW_INFO& scratch, const char* pciIdString) {
    if (!scratch.pxmlVenId || !scratch.pxmlDevId || !scratch.pxmlSubVenId ||
        !scratch.pxmlSubDevId || !scratch.pxmlPSID) {
        return false;
    }
    const std::string key = fmt_text("%4s-%4s-%4s-%4s-%s", scratch.pxmlVenId->c_str(),
                                     scratch.pxmlDevId->c_str(), scratch.pxmlSubVenId->c_str(),
                                     scratch.pxmlSubDevId->c_str(), scratch.pxmlPSID->c_str());
    return equal_ignoring_case(key, pciIdString);
}

/// Keeps libxml2 from printing anything about a malformed catalogue: the
/// read simply ends at the first error.
void ignore_xml_error(void*, xmlErrorPtr) {}

/// Keeps libxml2's generic error channel (I/O errors of the input, which
/// bypass the reader's own handler) quiet while it lives.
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

/// True when the catalogue path names something the reader cannot read as a
/// file although it can be opened (a directory).
bool is_directory(const char* path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

/// The state of one pass over the catalogue.
struct catalogue_pass {
    const char* pciIdString;
    std::vector<XMLFW_INFO>& entries;
    int32_t& fw_count;  ///< the adapter record's count of matched entries
    size_t capacity;
    XMLFW_INFO scratch{};
    /// Index of the entry matched last in this pass, if it was kept.
    std::optional<size_t> last_kept{};
    bool overflow_logged = false;

    /// Handles one attribute. Returns false when the rest of the node's
    /// attributes are to be left unread.
    bool take(attribute_role role, const xmlChar* value) {
        switch (role) {
            case attribute_role::name:
                scratch.pxmlName = value_copy(value);
                return true;
            case attribute_role::venid:
                scratch.pxmlVenId = value_copy(value);
                return true;
            case attribute_role::devid:
                scratch.pxmlDevId = value_copy(value);
                return true;
            case attribute_role::device_type:
                scratch.pxmlPSID = value_copy(value);
                return true;
            case attribute_role::subvenid:
                scratch.pxmlSubVenId = sub_ven_id_new;
                return true;
            case attribute_role::subdevid:
                scratch.pxmlSubDevId = sub_dev_id_new;
                if (!scratch_matches(scratch, pciIdString)) {
                    return false;
                }
                record_match();
                return true;
            case attribute_role::rom:
                store_after_match(&XMLFW_INFO::pxmlRom, value);
                return true;
            case attribute_role::fw_file1:
                store_after_match(&XMLFW_INFO::pxmlFwImage, value);
                return true;
            case attribute_role::fw_file2:
                store_after_match(&XMLFW_INFO::pxmlFwImage2, value);
                return true;
            case attribute_role::fw_file3:
                store_after_match(&XMLFW_INFO::pxmlFwImage3, value);
                return true;
            case attribute_role::other:
                return true;
        }
        return true;
    }

    void record_match() {
        if (fw_count < 0 || static_cast<size_t>(fw_count) >= capacity) {
            // No room: the entry is dropped, and what follows it must not
            // land in the last kept one.
            last_kept.reset();
            if (!overflow_logged) {
                overflow_logged = true;
                log_mellanox_event(
                    pmstflint_fout, tag_warning,
                    fmt_text("More than %zu catalogue entries match %s; the first %zu are kept\n",
                             capacity, pciIdString, capacity));
            }
            return;
        }
        const size_t index = static_cast<size_t>(fw_count);
        XMLFW_INFO entry{};
        entry.pxmlVenId = scratch.pxmlVenId;
        entry.pxmlDevId = scratch.pxmlDevId;
        entry.pxmlSubVenId = scratch.pxmlSubVenId;
        entry.pxmlPSID = scratch.pxmlPSID;
        entry.pxmlSubDevId = scratch.pxmlSubDevId;
        entry.pxmlName = scratch.pxmlName;
        entries[index] = std::move(entry);
        last_kept = index;
        ++fw_count;
    }

    void store_after_match(text XMLFW_INFO::*field, const xmlChar* value) {
        if (last_kept) {
            entries[*last_kept].*field = value_copy(value);
        }
    }
};

}  // namespace

int read_NIC_FW_xml_file(const char* pciIdString, std::vector<XMLFW_INFO>& pXmlFwInfo) {
    xmlCheckVersion(k_libxml_version);
    const quiet_generic_errors quiet;

    // No entity substitution, no DTD loading, no network: a catalogue is
    // data, never a reason to read another file or host.
    xmlTextReaderPtr reader = is_directory(g_XMLFwFile)
                                  ? nullptr
                                  : xmlReaderForFile(g_XMLFwFile, nullptr, XML_PARSE_NONET);
    if (reader == nullptr) {
        log_mellanox_event(pmstflint_fout, tag_error, fmt_text("Unable to open %s\n", g_XMLFwFile));
        std::exit(1);
    }
    xmlTextReaderSetStructuredErrorHandler(reader, ignore_xml_error, nullptr);

    // The count lives in the adapter record; without a record at nic_count
    // the matches are still collected and counted here.
    int32_t detached_count = 0;
    const bool has_record = nic_count >= 0 && static_cast<size_t>(nic_count) < g_ninfo.size();
    int32_t& fw_count =
        has_record ? g_ninfo[static_cast<size_t>(nic_count)].fw_count : detached_count;

    catalogue_pass pass{
        pciIdString != nullptr ? pciIdString : "",
        pXmlFwInfo,
        fw_count,
        std::min(pXmlFwInfo.size(), static_cast<size_t>(k_max_fw_entries)),
    };

    while (xmlTextReaderRead(reader) == 1) {
        const int count = xmlTextReaderAttributeCount(reader);
        for (int i = 0; i < count; ++i) {
            if (xmlTextReaderMoveToNextAttribute(reader) != 1) {
                continue;
            }
            const attribute_role role = role_of(xmlTextReaderConstName(reader));
            if (!pass.take(role, xmlTextReaderConstValue(reader))) {
                break;
            }
        }
    }

    xmlFreeTextReader(reader);
    xmlCleanupParser();
    return fw_count != 0 ? 1 : 0;
}
