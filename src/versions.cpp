// vorex -- version texts: split into three numbers, sort key, version list.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rarud_OPA.h"

namespace {

// Turns firmware version texts into major, minor and release numbers, and numbers back into text
// and a sortable key. build_fw_version_list takes an adapter's entries from the shared g_ninfo,
// makes a text and a key for each, and has sort_fw order both lists together. The two comparison
// functions work on the three numbers directly, without the key.
constexpr size_t k_part_chars = 3;  // characters kept of each of major, minor, release

}  // namespace

// Dotted text is split at its dots; text without a dot but with "0x" goes whole into release, so
// "0x1F" gives 0, 0, 31. Null, empty or other text gives three zeros, and the result is 0 in each
// case.
int parseversions(const char* version, uint32_t* major, uint32_t* minor, uint32_t* release) {
    // The zeroed extra character keeps each buffer terminated for atoi, and a part that is absent
    // reads as 0: "1.2" gives 1, 2, 0.
    char maj[k_part_chars + 1] = {};
    char min[k_part_chars + 1] = {};
    char rel[10] = {};
    if (version == nullptr) {
        version = "";
    }

    uint32_t values[3] = {0, 0, 0};
    if (std::strchr(version, '.') != nullptr) {
        size_t dots = 0;
        size_t position = 0;      // in maj or min, set back at each dot
        size_t rel_position = 0;  // in rel, never set back
        for (const char* p = version; *p != '\0'; ++p) {
            if (*p == '.') {
                ++dots;
                position = 0;
            } else if (dots == 0 || dots == 1) {
                char* part = dots == 0 ? maj : min;
                if (position < k_part_chars) {
                    part[position] = *p;
                }
                // Counts dropped characters too, so "1.2345.6" keeps 234 as minor.
                ++position;
            } else if (rel_position < k_part_chars) {
                rel[rel_position++] = *p;
            }
        }
        values[0] = static_cast<uint32_t>(std::atoi(maj));
        values[1] = static_cast<uint32_t>(std::atoi(min));
        values[2] = static_cast<uint32_t>(std::atoi(rel));
    } else if (std::strstr(version, "0x") != nullptr) {
        values[2] = hexadecimalToDecimal(version);
    }
    *major = values[0];
    *minor = values[1];
    *release = values[2];
    return 0;
}

// Works from the last character to the first, raising the weight only for hex digits. The "x" of
// "0x1F" is skipped, leaving 15 + 1 * 16 + 0 = 31.
uint32_t hexadecimalToDecimal(const char* hexValue) {
    uint32_t value = 0;
    uint32_t weight = 1;
    if (hexValue == nullptr) {
        return 0;
    }
    // The test comes before the decrement, so index 0 is still visited and an empty text never
    // enters the loop.
    for (size_t i = std::strlen(hexValue); i-- > 0;) {
        char c = hexValue[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            continue;
        }
        value += digit * weight;  // modulo 2^32: past eight digits the weight is 0
        weight *= 16;
    }
    return value;
}

// Reads from the left and stops at the first character it does not accept or after four digits, so
// the result stays within 0xFFFF.
int32_t axtoi(const char* hexStg) {
    constexpr int k_max_digits = 4;
    int32_t value = 0;
    if (hexStg == nullptr) {
        return 0;
    }
    for (int n = 0; n < k_max_digits && hexStg[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(hexStg[n]);
        int32_t digit;
        if (c >= 0x2A && c <= 0x3F) {
            // The low four bits are the value: '7' (0x37) gives 7, and ':' (0x3A) gives 10.
            digit = c & 0x0F;
        } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            // 'A' is 0x41 and 'a' is 0x61, so both give 1 + 9 = 10.
            digit = (c & 0x0F) + 9;
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

std::string version_text(uint32_t major, uint32_t minor, uint32_t release) {
    return fmt_text("%d.%d.%d", static_cast<int32_t>(major), static_cast<int32_t>(minor),
                    static_cast<int32_t>(release));
}

// Joins the numbers' digits and fills up with zeros on the right: 1.2.3 becomes "123", then
// 1230000000. Ten digits can exceed 32 bits, hence the 64-bit result.
int64_t version_sort_key(uint32_t major, uint32_t minor, uint32_t release) {
    constexpr size_t k_key_digits = 10;
    std::string digits = fmt_text("%d%d%d", static_cast<int32_t>(major), static_cast<int32_t>(minor),
                                  static_cast<int32_t>(release));
    digits += "0000000000";
    digits.resize(k_key_digits);
    return std::strtoll(digits.c_str(), nullptr, 10);
}

namespace {

// Bounds the stored count for loops over the entry arrays; an index outside g_ninfo counts as no
// entries.
int clamped_fw_count(int uIdx) {
    if (uIdx < 0 || static_cast<size_t>(uIdx) >= g_ninfo.size()) {
        return 0;
    }
    int count = g_ninfo[static_cast<size_t>(uIdx)].fw_count;
    if (count < 0) {
        return 0;
    }
    return count < k_max_fw_entries ? count : k_max_fw_entries;
}

}  // namespace

void build_fw_version_list(uint32_t uIdx, std::vector<std::string>& list) {
    int count = clamped_fw_count(static_cast<int>(uIdx));
    list.assign(static_cast<size_t>(count), std::string());
    std::vector<int64_t> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Reached only with a count above 0, which means uIdx is within g_ninfo.
        const nic_info& nic = g_ninfo[uIdx];
        uint32_t major = static_cast<uint32_t>(nic.uFwROMmaj[i]);
        keys[i] = version_sort_key(major, nic.uFwROMmin[i], nic.uFwROMrel[i]);
        list[i] = version_text(major, nic.uFwROMmin[i], nic.uFwROMrel[i]);
    }
    sort_fw(static_cast<int>(uIdx), list, keys);
}

// Selection sort, smallest key first. g_ninfo keeps its own order, so a position in the sorted
// list is not an entry index.
void sort_fw(int uIdx, std::vector<std::string>& ver_buf, std::vector<int64_t>& fw_sorted) {
    size_t n = static_cast<size_t>(clamped_fw_count(uIdx));
    // Limits the sort to the shortest of the three, so no index passes either vector's end.
    n = std::min({n, ver_buf.size(), fw_sorted.size()});
    for (size_t i = 0; i < n; ++i) {
        size_t chosen = i;
        for (size_t j = i; j < n; ++j) {
            if (fw_sorted[j] < fw_sorted[chosen]) {
                chosen = j;
            }
        }
        if (chosen != i) {
            std::swap(ver_buf[i], ver_buf[chosen]);
            std::swap(fw_sorted[i], fw_sorted[chosen]);
        }
    }
}

// The first differing number decides: 1.10.0 is newer than 1.9.5. Equal versions are not newer.
bool is_newer_fw(uint32_t cand_maj, uint32_t cand_min, uint32_t cand_rel, uint32_t ref_maj,
                 uint32_t ref_min, uint32_t ref_rel) {
    if (cand_maj != ref_maj) {
        return cand_maj > ref_maj;
    }
    if (cand_min != ref_min) {
        return cand_min > ref_min;
    }
    return cand_rel > ref_rel;
}

bool is_same_fw(uint32_t cand_maj, uint32_t cand_min, uint32_t cand_rel, uint32_t ref_maj,
                uint32_t ref_min, uint32_t ref_rel) {
    return cand_maj == ref_maj && cand_min == ref_min && cand_rel == ref_rel;
}

// -1 marks a character that is no hex digit, since 0 is a valid value.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
