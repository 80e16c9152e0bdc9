// vorex -- the firmware catalogue reader: matches one adapter's key against
// nic_fw/NICFWData.xml and collects every matching entry.
//
// The catalogue is a flat stream of attributes; element names and nesting
// play no part. name, venid, devid, subvenid and DEVICE_TYPE are kept in a
// scratch record that lives for one lookup and carries its values from
// element to element; meeting subdevid compares the scratch key with the
// adapter's key (when they differ, the rest of that element is left
// unread). After a match, the rom and fwFile attributes that follow fill
// the matched entry, in its own element and in the elements after it that
// carry no key attribute (an entry split over nested elements), up to the
// next element that carries one: an element of another entry never lends
// its images. A second rom, or a second value of one fwFile, leaves the
// entry's images in doubt: it is logged and the entry left out. The
// catalogue is read once per run (catalogue_index), cut at its subdevid
// attributes, and each lookup only visits those.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inventory/catalogue.h"
#include "rarud_OPA.h"

namespace {

using catalogue_index::attribute_role;
using catalogue_index::comparison;
using catalogue_index::stamped;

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

/// One lookup. The comparisons are visited in document order; what the
/// scratch record holds at each is the file's value outside every tail,
/// unless the tail of an earlier match (read for this adapter only) set it
/// later. Only a match copies values.
class catalogue_pass {
  public:
    catalogue_pass(const catalogue_index::document& document, std::string_view adapter_key,
                   std::vector<XMLFW_INFO>& result, int32_t& count, size_t room)
        : doc_(document), key_(adapter_key), entries_(result), fw_count_(count), capacity_(room) {}

    void run() {
        // The key in lower case, and what the adapter's subsystem ids make
        // of its middle.
        std::string key;
        catalogue_index::append_lower(key, key_);
        std::string middle;
        catalogue_index::append_lower(middle, sub_ven_id_new, 4);
        middle += '-';
        catalogue_index::append_lower(middle, sub_dev_id_new, 4);

        for (size_t c = 0; c < doc_.comparisons.size(); ++c) {
            if (!overridden_ && !packed_key_matches(doc_.keys[c], key, middle)) {
                continue;
            }
            const comparison& point = doc_.comparisons[c];
            std::array<uint32_t, catalogue_index::k_parts> parts{};
            for (size_t p = 0; p < parts.size(); ++p) {
                parts[p] = current(point.parts[p], p);
            }
            const bool subvenid_seen = point.subvenid_seen || tail_subvenid_;
            if (!subvenid_seen || !matches(parts)) {
                continue;
            }
            read_tail(point, c, record_match(parts));
        }
    }

  private:
    /// An override of a scratch part by the tail of the match at `after`.
    struct tail_value {
        uint32_t value = catalogue_index::k_no_value;
        size_t after = 0;
    };

    const catalogue_index::document& doc_;
    std::string_view key_;
    std::vector<XMLFW_INFO>& entries_;
    int32_t& fw_count_;  ///< the adapter record's count of matched entries
    size_t capacity_;
    std::array<tail_value, catalogue_index::k_parts> tail_parts_{};
    bool tail_subvenid_ = false;
    /// A tail of a match has set a scratch part: the packed keys no longer
    /// stand for what the scratch record holds.
    bool overridden_ = false;
    /// Whether the overflow has been logged.
    bool dropped_ = false;

    /// The file's value of a part outside every tail, or the value a tail
    /// of an earlier match gave it after that.
    uint32_t current(const stamped& file_value, size_t part) const {
        const tail_value& from_tail = tail_parts_[part];
        if (from_tail.value != catalogue_index::k_no_value && file_value.gap <= from_tail.after) {
            return from_tail.value;
        }
        return file_value.value;
    }

