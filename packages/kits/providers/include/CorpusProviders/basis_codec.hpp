#pragma once
// The byte format of the providers' persisted counts and bases. Little-endian, no padding,
// every map written with its keys in ascending byte order, so equal state gives equal bytes.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corpus_providers {

using Blob = std::vector<std::uint8_t>;

struct BasisCodecError {
  enum class Kind { TruncatedBlob, MagicMismatch, UnsupportedVersion, InvalidUtf8 };
  Kind kind = Kind::TruncatedBlob;
  std::string detail;

  // "basis codec: truncated blob: reading u64 at offset 36" and its siblings.
  std::string display() const;
};

template <class T>
using CodecResult = std::expected<T, BasisCodecError>;

inline constexpr std::uint8_t kBasisFormatVersion = 1;

// A growable blob. Writing cannot fail.
class BasisWriter {
 public:
  BasisWriter() = default;
  explicit BasisWriter(std::size_t reserve) { bytes_.reserve(reserve); }

  void magic(std::string_view four) { bytes_.insert(bytes_.end(), four.begin(), four.end()); }
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // A number of an index map or a count field: the blob holds 32 bits, so a larger number is
  // written as the largest one it can hold instead of wrapping to a small one.
  void u32_saturated(std::uint64_t v) { u32(v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v)); }
  void string(std::string_view s);
  void f32s(std::span<const float> values);  // u32 count, then the values
  void f32_rows(const std::vector<std::vector<float>>& rows);
  // The common prefix: magic, format version, model id, model version.
  void prefix(std::string_view magic4, std::string_view id, std::string_view version);

  // Index map from a map already in key order (std::map over std::string orders by bytes).
  void sorted_index_map(const std::map<std::string, std::uint64_t>& m);

  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Empties the blob and keeps its room, for a writer that hands its bytes on in pieces.
  void clear() { bytes_.clear(); }
  Blob take() { return std::move(bytes_); }

 private:
  Blob bytes_;
};

// A cursor over a borrowed blob. Every read checks the remaining bytes before it consumes
// anything; messages name the offset at which the failed read began.
class BasisReader {
 public:
  explicit BasisReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  CodecResult<void> expect_magic(std::string_view four);
  CodecResult<void> expect_version();  // the format version byte, which must be 1
  CodecResult<std::uint8_t> read_u8();
  CodecResult<std::uint32_t> read_u32();
  CodecResult<std::uint64_t> read_u64();
  CodecResult<std::string> read_string();
  CodecResult<std::vector<float>> read_f32_vec();
  CodecResult<std::vector<std::vector<float>>> read_f32_rows();
  // A later entry under the same key replaces the earlier one.
  CodecResult<std::map<std::string, std::uint64_t>> read_index_map();

  // For maps whose values the caller stores its own way: the entry count, then per entry a
  // key (read_string) and the value read by the caller.
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  BasisCodecError truncated(std::string detail) const;
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// The common prefix of every blob after the magic: version byte, model id, model version.
struct BlobPrefix {
  std::string id;
  std::string version;
};
CodecResult<BlobPrefix> read_prefix(BasisReader& r, std::string_view magic4);

}  // namespace corpus_providers
