#pragma once
// Base64 text of bytes: the one encoder of the code base (packed graph positions, blob
// elements of stored arrays, public keys).
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Standard Base64: the RFC 4648 alphabet ("+" and "/"), "=" padding to a multiple of four.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace platform
