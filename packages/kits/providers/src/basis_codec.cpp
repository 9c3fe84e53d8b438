/*
 * Turns values into the little-endian bytes of a provider blob and back. The writer appends fields
 * to one growing buffer, while the reader walks a byte span with an offset and returns a
 * BasisCodecError instead of throwing when the bytes do not fit. Strings, float vectors, row lists
 * and maps carry a u32 count in front. Fields have no tags or names, so a decoder must ask for
 * them in exactly the order the encoder wrote them. Both sides start with the same prefix: four
 * magic bytes, a format version byte, then the id and version strings.
 */
#include "CorpusProviders/basis_codec.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace corpus_providers {
namespace {

static_assert(std::endian::native == std::endian::little,
              "blobs are little-endian and copied as machine words");

// Shows bytes as decimal numbers, so that an unprintable magic is still readable in an error:
// "LSB1" becomes [76, 83, 66, 49].
std::string bracketed(std::span<const std::uint8_t> four) {
  std::string out = "[";
  for (std::size_t i = 0; i < four.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(four[i]);
  }
  return out + "]";
}

}  // namespace

std::string BasisCodecError::display() const {
  switch (kind) {
    case Kind::TruncatedBlob: return "basis codec: truncated blob: " + detail;
    case Kind::MagicMismatch: return "basis codec: magic mismatch: " + detail;
    case Kind::UnsupportedVersion: return "basis codec: unsupported version: " + detail;
    case Kind::InvalidUtf8: return "basis codec: invalid UTF-8: " + detail;
  }
  return detail;
}

void BasisWriter::u32(std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  bytes_.insert(bytes_.end(), b, b + 4);
}

void BasisWriter::u64(std::uint64_t v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  bytes_.insert(bytes_.end(), b, b + 8);
}

// The length counts bytes, not characters, and no terminator follows. The text must be valid
// UTF-8, since read_string refuses anything else.
void BasisWriter::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
}