    /// The comparison of a packed key: valid while no tail of a match has
    /// set a scratch part.
    bool packed_key_matches(const catalogue_index::key_form& form, const std::string& key,
                            const std::string& middle) const {
        if (!form.complete || (!form.subvenid_seen && !tail_subvenid_) ||
            key.size() != size_t{form.prefix_size} + middle.size() + form.suffix_size) {
            return false;
        }
        // The DEVICE_TYPE part tells entries apart most often: it goes first,
        // from its last character.
        const char* text = doc_.key_text.data() + form.offset;
        const char* suffix = text + form.prefix_size;
        const size_t suffix_at = key.size() - form.suffix_size;
        return key.back() == suffix[form.suffix_size - 1] &&
               key.compare(suffix_at, form.suffix_size, suffix, form.suffix_size) == 0 &&
               key.compare(0, form.prefix_size, text, form.prefix_size) == 0 &&
               key.compare(form.prefix_size, middle.size(), middle) == 0;
    }

    /// True when the scratch key "%4s-%4s-%4s-%4s-%s" equals the adapter
    /// key. A part never met in the document matches nothing.
    bool matches(const std::array<uint32_t, catalogue_index::k_parts>& parts) const {
        const uint32_t venid = parts[catalogue_index::part_venid];
        const uint32_t devid = parts[catalogue_index::part_devid];
        const uint32_t device_type = parts[catalogue_index::part_device_type];
        if (!doc_.has_value(venid) || !doc_.has_value(devid) || !doc_.has_value(device_type)) {
            return false;
        }
        size_t pos = 0;
        return next_part_matches(key_, pos, doc_.view(venid), true) &&
               next_part_matches(key_, pos, "-", false) &&
               next_part_matches(key_, pos, doc_.view(devid), true) &&
               next_part_matches(key_, pos, "-", false) &&
               next_part_matches(key_, pos, sub_ven_id_new, true) &&
               next_part_matches(key_, pos, "-", false) &&
               next_part_matches(key_, pos, sub_dev_id_new, true) &&
               next_part_matches(key_, pos, "-", false) &&
               next_part_matches(key_, pos, doc_.view(device_type), false) && pos == key_.size();
    }

    /// Keeps a match in the caller's buffer; its index there, or nothing
    /// when the buffer is full.
    std::optional<size_t> record_match(
        const std::array<uint32_t, catalogue_index::k_parts>& parts) {
        if (fw_count_ < 0 || static_cast<size_t>(fw_count_) >= capacity_) {
            if (!dropped_) {
                dropped_ = true;
                log_overflow();
            }
            return std::nullopt;
        }
        const auto index = static_cast<size_t>(fw_count_);
        XMLFW_INFO entry{};
        entry.pxmlVenId = doc_.copy(parts[catalogue_index::part_venid]);
        entry.pxmlDevId = doc_.copy(parts[catalogue_index::part_devid]);
        entry.pxmlSubVenId = sub_ven_id_new;
        entry.pxmlPSID = doc_.copy(parts[catalogue_index::part_device_type]);
        entry.pxmlSubDevId = sub_dev_id_new;
        entry.pxmlName = doc_.copy(parts[catalogue_index::part_name]);
        entries_[index] = std::move(entry);
        ++fw_count_;
        return index;
    }

    /// The tail of the match at comparison c, whose entry is at slot (none:
    /// the buffer was full). Its key attributes set the scratch record;
    /// its rom and fwFile attributes fill the entry, each at most once.
    void read_tail(const catalogue_index::comparison& point, size_t c, std::optional<size_t> slot) {
        static constexpr text XMLFW_INFO::*fields[catalogue_index::k_file_fields] = {
            &XMLFW_INFO::pxmlRom, &XMLFW_INFO::pxmlFwImage, &XMLFW_INFO::pxmlFwImage2,
            &XMLFW_INFO::pxmlFwImage3};
        XMLFW_INFO* entry = slot ? &entries_[*slot] : nullptr;
        std::array<bool, catalogue_index::k_file_fields> met{};
        for (uint32_t t = point.tail_begin; t < point.tail_end; ++t) {
            const catalogue_index::tail_attribute& attr = doc_.tails[t];
            const std::optional<catalogue_index::file_field> field =
                catalogue_index::file_field_of(attr.role);
            if (!field) {
                set_scratch(attr, c);
            } else if (entry != nullptr && met[*field]) {
                // The entry is the one matched last: no later match has
                // come yet, so its slot is the last one taken.
                log_second_value(*entry, *field);
                *entry = XMLFW_INFO{};
                --fw_count_;
                entry = nullptr;
            } else if (entry != nullptr) {
                met[*field] = true;
                entry->*fields[*field] = doc_.copy(attr.value);
            }
        }
    }

