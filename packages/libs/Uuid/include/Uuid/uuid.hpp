#pragma once
// The one UUID type of the program: 16 bytes held inline, parsed from the four usual
// text forms and written as hyphenated text in either letter case.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace uuid {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& b) noexcept : bytes_(b) {}

  // None unless `bytes` is exactly 16 bytes long.
  static std::optional<Uuid> from_slice(std::span<const std::uint8_t> bytes) noexcept;

  // A random version-4 UUID from the OS random source. A failing random source is not
  // something the program can recover from: it throws std::runtime_error.
  static Uuid new_v4();

  // Accepts, in either letter case: 32 hex digits; the hyphenated 8-4-4-4-12 form; that form
  // between braces; and the URN form "urn:uuid:" followed by the hyphenated form.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  const Bytes& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept;
  // The version nibble (4 for random UUIDs).
  int version() const noexcept { return bytes_[6] >> 4; }

  // Hyphenated lower-case text, 36 characters.
  std::string to_string() const;
  // Hyphenated upper-case text, 36 characters (the form stored in SQLite).
  std::string to_upper_string() const;

  // Byte-wise, unsigned, first byte most significant.
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  Bytes bytes_{};
};

}  // namespace uuid

template <>
struct std::hash<uuid::Uuid> {
  std::size_t operator()(const uuid::Uuid& u) const noexcept {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the 16 bytes
    for (auto b : u.bytes()) {
      h ^= b;
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
  }
};