// The floats are copied as raw bits, so -0.0 and NaN payloads survive. Three floats take 4 + 3 * 4
// = 16 bytes.
void BasisWriter::f32s(std::span<const float> values) {
  u32(static_cast<std::uint32_t>(values.size()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  bytes_.insert(bytes_.end(), p, p + values.size() * sizeof(float));
}

// Each row repeats its own count, so rows may differ in length and a reader has to check shapes
// itself.
void BasisWriter::f32_rows(const std::vector<std::vector<float>>& rows) {
  u32(static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) f32s(row);
}

// Takes 4 + 1 + (4 + id) + (4 + version) bytes. rows_body and term_counts_size add up the same
// terms by hand, so a field added here must be added there too.
void BasisWriter::prefix(std::string_view magic4, std::string_view id, std::string_view version) {
  magic(magic4);
  u8(kBasisFormatVersion);
  string(id);
  string(version);
}

// std::map iterates in key order, so equal maps give equal bytes. Values occupy four bytes each,
// which is what read_index_map takes back.
void BasisWriter::sorted_index_map(const std::map<std::string, std::uint64_t>& m) {
  u32(static_cast<std::uint32_t>(m.size()));
  for (const auto& [k, v] : m) {
    string(k);
    u32_saturated(v);
  }
}

BasisCodecError BasisReader::truncated(std::string detail) const {
  return BasisCodecError{BasisCodecError::Kind::TruncatedBlob, std::move(detail)};
}

// The argument must hold at least four characters, because four are compared whatever its size.
// The offset moves past the magic even on a mismatch.
CodecResult<void> BasisReader::expect_magic(std::string_view four) {
  if (remaining() < 4) return std::unexpected(truncated("reading magic"));
  auto got = bytes_.subspan(offset_, 4);
  offset_ += 4;
  if (std::memcmp(got.data(), four.data(), 4) != 0) {
    const auto* want = reinterpret_cast<const std::uint8_t*>(four.data());
    return std::unexpected(BasisCodecError{
        BasisCodecError::Kind::MagicMismatch,
        fmt::format("expected {}, got {}", bracketed({want, 4}), bracketed(got))});
  }
  return {};
}

CodecResult<std::uint8_t> BasisReader::read_u8() {
  if (remaining() < 1) return std::unexpected(truncated(fmt::format("reading byte at offset {}", offset_)));
  return bytes_[offset_++];
}

CodecResult<void> BasisReader::expect_version() {
  auto v = read_u8();
  if (!v) return std::unexpected(v.error());
  // Only an exact match passes: an older format is refused just like a newer one.
  if (*v != kBasisFormatVersion) {
    return std::unexpected(BasisCodecError{BasisCodecError::Kind::UnsupportedVersion,
                                           fmt::format("version {} (expected {})", *v, kBasisFormatVersion)});
  }
  return {};
}

CodecResult<std::uint32_t> BasisReader::read_u32() {
  if (remaining() < 4) return std::unexpected(truncated(fmt::format("reading u32 at offset {}", offset_)));
  std::uint32_t v;
  // The strings in the prefix have any length, so a number may start at an unaligned offset;
  // memcpy reads it without a misaligned access.
  std::memcpy(&v, bytes_.data() + offset_, 4);
  offset_ += 4;
  return v;
}

CodecResult<std::uint64_t> BasisReader::read_u64() {
  if (remaining() < 8) return std::unexpected(truncated(fmt::format("reading u64 at offset {}", offset_)));
  std::uint64_t v;
  std::memcpy(&v, bytes_.data() + offset_, 8);
  offset_ += 8;
  return v;
}

CodecResult<std::string> BasisReader::read_string() {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  // Checked before the string is built, so a corrupt length cannot cause a large allocation.
  if (remaining() < *n) return std::unexpected(truncated(fmt::format("reading string of length {}", *n)));
  std::string s(reinterpret_cast<const char*>(bytes_.data() + offset_), *n);
  offset_ += *n;
  if (auto problem = platform::utf8::first_problem(s)) {
    return std::unexpected(BasisCodecError{BasisCodecError::Kind::InvalidUtf8, std::move(*problem)});
  }
  return s;
}

CodecResult<std::vector<float>> BasisReader::read_f32_vec() {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  // Whole floats left in the blob. With a count of 5 and 10 bytes left this is 2, so the offset
  // moves on 8 bytes and the error names the place of the third float.
  const std::size_t whole = remaining() / 4;
  if (*n > whole) {
    // The count promises more than the blob holds: fail where the first missing float begins,
    // without reserving room for the promised count.
    offset_ += whole * 4;
    return std::unexpected(truncated(fmt::format("reading u32 at offset {}", offset_)));
  }
  std::vector<float> out(*n);
  // An empty vector has no storage to copy into: memcpy must not see its null pointer.
  if (*n != 0) std::memcpy(out.data(), bytes_.data() + offset_, std::size_t{*n} * 4);
  offset_ += std::size_t{*n} * 4;
  return out;
}

CodecResult<std::vector<std::vector<float>>> BasisReader::read_f32_rows() {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  std::vector<std::vector<float>> rows;
  rows.reserve(std::min<std::size_t>(*n, remaining() / 4));  // each row needs its u32 count
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto row = read_f32_vec();
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

CodecResult<std::map<std::string, std::uint64_t>> BasisReader::read_index_map() {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  std::map<std::string, std::uint64_t> out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto k = read_string();
    if (!k) return std::unexpected(k.error());
    auto v = read_u32();
    if (!v) return std::unexpected(v.error());
    // A repeated key keeps its last value, so the map can end up smaller than the stored count. No
    // room is reserved for that count; a false one ends at the first truncated entry.
    out.insert_or_assign(std::move(*k), *v);
  }
  return out;
}

// The magic is tested before the format version, so a blob of another kind is reported as such and
// not as an unsupported version. On success the reader stands at the first field after the prefix.
CodecResult<BlobPrefix> read_prefix(BasisReader& r, std::string_view magic4) {
  if (auto m = r.expect_magic(magic4); !m) return std::unexpected(m.error());
  if (auto v = r.expect_version(); !v) return std::unexpected(v.error());
  BlobPrefix p;
  auto id = r.read_string();
  if (!id) return std::unexpected(id.error());
  auto version = r.read_string();
  if (!version) return std::unexpected(version.error());
  p.id = std::move(*id);
  p.version = std::move(*version);
  return p;
}

}  // namespace corpus_providers
