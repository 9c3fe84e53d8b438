/*
 * Turns raw bytes, fixed arrays, vectors and UUIDs into lower-case hex text, and text into a byte
 * vector. The container overloads all end in the pointer-and-length one.
 */
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Uuid/uuid.hpp>

namespace rurerivez_ovidov::test {

inline std::string hex(const std::uint8_t* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first: byte 0x0a gives "0a", so n bytes make 2n characters.
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
    return hex(a.data(), N);
}

inline std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

inline std::string hex(const uuid::Uuid& u) { return hex(u.bytes()); }

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace rurerivez_ovidov::test
