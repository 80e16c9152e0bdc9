// vorex -- SHA-256 of an open image file with libcrypto's EVP interface,
// the library loaded when the first sum is asked for.
#include "flashing/image_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "os/dynamic_library.h"

namespace {

#define VOREX_TEXT_OF(token) #token
#define VOREX_TEXT(token) VOREX_TEXT_OF(token)
/// libcrypto by the soname of the headers the program is built with.
#if defined(OPENSSL_SHLIB_VERSION)
constexpr char k_library[] = "libcrypto.so." VOREX_TEXT(OPENSSL_SHLIB_VERSION);
#else
constexpr char k_library[] = "libcrypto.so." SHLIB_VERSION_NUMBER;
#endif
#undef VOREX_TEXT
#undef VOREX_TEXT_OF

/// Bytes read per pread(2): large enough that the calls cost nothing beside
/// the hashing, small enough for any stack of callers.
constexpr size_t k_read_chunk = 64 * 1024;
/// Bytes of a SHA-256 sum.
constexpr size_t k_sha256_bytes = 32;

/// The EVP functions the sum uses, looked up at the first sum: linked the
/// usual way, libcrypto would cost every start of vorex about 2 ms of
/// loading and relocation (measured), though only a flashing sequence
/// takes sums. Each pointer has the type of the declaration in
/// <openssl/evp.h>.
struct evp_api {
    decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) finish = nullptr;
    /// Why the library or one of its functions could not be had; empty
    /// when every pointer is set.
    std::string failure;
};

evp_api load_evp() {
    evp_api api;
    // The library stays loaded for the rest of the process.
    void* library = dynamic_library::open(k_library, api.failure);
    if (library == nullptr) {
        return api;
    }
    const auto look_up = [&](const char* name, auto& target) {
        return dynamic_library::look_up(library, k_library, name, target, api.failure);
    };
    // A checksum needs none of the system's OpenSSL configuration (providers,
    // engines), nor the table of every cipher and digest name
    // (EVP_get_digestbyname): SHA-256 is fetched by its method. The table was
    // two thirds of the first sum.
    decltype(&OPENSSL_init_crypto) init_crypto = nullptr;
    std::string no_init;  // a library without it initialises itself
    if (dynamic_library::look_up(library, k_library, "OPENSSL_init_crypto", init_crypto, no_init)) {
        init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                        OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                    nullptr);
    }
    const bool complete =
        look_up("EVP_MD_CTX_new", api.ctx_new) && look_up("EVP_MD_CTX_free", api.ctx_free) &&
        look_up("EVP_sha256", api.sha256) && look_up("EVP_DigestInit_ex", api.init) &&
        look_up("EVP_DigestUpdate", api.update) && look_up("EVP_DigestFinal_ex", api.finish);
    if (!complete) {
        evp_api incomplete;
        incomplete.failure = std::move(api.failure);
        return incomplete;
    }
    return api;
}

/// Loaded once per process, whether the load worked or not.
const evp_api& loaded_evp() {
    static const evp_api api = load_evp();
    return api;
}

image_digest failed(std::string why) {
    image_digest result;
    result.failure = std::move(why);
    return result;
}

std::string hex_of(const unsigned char* bytes, size_t count) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(k_hex[bytes[i] >> 4]);
        text.push_back(k_hex[bytes[i] & 0xf]);
    }
    return text;
}

}  // namespace

void prepare_sha256() {
    const evp_api& evp = loaded_evp();
    if (!evp.failure.empty()) {
        return;
    }
    // The first initialisation fetches the algorithm from libcrypto's default
    // provider and keeps it; a sum of no bytes is thrown away.
    std::unique_ptr<EVP_MD_CTX, decltype(evp.ctx_free)> context(evp.ctx_new(), evp.ctx_free);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (context && evp.init(context.get(), evp.sha256(), nullptr) == 1) {
        evp.finish(context.get(), sum, &length);
    }
}

image_digest sha256_of_descriptor(int fd) {
    const evp_api& evp = loaded_evp();
    if (!evp.failure.empty()) {
        return failed(evp.failure);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(evp.ctx_free)> context(evp.ctx_new(), evp.ctx_free);
    if (!context || evp.init(context.get(), evp.sha256(), nullptr) != 1) {
        return failed("libcrypto cannot start a SHA-256 sum");
    }
    // Not zeroed: only what pread gives is read, and clearing 64 KiB for
    // every image was most of the instructions of a sum of a small one.
    const std::unique_ptr<unsigned char[]> buffer =
        std::make_unique_for_overwrite<unsigned char[]>(k_read_chunk);
    uint64_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer.get(), k_read_chunk, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(std::string("cannot read it (") + std::strerror(errno) + ")");
        }
        if (n == 0) {
            break;
        }
        if (evp.update(context.get(), buffer.get(), static_cast<size_t>(n)) != 1) {
            return failed("libcrypto cannot go on with the SHA-256 sum");
        }
        offset += static_cast<uint64_t>(n);
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (evp.finish(context.get(), sum, &length) != 1 || length != k_sha256_bytes) {
        return failed("libcrypto cannot end the SHA-256 sum");
    }
    image_digest result;
    result.size = offset;
    result.sha256 = hex_of(sum, length);
    return result;
}
