#pragma once
// SHA-256 and the system's canonical digests. Each digest hashes a byte layout fixed
// field by field, so equal content gives equal digests in every process and machine.
// Numbers are big-endian except the clock stamp's fields and 32-bit float values.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RurerivezOvidov/types.hpp"

namespace rurerivez_ovidov {

namespace sha256 {
// FIPS 180-4 SHA-256 of any byte string, including the empty one.
[[nodiscard]] Digest digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] Digest digest(std::string_view bytes);
}  // namespace sha256

struct DigestEntry {
    Uuid key;
    Digest digest{};
};

struct CanonicalEntry {
    std::string name;
    std::uint32_t ordinal = 0;
    std::vector<float> values;
};

// SHA-256 of 0x01 and the digests ordered by key (stable: equal keys keep input order).
[[nodiscard]] Digest set_digest(std::span<const DigestEntry> entries);

// The first 16 bytes of the SHA-256 of the write's fixed byte layout.
[[nodiscard]] Uuid write_event_id(const Uuid& estate_uuid, const Uuid& row_id, const HLC& hlc,
                                   std::string_view verb_name, const RowState& after,
                                   std::uint64_t lattice_anchor, std::uint64_t lattice_qid);

// tag, id, u64 length, bytes, u32 entry count, entries sorted by (name, ordinal), stable.
// A name, a value list or an entry list too long for its 32-bit length field is refused
// with std::length_error rather than written with a truncated length.
[[nodiscard]] std::vector<std::uint8_t> canonical_record_bytes(
    std::uint8_t tag, const Uuid& id, std::span<const std::uint8_t> bytes,
    std::span<const CanonicalEntry> entries);

// SHA-256 of canonical_record_bytes with tag 0.
[[nodiscard]] Digest canonical_record_digest(const Uuid& id, std::span<const std::uint8_t> bytes,
                                             std::span<const CanonicalEntry> entries);

}  // namespace rurerivez_ovidov
