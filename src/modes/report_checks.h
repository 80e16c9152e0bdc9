// vorex -- the checks -u makes on a report device before the flashing
// sequence may write it: the function at its address, its card type, and the
// catalogue entry of the version its report offers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rarud_OPA.h"

namespace report_checks {

/// Characters of a report value that a log line shows.
inline constexpr size_t k_logged_chars = 40;

/// A report value for a log line: printable characters only, cut after
/// k_logged_chars characters ("..." then).
std::string loggable(const std::string& value);

/// What makes the function at the device's address (pbus_info, a checked
/// address) another one than the report describes: a report of another
/// server, or one written before an adapter was moved or swapped. nullopt
/// when its four sysfs ids are the report's.
std::optional<std::string> identity_mismatch(const nic_info& nic);

/// The card type (firmware_id) picks the catalogue entry, and it is the
/// subsystem device id, which identity_mismatch ties to the function: a
/// firmware_id that is not the device's subdevid as a hex number would
/// flash another card type's images. nullopt when they agree.
std::optional<std::string> card_type_mismatch(const nic_info& nic, const std::string& card_type);

/// The first of the count matched entries whose rom, read as the inventory
/// reads it, has the version text offered (the report's `version`, which -d
/// writes as the version it recommends); nullopt when none has.
std::optional<size_t> offered_entry(const std::vector<XMLFW_INFO>& matches, int count,
                                    const std::string& offered);

}  // namespace report_checks
