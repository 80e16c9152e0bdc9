// vorex -- the firmware catalogue as read once per run, up to its first XML
// error: its attributes that matter, cut at each subdevid, where lookups compare.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rarud_OPA.h"

namespace catalogue_index {

/// What an attribute of the catalogue is for; attributes of any other name
/// play no part and are not kept.
enum class attribute_role : uint8_t {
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

/// The role of an attribute of that (qualified) name, if it has one.
std::optional<attribute_role> role_of(const char* name);

/// A key attribute: name, venid, devid, subvenid, DEVICE_TYPE or subdevid.
/// An element that carries one ends what the entry matched last takes.
constexpr bool is_key(attribute_role role) {
    switch (role) {
        case attribute_role::rom:
        case attribute_role::fw_file1:
        case attribute_role::fw_file2:
        case attribute_role::fw_file3:
            return false;
        default:
            return true;
    }
}

/// Appends text in ASCII lower case, blanks in front up to width.
void append_lower(std::string& out, std::string_view text, size_t width = 0);

/// No value: the attribute was never met.
inline constexpr uint32_t k_no_value = UINT32_MAX;

/// The parts of the scratch record that come from the file.
enum scratch_part : uint8_t { part_name, part_venid, part_devid, part_device_type, k_parts };
/// The version and file names that go to the entry matched last.
enum file_field : uint8_t { field_rom, field_fw1, field_fw2, field_fw3, k_file_fields };

/// The field that an attribute of that role fills, if it fills one.
constexpr std::optional<file_field> file_field_of(attribute_role role) {
    switch (role) {
        case attribute_role::rom:
            return field_rom;
        case attribute_role::fw_file1:
            return field_fw1;
        case attribute_role::fw_file2:
            return field_fw2;
        case attribute_role::fw_file3:
            return field_fw3;
        default:
            return std::nullopt;
    }
}

/// A value that an attribute gave, and when: `gap` comparisons (subdevid
/// attributes) stood before it in the document.
struct stamped {
    uint32_t value = k_no_value;  ///< index into document::values
    uint32_t gap = 0;
};

/// An attribute of a comparison's tail: read only when the comparison
/// matched.
struct tail_attribute {
    attribute_role role;
    uint32_t value;
};

/// One subdevid attribute, where an adapter's key is compared. What the
/// scratch record holds there depends on the adapter only through the
/// tails of earlier matches (which are read for it and skipped for the
/// others), so it is kept here as the file gives it outside every tail.
///
/// Its tail, in document::tails, is what a match reads: the attributes of
/// its element after it, then the rom and fwFile attributes of the elements
/// after that one, up to the next element that carries a key attribute.
struct comparison {
    std::array<stamped, k_parts> parts;
    bool subvenid_seen = false;  ///< a subvenid outside every tail before it
    uint32_t tail_begin = 0;
    uint32_t tail_end = 0;
};

/// The key of a comparison as far as the file's values outside every tail
/// make it, in lower case: "%4s-%4s-" of venid and devid, then (after the
/// adapter's own subsystem ids) "-%s" of DEVICE_TYPE. Kept apart from the
/// comparisons, packed, so that a lookup runs through them quickly.
struct key_form {
    uint32_t offset = 0;  ///< of the prefix in document::key_text; the suffix follows
    uint32_t prefix_size = 0;
    uint32_t suffix_size = 0;
    bool complete = false;  ///< venid, devid and DEVICE_TYPE were all met, with values
    bool subvenid_seen = false;
};

/// The catalogue as the streaming reader visits it, with the attributes of
/// each element in the order the reader moves through them and the values
/// it gives, cut at every subdevid.
struct document {
    /// Where a value's text lies in value_text.
    struct value_ref {
        uint64_t offset = 0;
        uint32_t size = 0;
        bool present = false;  ///< false: the reader gave no value
    };
    std::string value_text;
    std::vector<value_ref> values;
    std::vector<comparison> comparisons;
    std::vector<key_form> keys;  ///< one for each comparison
    std::string key_text;
    std::vector<tail_attribute> tails;

    /// True when the value at index was met and the reader gave it.
    bool has_value(uint32_t index) const { return index != k_no_value && values[index].present; }
    std::string_view view(uint32_t index) const {
        const value_ref& ref = values[index];
        return std::string_view(value_text).substr(ref.offset, ref.size);
    }
    /// A copy of the value at index; absent when it was never met or the
    /// reader gave none.
    text copy(uint32_t index) const {
        if (!has_value(index)) {
            return std::nullopt;
        }
        return std::string(view(index));
    }
};

/// Reads the catalogue at path up to its end or its first XML error: every
/// element whose start tag was parsed before the error is kept. Absent when
/// the file cannot be opened. size_hint: the file's size, if known.
std::optional<document> parse(const char* path, size_t size_hint = 0);

/// The catalogue at path, parsed at the first call and kept for the later
/// ones while the file stays the same one (device, inode, size, change and
/// modification times). Null when it is missing, a directory, or cannot be
/// opened.
const document* cached(const char* path);

/// Starts reading the catalogue at path on a thread of its own, so that it
/// is read while the start-up commands run: cached() then takes what it read
/// when the file is still the same one, and reads it itself otherwise. Does
/// nothing when the file cannot be read (cached() reports that) or a
/// catalogue is kept already. The thread holds every signal blocked.
void prefetch(const char* path);

/// Waits for a prefetch to end and keeps what it read for cached().
void settle();

/// Drops the kept catalogue (and what a prefetch read), so that the next
/// lookup reads the file again.
void forget();

/// How many times a catalogue file has been parsed in this process.
unsigned long parse_count();

}  // namespace catalogue_index
