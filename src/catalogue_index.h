// vorex -- the firmware catalogue as read once per run: the stream of the
// attributes that matter, element by element, up to the first XML error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

struct attribute {
    attribute_role role;
    uint32_t value;  ///< index into document::values
};

/// The catalogue as the streaming reader visits it: for each element (in
/// document order, that is in the order of the start tags) the attributes
/// with a role, in the order the reader moves through them, with the values
/// it gives. Elements without such an attribute are left out.
struct document {
    std::vector<text> values;
    std::vector<attribute> attributes;
    /// Element i holds attributes [element_ends[i - 1], element_ends[i]).
    std::vector<uint32_t> element_ends;
};

/// Reads the catalogue at path up to its end or its first XML error: every
/// element whose start tag was parsed before the error is kept. Absent when
/// the file cannot be opened.
std::optional<document> parse(const char* path);

/// The catalogue at path, parsed at the first call and kept for the later
/// ones while the file stays the same one (device, inode, size, change and
/// modification times). Null when it is missing, a directory, or cannot be
/// opened.
const document* cached(const char* path);

/// Drops the kept catalogue, so that the next lookup reads the file again.
void forget();

/// How many times a catalogue file has been parsed in this process.
unsigned long parse_count();

}  // namespace catalogue_index