    /// A key attribute in the tail of the match at comparison c.
    void set_scratch(const catalogue_index::tail_attribute& attr, size_t c) {
        switch (attr.role) {
            case attribute_role::name:
                tail_parts_[catalogue_index::part_name] = {attr.value, c};
                break;
            case attribute_role::venid:
                tail_parts_[catalogue_index::part_venid] = {attr.value, c};
                overridden_ = true;
                break;
            case attribute_role::devid:
                tail_parts_[catalogue_index::part_devid] = {attr.value, c};
                overridden_ = true;
                break;
            case attribute_role::device_type:
                tail_parts_[catalogue_index::part_device_type] = {attr.value, c};
                overridden_ = true;
                break;
            case attribute_role::subvenid:
                tail_subvenid_ = true;
                break;
            default:
                break;
        }
    }

    /// The address of the adapter whose record is at nic_count, if it has one.
    static const text* adapter_address() {
        if (nic_count >= 0 && static_cast<size_t>(nic_count) < g_ninfo.size()) {
            const text& address = g_ninfo[static_cast<size_t>(nic_count)].pbus_info;
            return address ? &address : nullptr;
        }
        return nullptr;
    }

    /// Names the entry, the adapter and the attribute met twice.
    void log_second_value(const XMLFW_INFO& entry, catalogue_index::file_field field) const {
        static constexpr const char* names[catalogue_index::k_file_fields] = {
            g_XMLrom, g_XMLFwImage1, g_XMLFwImage2, g_XMLFwImage3};
        const std::string entry_name =
            entry.pxmlName ? "\"" + *entry.pxmlName + "\"" : std::string("without a name");
        const std::string key_text(key_);
        const text* address = adapter_address();
        const std::string adapter =
            address != nullptr ? key_text + " for interface " + **address : key_text;
        log_event(pevent_fout, tag_warning,
                  fmt_text("Catalogue entry %s matching %s has a second %s value; the entry is "
                           "not used\n",
                           entry_name.c_str(), adapter.c_str(), names[field]));
    }

    /// Names the adapter by its key and, where its record has one, its PCI
    /// address: two adapters of one model are two different lines.
    void log_overflow() const {
        const std::string key_text(key_);
        if (const text* address = adapter_address()) {
            log_event(
                pevent_fout, tag_warning,
                fmt_text("More than %zu catalogue entries match %s for interface "
                         "%s; the first %zu are kept\n",
                         capacity_, key_text.c_str(), (*address)->c_str(), capacity_));
        } else {
            log_event(
                pevent_fout, tag_warning,
                fmt_text("More than %zu catalogue entries match %s; the first %zu are kept\n",
                         capacity_, key_text.c_str(), capacity_));
        }
    }
};

}  // namespace

void catalogue_index::append_lower(std::string& out, std::string_view text, size_t width) {
    if (text.size() < width) {
        out.append(width - text.size(), ' ');
    }
    for (char c : text) {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

std::string adapter_key(int32_t ven_id, int32_t dev_id, int32_t sub_ven_id, int32_t sub_dev_id,
                        const std::string& card_type) {
    sub_ven_id_new = fmt_text("%04X", static_cast<unsigned>(sub_ven_id));
    sub_dev_id_new = fmt_text("%04X", static_cast<unsigned>(sub_dev_id));
    return fmt_text("%04X-%04X-%04X-%04X-%s", static_cast<unsigned>(ven_id),
                    static_cast<unsigned>(dev_id), static_cast<unsigned>(sub_ven_id),
                    static_cast<unsigned>(sub_dev_id), card_type.c_str());
}

int read_NIC_FW_xml_file(const char* pciIdString, std::vector<XMLFW_INFO>& pXmlFwInfo) {
    const catalogue_index::document* doc = catalogue_index::cached(g_XMLFwFile);
    if (doc == nullptr) {
        log_event(pevent_fout, tag_error, fmt_text("Unable to open %s\n", g_XMLFwFile));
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
