// vorex -- the checks -u makes on a report device before the flashing
// sequence may write it.
#include "modes/report_checks.h"

#include <algorithm>

#include "common/common_utilities.h"

namespace report_checks {
namespace {

/// A card type text as a hex number: hex digits only (leading zeros too);
/// nullopt for anything else or a value beyond 16 bits.
std::optional<unsigned> card_type_number(const std::string& card_type) {
    constexpr unsigned k_max_card_type = 0xffff;
    if (card_type.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : card_type) {
        const int digit = hex_digit_value(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
        // Tested after each digit, so value is at most 0xffff before the next multiplication and
        // cannot overflow, however long the text is. "10000" is refused at its fifth digit.
        if (value > k_max_card_type) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::string loggable(const std::string& value) {
    std::string shown;
    for (char c : value) {
        // Tested before a character is added, so a value of exactly k_logged_chars is shown whole
        // and only a longer one gets the dots.
        if (shown.size() == k_logged_chars) {
            shown += "...";
            break;
        }
        shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return shown;
}

std::optional<std::string> identity_mismatch(const nic_info& nic) {
    std::string why;
    const std::optional<pci_ids> found = read_pci_ids(nic.pbus_info.value_or(""), why);
    if (!found) {
        // Ids that cannot be read count as a mismatch too, so nullopt is returned only after a
        // full comparison.
        return "cannot be checked (" + why + ")";
    }
    struct compared {
        const char* name;
        unsigned expected;
        unsigned found;
    };
    const compared ids[] = {
        {"vendor", static_cast<unsigned>(nic.ven_id), found->vendor},
        {"device", static_cast<unsigned>(nic.dev_id), found->device},
        {"subsystem vendor", static_cast<unsigned>(nic.sub_ven_id), found->subsystem_vendor},
        {"subsystem device", static_cast<unsigned>(nic.sub_dev_id), found->subsystem_device},
    };
    // Collects each differing id instead of stopping at the first, so one message names them all.
    std::string differences;
    for (const compared& id : ids) {
        if (id.expected != id.found) {
            differences +=
                fmt_text("%s%s id %04x expected, %04x found", differences.empty() ? "" : ", ",
                         id.name, id.expected, id.found);
        }
    }
    if (differences.empty()) {
        return std::nullopt;
    }
    return "is another function than the report describes (" + differences + ")";
}

std::optional<std::string> card_type_mismatch(const nic_info& nic, const std::string& card_type) {
    const unsigned subdevid = static_cast<unsigned>(nic.sub_dev_id);
    // Compared as numbers, so "0001" and "1" both match a subdevid of 0x0001. A text that is not a
    // hex number gives nullopt, which equals no number and so is a mismatch.
    if (card_type_number(card_type) == subdevid) {
        return std::nullopt;
    }
    return fmt_text(
        "has a firmware_id that is not its card type, the subdevid (%04x expected, %s found)",
        subdevid, loggable(card_type).c_str());
}

std::optional<size_t> offered_entry(const std::vector<XMLFW_INFO>& matches, int count,
                                    const std::string& offered) {
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // size.
    const size_t usable = std::min(matches.size(), static_cast<size_t>(std::max(count, 0)));
    for (size_t k = 0; k < usable; ++k) {
        const text& rom = matches[k].pxmlRom;
        // An entry without a rom value has version 0.0.0, as in the inventory.
        uint32_t major = 0, minor = 0, release = 0;
        parseversions(rom ? rom->c_str() : nullptr, &major, &minor, &release);
        // Compares the normalised text, not the raw rom value, so offered must have the form
        // version_text gives. The first match wins.
        if (version_text(major, minor, release) == offered) {
            return k;
        }
    }
    return std::nullopt;
}

}  // namespace report_checks
