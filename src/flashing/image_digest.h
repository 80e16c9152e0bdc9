// vorex -- the size and SHA-256 of an image file that is already open, for
// the flash history.
#pragma once

#include <cstdint>
#include <string>

/// What sha256_of_descriptor found: the sum, or why there is none.
struct image_digest {
    uint64_t size = 0;    ///< the bytes read, from offset 0 to the end of the file
    std::string sha256;   ///< 64 lower-case hex digits; empty when failure is set
    std::string failure;  ///< why there is no sum ("cannot read it (...)"); empty on success
};

/// Reads the file behind fd from offset 0 to its end with pread(2), so the
/// descriptor's own position is left where it was, and returns its size and
/// SHA-256 (OpenSSL's libcrypto, loaded at the first call or by
/// prepare_sha256: a run whose mode cannot flash never loads it).
image_digest sha256_of_descriptor(int fd);

/// Loads libcrypto and readies its SHA-256, so that the first sum costs only
/// its reading and hashing: about 2 ms of loading, relocation and algorithm
/// lookup that a run can spend while it waits for a child. A library that
/// cannot be loaded is not said here: the first sum reports it.
void prepare_sha256();
