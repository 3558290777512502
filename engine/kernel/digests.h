// The md5, sha1 and sha256 digests of a byte string, for layout checksums
// (not for security): computed natively, so that no Python code runs where
// they are needed.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace cx::kernel {

enum class Digest { Md5, Sha1, Sha256 };

// The digest's bytes (16, 20 or 32), in the order hexdigest() writes them.
std::vector<uint8_t> digest(Digest kind, std::string_view bytes);

// The first `digits` (1 to 8) hex digits of the digest, as a number.
uint32_t digest_prefix(Digest kind, std::string_view bytes, int digits);

}  // namespace cx::kernel
