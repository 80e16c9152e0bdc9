// vorex -- the firmware catalogue reader: matches one adapter's key against
// nic_fw/NICFWData.xml and collects every matching entry.
//
// The catalogue is a flat stream of attributes; element names and nesting
// play no part. It is read once per run (catalogue_index) and each lookup
// replays its stream: name, venid, devid, subvenid and DEVICE_TYPE are kept
// in a scratch record that lives for one lookup and carries its values from
// element to element; meeting subdevid compares the scratch key with the
// adapter's key, and rom and the fwFile attributes that follow fill the
// entry matched last.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalogue_index.h"
#include "rarud_OPA.h"

namespace {

using catalogue_index::attribute;
using catalogue_index::attribute_role;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Compares the next part of the key "%4s-%4s-%4s-%4s-%s" at pos with the
/// adapter key, ignoring case, and moves pos past it. padded: the part is
/// written at least four characters wide, blanks in front.
bool next_part_matches(std::string_view key, size_t& pos, std::string_view part, bool padded) {
    if (padded) {
        for (size_t blanks = part.size(); blanks < 4; ++blanks, ++pos) {
            if (pos >= key.size() || key[pos] != ' ') {
                return false;
            }
        }
    }
    if (key.size() - pos < part.size()) {
        return false;
    }
    for (char c : part) {
        if (lower(key[pos]) != lower(c)) {
            return false;
        }
        ++pos;
    }
    return true;
}

/// The state of one lookup: the scratch record points into the catalogue's
/// values; only a match copies them.
struct catalogue_pass {
    catalogue_pass(const catalogue_index::document& document, std::string_view adapter_key,
                   std::vector<XMLFW_INFO>& result, int32_t& count, size_t room)
        : doc(document), key(adapter_key), entries(result), fw_count(count), capacity(room) {}

    const catalogue_index::document& doc;
    std::string_view key;
    std::vector<XMLFW_INFO>& entries;
    int32_t& fw_count;  ///< the adapter record's count of matched entries
    size_t capacity;
    const text* name = nullptr;
    const text* venid = nullptr;
    const text* devid = nullptr;
    const text* device_type = nullptr;
    bool has_subvenid = false;
    bool has_subdevid = false;
    static constexpr size_t k_none = static_cast<size_t>(-1);
    /// Index of the entry matched last in this pass, k_none unless it was kept.
    size_t last_kept = k_none;
    bool overflow_logged = false;

    static bool present(const text* value) { return value != nullptr && value->has_value(); }

    /// True when the scratch record's key "%4s-%4s-%4s-%4s-%s" equals the
    /// adapter key. A part never met in the document matches nothing.
    bool scratch_matches() const {
        if (!present(venid) || !present(devid) || !has_subvenid || !has_subdevid ||
            !present(device_type)) {
            return false;
        }
        size_t pos = 0;
        return next_part_matches(key, pos, **venid, true) &&
               next_part_matches(key, pos, "-", false) &&
               next_part_matches(key, pos, **devid, true) &&
               next_part_matches(key, pos, "-", false) &&
               next_part_matches(key, pos, sub_ven_id_new, true) &&
               next_part_matches(key, pos, "-", false) &&
               next_part_matches(key, pos, sub_dev_id_new, true) &&
               next_part_matches(key, pos, "-", false) &&
               next_part_matches(key, pos, **device_type, false) && pos == key.size();
    }

    /// Handles one attribute. Returns false when the rest of the element's
    /// attributes are to be left unread.
    bool take(const attribute& attr) {
        const text& value = doc.values[attr.value];
        switch (attr.role) {
            case attribute_role::name:
                name = &value;
                return true;
            case attribute_role::venid:
                venid = &value;
                return true;
            case attribute_role::devid:
                devid = &value;
                return true;
            case attribute_role::device_type:
                device_type = &value;
                return true;
            case attribute_role::subvenid:
                has_subvenid = true;
                return true;
            case attribute_role::subdevid:
                has_subdevid = true;
                if (!scratch_matches()) {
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
        }
        return true;
    }

    void run() {
        uint32_t begin = 0;
        for (const uint32_t end : doc.element_ends) {
            for (uint32_t i = begin; i < end; ++i) {
                if (!take(doc.attributes[i])) {
                    break;
                }
            }
            begin = end;
        }
    }

    void record_match() {
        if (fw_count < 0 || static_cast<size_t>(fw_count) >= capacity) {
            // No room: the entry is dropped, and what follows it must not
            // land in the last kept one.
            last_kept = k_none;
            if (!overflow_logged) {
                overflow_logged = true;
                log_overflow();
            }
            return;
        }
        const size_t index = static_cast<size_t>(fw_count);
        XMLFW_INFO entry{};
        entry.pxmlVenId = *venid;
        entry.pxmlDevId = *devid;
        entry.pxmlSubVenId = sub_ven_id_new;
        entry.pxmlPSID = *device_type;
        entry.pxmlSubDevId = sub_dev_id_new;
        entry.pxmlName = name != nullptr ? *name : std::nullopt;
        entries[index] = std::move(entry);
        last_kept = index;
        ++fw_count;
    }

    /// Names the adapter by its key and, where its record has one, its PCI
    /// address: two adapters of one model are two different lines.
    void log_overflow() const {
        const std::string key_text(key);
        const text* address = nullptr;
        if (nic_count >= 0 && static_cast<size_t>(nic_count) < g_ninfo.size()) {
            address = &g_ninfo[static_cast<size_t>(nic_count)].pbus_info;
        }
        if (present(address)) {
            log_mellanox_event(pmstflint_fout, tag_warning,
                               fmt_text("More than %zu catalogue entries match %s for interface "
                                        "%s; the first %zu are kept\n",
                                        capacity, key_text.c_str(), (*address)->c_str(), capacity));
        } else {
            log_mellanox_event(
                pmstflint_fout, tag_warning,
                fmt_text("More than %zu catalogue entries match %s; the first %zu are kept\n",
                         capacity, key_text.c_str(), capacity));
        }
    }

    void store_after_match(text XMLFW_INFO::*field, const text& value) {
        if (last_kept != k_none) {
            entries[last_kept].*field = value;
        }
    }
};

}  // namespace

int read_NIC_FW_xml_file(const char* pciIdString, std::vector<XMLFW_INFO>& pXmlFwInfo) {
    const catalogue_index::document* doc = catalogue_index::cached(g_XMLFwFile);
    if (doc == nullptr) {
        log_mellanox_event(pmstflint_fout, tag_error, fmt_text("Unable to open %s\n", g_XMLFwFile));
        std::exit(1);
    }

    // The count lives in the adapter record; without a record at nic_count
    // the matches are still collected and counted here.
    int32_t detached_count = 0;
    const bool has_record = nic_count >= 0 && static_cast<size_t>(nic_count) < g_ninfo.size();
    int32_t& fw_count =
        has_record ? g_ninfo[static_cast<size_t>(nic_count)].fw_count : detached_count;

    catalogue_pass pass(*doc, pciIdString != nullptr ? pciIdString : "", pXmlFwInfo, fw_count,
                        std::min(pXmlFwInfo.size(), static_cast<size_t>(k_max_fw_entries)));
    pass.run();
    return fw_count != 0 ? 1 : 0;
}
