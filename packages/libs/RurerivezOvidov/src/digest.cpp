/*
 * Lays out digest sets, write events and records as one fixed byte sequence each and hashes it
 * with SHA-256. The put helpers append to a growing buffer, so the order of the calls is the
 * format, and moving one changes the resulting digests and ids. Entries are sorted through
 * pointers first, which leaves the caller's data untouched and makes the result independent of
 * input order as long as the sort keys are distinct. Integers go in big-endian, except the clock
 * parts of an event id and the float bits, which are little-endian.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "RurerivezOvidov/sha256.hpp"

namespace rurerivez_ovidov {

namespace {

// Keeps the low bytes of v, highest first: v = 0x0102 with bytes = 4 appends 00 00 01 02. Higher
// bits are dropped silently.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Guards the 4-byte length slots: a larger size throws here instead of being cut to its low 32
// bits, which would describe a different record.
std::uint32_t u32_length(std::size_t n, const char* what) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(std::string("canonical_record_bytes: ") + what +
                                " does not fit a 32-bit length");
    }
    return static_cast<std::uint32_t>(n);
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Digest set_digest(std::span<const DigestEntry> entries) {
    std::vector<const DigestEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) {
        sorted.push_back(&e);
    }
    // Uuids compare byte-wise, which is their comparison as big-endian numbers.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DigestEntry* a, const DigestEntry* b) { return a->key < b->key; });
    std::vector<std::uint8_t> buf;
    buf.reserve(1 + 32 * sorted.size());
    // This leading byte keeps a set apart from a record digest, whose input starts with 0. An
    // empty set hashes this byte alone.
    buf.push_back(0x01);
    for (const DigestEntry* e : sorted) {
        put_bytes(buf, e->digest);
    }
    return sha256::digest(buf);
}

Uuid write_event_id(const Uuid& estate_uuid, const Uuid& row_id, const HLC& hlc,
                     std::string_view verb_name, const RowState& after,
                     std::uint64_t lattice_anchor, std::uint64_t lattice_qid) {
    std::vector<std::uint8_t> buf;
    buf.reserve(16 + 16 + 16 + verb_name.size() + 1 + 40);
    put_bytes(buf, estate_uuid.bytes());
    put_bytes(buf, row_id.bytes());
    put_le(buf, hlc.physical_time, 8);
    put_le(buf, hlc.logical_count, 4);
    put_le(buf, hlc.node_id, 4);
    put_bytes(buf, text_bytes(verb_name));
    // The name has no length in front, so this zero marks where it ends and the state words begin.
    buf.push_back(0x00);
    for (std::uint64_t word : after) {
        put_be(buf, word, 8);
    }
    put_be(buf, lattice_anchor, 8);
    put_be(buf, lattice_qid, 8);
    const Digest d = sha256::digest(buf);
    Uuid::Bytes id{};
    // The id is the first 16 of the 32 digest bytes, copied unchanged.
    std::copy_n(d.begin(), id.size(), id.begin());
    return Uuid(id);
}

std::vector<std::uint8_t> canonical_record_bytes(std::uint8_t tag, const Uuid& id,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::span<const CanonicalEntry> entries) {
    std::vector<const CanonicalEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) {
        sorted.push_back(&e);
    }
    // Name byte-wise (a prefix first), then ordinal; equal pairs keep their input order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CanonicalEntry* a, const CanonicalEntry* b) {
                         const int c = a->name.compare(b->name);
                         if (c != 0) {
                             return c < 0;
                         }
                         return a->ordinal < b->ordinal;
                     });

    std::vector<std::uint8_t> buf;
    buf.reserve(1 + 16 + 8 + bytes.size() + 4);
    buf.push_back(tag);
    put_bytes(buf, id.bytes());
    // The length comes before the payload, so payload bytes cannot be mistaken for the entry count
    // that follows.
    put_be(buf, bytes.size(), 8);
    put_bytes(buf, bytes);
    put_be(buf, u32_length(entries.size(), "entry count"), 4);
    for (const CanonicalEntry* e : sorted) {
        put_be(buf, u32_length(e->name.size(), "entry name"), 4);
        put_bytes(buf, text_bytes(e->name));
        put_be(buf, e->ordinal, 4);
        put_be(buf, u32_length(e->values.size(), "value list"), 4);
        for (float v : e->values) {
            // The bit pattern is written, not the numeric value, so 0.0 and -0.0 give different
            // records.
            put_le(buf, std::bit_cast<std::uint32_t>(v), 4);
        }
    }
    return buf;
}

Digest canonical_record_digest(const Uuid& id, std::span<const std::uint8_t> bytes,
                               std::span<const CanonicalEntry> entries) {
    return sha256::digest(canonical_record_bytes(0, id, bytes, entries));
}

}  // namespace rurerivez_ovidov
