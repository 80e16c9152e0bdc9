// Fuzz target for the version readers: the split of a version text into
// three numbers, the two hexadecimal readers, the version text and the sort
// key. The input is handed over as a NUL-terminated text, as the callers
// (probe output, catalogue and report attributes) hand it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rarud_OPA.h"

namespace {

constexpr size_t k_version_text_max = 35;     // "%d.%d.%d" of three 32-bit numbers
constexpr int64_t k_key_limit = 10000000000;  // a key has at most ten digits

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A component that parseversions read from at most three characters.
bool is_short_component(uint32_t value) {
    int32_t signed_value = static_cast<int32_t>(value);
    return signed_value >= -99 && signed_value <= 999;
}

void check_text_and_key(uint32_t major, uint32_t minor, uint32_t release) {
    const std::string text = version_text(major, minor, release);
    check(!text.empty() && text.size() <= k_version_text_max);
    const int64_t key = version_sort_key(major, minor, release);
    check(key > -k_key_limit && key < k_key_limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();  // cut at the first NUL byte, as a C text is

    uint32_t major = 0, minor = 0, release = 0;
    check(parseversions(text, &major, &minor, &release) == 0);
    check_text_and_key(major, minor, release);

    if (std::strchr(text, '.') != nullptr) {
        // Each part holds at most three characters, and printing the three
        // numbers again gives a text that parses to the same numbers.
        check(is_short_component(major) && is_short_component(minor) &&
              is_short_component(release));
        const std::string again = version_text(major, minor, release);
        uint32_t major2 = 1, minor2 = 1, release2 = 1;
        parseversions(again.c_str(), &major2, &minor2, &release2);
        check(major2 == major && minor2 == minor && release2 == release);
    } else if (std::strstr(text, "0x") != nullptr) {
        check(major == 0 && minor == 0 && release == hexadecimalToDecimal(text));
    } else {
        check(major == 0 && minor == 0 && release == 0);
    }

    // A text without a hexadecimal digit has the value 0.
    const uint32_t hex_value = hexadecimalToDecimal(text);
    if (std::strpbrk(text, "0123456789abcdefABCDEF") == nullptr) {
        check(hex_value == 0);
    }

    // At most four digits of at most four bits each.
    const int32_t id = axtoi(text);
    check(id >= 0 && id <= 0xffff);

    // Raw components too, so the sign cases of the key and the text are reached.
    if (size >= 12) {
        uint32_t raw[3];
        std::memcpy(raw, data, sizeof raw);
        check_text_and_key(raw[0], raw[1], raw[2]);
        check(is_same_fw(raw[0], raw[1], raw[2], raw[0], raw[1], raw[2]));
        check(!is_newer_fw(raw[0], raw[1], raw[2], raw[0], raw[1], raw[2]));
    }
    return 0;
}
