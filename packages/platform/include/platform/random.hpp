#pragma once
// The operating system's random source.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace platform {

// Fills `out` from the kernel's random source (getrandom); fails only when the kernel does.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

}  // namespace platform
