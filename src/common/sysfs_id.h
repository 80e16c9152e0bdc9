// vorex -- the one reader of the sysfs files that hold a PCI identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sysfs_id {

/// Largest value of a PCI identifier (16 bits).
inline constexpr unsigned k_max_id = 0xffff;

/// The identifier a sysfs file's text holds: a hexadecimal number with or
/// without "0x" (or "0X"), then optional blanks (space, tab, carriage return)
/// and an optional line end, and nothing else; at most k_max_id. nullopt for
/// any other text, also an empty one.
std::optional<unsigned> parse(std::string_view text);

/// What reading one identifier file gave.
struct reading {
    int open_error = 0;             ///< errno of a failed open; 0 when the file opened
    std::optional<unsigned> value;  ///< the identifier; nullopt when it could not be taken
    std::string why;                ///< the fault when there is no value ("holds no identifier")
};

/// Opens, reads and parses the file at path (a small sysfs attribute; a
/// longer text is no identifier).
reading read_file(const std::string& path);

}  // namespace sysfs_id
