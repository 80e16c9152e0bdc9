// Fuzz target for the line scans of the two probes: the input is the output
// of a tool, read through a stream in pieces as from a pipe. Checks the
// shape of what each scan cuts out of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/common_utilities.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

text scan(int32_t (*scanner)(FILE*, text*), const uint8_t* data, size_t size, int32_t& result) {
    std::string buffer(reinterpret_cast<const char*>(data), size);
    text found;
    FILE* stream = fmemopen(buffer.data(), buffer.size(), "r");
    check(stream != nullptr);
    result = scanner(stream, &found);
    std::fclose(stream);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t result = -1;
    const text version = scan(scan_firmware_version, data, size, result);
    check(result == 0 || result == 1);
    check(result == 1 || (version.has_value() && !version->empty()));
    if (version.has_value()) {
        check(version->size() <= 49);
        check(result == 0 || version->empty());
        for (char c : *version) {
            check(c == '.' || c == '/' || (c >= '0' && c <= '9'));
        }
    }

    const text card_type = scan(scan_card_type, data, size, result);
    check(result == 0 || result == 1);
    check(result == 1 || card_type.has_value());
    if (card_type.has_value()) {
        check(card_type->size() <= 4);
        for (char c : *card_type) {
            check(c != ' ' && c != ':' && c != '\0');
        }
    }
    return 0;
}
