/*
 * Builds packed vector codes with their keys, tombstone bitmap and per-model slot ranges, and
 * moves them to and from a binary sidecar file. A replaced slot is marked dead in the bitmap
 * rather than removed, and the partitions are derived from keys and bitmap, so they have to be
 * brought up to date after either changes. For saving, sidecar_unencodable must find no objection
 * before encode_sidecar runs, and write_sidecar then puts the encoded string in place by rename.
 * For loading, read_sidecar bounds the file by its own header and hands the bytes to
 * decode_sidecar.
 */
#include "engine/resident.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <expected>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace vector_kit::engine {

// Counts the dead bits word by word and subtracts them from the slot count. Slots beyond a short
// bitmap add nothing to the dead, which agrees with is_live.
std::size_t ResidentArrays::live_count() const noexcept {
  std::size_t dead = 0;
  // With 70 slots, full is 1: word 0 counts whole and word 1 is masked to its low 6 bits, slots 64
  // to 69. With 64 slots the mask for word 1 is 0, so stray bits past the end cannot lower the
  // result.
  const std::size_t full = slot_count / 64;
  for (std::size_t w = 0; w < tombstones.size() && w <= full; ++w) {
    std::uint64_t word = tombstones[w];
    if (w == full) word &= (std::uint64_t{1} << (slot_count % 64)) - 1;  // only slots below the count
    dead += static_cast<std::size_t>(std::popcount(word));
  }
  return slot_count - dead;
}

// The two vectors run in parallel: entry k of both comes from the same slot, though k differs from
// the slot number once a dead slot has been passed over.
std::pair<std::vector<VectorPayload>, std::vector<VectorKey>> ResidentArrays::live_entries() const {
  std::pair<std::vector<VectorPayload>, std::vector<VectorKey>> out;
  for (std::size_t i = 0; i < slot_count; ++i) {
    if (!is_live(i)) continue;
    VectorPayload p;
    p.kind = VectorKind::Binary;
    const auto s = slot(i);
    p.bytes.assign(s.begin(), s.end());
    p.dims = 256;
    out.first.push_back(std::move(p));
    out.second.push_back(keys.key(i));
  }
  return out;
}

// Takes the keys, bitmap and count separately and changes none of them. A range spans the first to
// the last live slot of a model, so it may also cover dead slots and slots of other models.
std::vector<Partition> ResidentArrays::compute_partitions(const KeyColumn& keys,
                                                          std::span<const std::uint64_t> tombstones,
                                                          std::size_t slot_count) {
  // Bounds per interned model pair first (a handful), then merged per model id.
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // kNone in the first place marks a model pair without a live slot; such pairs get no partition.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_ref(keys.model_count(), {kNone, 0});
  const std::size_t n = std::min(slot_count, keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = i / 64;
    if (w < tombstones.size() && ((tombstones[w] >> (i % 64)) & 1u)) continue;
    auto& b = by_ref[keys.model_ref(i)];
    // Slots are visited in ascending order, so the first one seen is the minimum and the latest
    // one the maximum.
    if (b.first == kNone) b.first = i;
    b.second = i;
  }
  // The sorted order is relied on elsewhere: append_batch finds a model's partition with a binary
  // search on model_id.
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> by_model;  // bytes order
  for (std::uint32_t r = 0; r < by_ref.size(); ++r) {
    if (by_ref[r].first == kNone) continue;
    auto [it, fresh] = by_model.emplace(keys.model_id_of(r), by_ref[r]);
    // Two versions of one model id share a partition. If one is live in slots 0 to 4 and the other
    // in 3 to 9, the merged bounds are 0 and 9, and the partition becomes start 0, end 10.
    if (!fresh) {
      it->second.first = std::min(it->second.first, by_ref[r].first);
      it->second.second = std::max(it->second.second, by_ref[r].second);
    }
  }
  std::vector<Partition> out;
  out.reserve(by_model.size());
  for (const auto& [model, b] : by_model) out.push_back(Partition{std::string(model), b.first, b.second + 1});
  return out;
}

// Each row must bring exactly stride bytes, because slot(i) finds its code at i * stride and one
// odd length would shift every later slot. Rows with equal keys are all kept live;
// keep_last_per_key is the way to drop the earlier ones.
ResidentArrays ResidentArrays::from_rows(std::span<const ResidentRow> rows, VectorKind kind, std::size_t stride) {
  ResidentArrays a;
  a.kind = kind;
  a.stride = stride;
  std::size_t bytes = 0;
  std::size_t arena = 0;
  for (const auto& r : rows) {
    bytes += r.bytes.size();
    arena += r.item_id.size();
  }
  a.slots.reserve(bytes);
  a.keys.reserve(rows.size(), arena);
  for (const auto& r : rows) {
    a.slots.append(r.bytes);
    a.keys.push_back(r.item_id, r.vector_index, r.model_id, r.model_version);
  }
  a.slot_count = rows.size();
  // Rounds up to whole words: 64 rows need one word, 65 need two.
  a.tombstones.assign((a.slot_count + 63) / 64, 0);
  a.recompute_partitions();
  return a;
}

// Works on a copy, so the arrays passed in stay as they were. Only slots that existed before are
// tombstoned: rows that repeat a key among themselves all end up live.
ResidentArrays ResidentArrays::with_rows(const ResidentArrays& arrays, std::span<const ResidentRow> rows) {
  ResidentArrays a = arrays;
  std::unordered_map<VectorKey, bool> keys;
  for (const auto& r : rows) keys.emplace(r.key(), true);
  // This has to run before the new rows are appended, or they would match their own keys and be
  // tombstoned at once.
  for (std::size_t i = 0; i < a.slot_count; ++i)
    if (keys.contains(a.keys.key(i))) a.set_tombstone(i);
  for (const auto& r : rows) {
    a.slots.append(r.bytes);
    a.keys.push_back(r.item_id, r.vector_index, r.model_id, r.model_version);
  }
  a.slot_count += rows.size();
  // The bitmap is lengthened with zero words, which makes the appended slots live, and is never
  // shortened here.
  if (a.tombstones.size() < (a.slot_count + 63) / 64) a.tombstones.resize((a.slot_count + 63) / 64, 0);
  a.recompute_partitions();
  return a;
}

// An estimate: each partition counts as a flat 48 bytes, without any heap memory its model_id may
// hold.
std::size_t ResidentArrays::memory_bytes() const noexcept {
  return slots.memory_bytes() + keys.memory_bytes() + tombstones.capacity() * 8 + partitions.size() * 48;
}

// The first pass records the last index of each key, the second keeps only the rows at those
// indexes. Keys A, B, A give A=2 and B=1, so the result is B, then the second A.
std::vector<ResidentRow> keep_last_per_key(std::vector<ResidentRow> rows) {
  std::unordered_map<VectorKey, std::size_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].key()] = i;
  std::vector<ResidentRow> out;
  out.reserve(last.size());
  // The key is computed before its row is moved from, and no row is looked at again afterwards.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (last[rows[i].key()] == i) out.push_back(std::move(rows[i]));
  return out;
}

// ---- encoding ------------------------------------------------------------------------------

namespace {

// The bad-magic message in decode_sidecar spells these bytes out as decimal numbers, so the two
// must change together.
constexpr std::uint8_t kMagic[4] = {'V', 'E', 'C', '1'};
constexpr std::uint16_t kVersion = 2;
constexpr std::uint8_t kTrailerMagic[4] = {'V', 'G', 'N', '1'};
constexpr std::uint8_t kSkippedMagic[4] = {'V', 'S', 'K', '1'};

// Integers are written byte by byte, lowest first, so the file does not depend on the byte order
// of the machine.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}
// The length prefix is cut to 32 bits by the cast; sidecar_unencodable has to rule out longer
// texts beforehand.
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
bool fits_u32(std::uint64_t v) { return v <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

std::string encode_sidecar(const ResidentArrays& a, const std::optional<Generation>& generation,
                           std::uint64_t skipped) {
  // The exact size, taken at once: a buffer grown by doubling would ask for half as much again
  // in one piece, which is what a full address space refuses first.
  std::size_t size = 27 + a.tombstones.size() * 8 + std::min(a.slots.size(), a.slot_count * a.stride) + 4;
  // The 16 fixed bytes of a key are three text lengths and the vector index, 4 bytes each.
  for (std::size_t i = 0; i < a.slot_count; ++i) {
    const KeyRef k = a.keys[i];
    size += 16 + k.item_id.size() + k.model_id.size() + k.model_version.size();
  }
  // The 12 fixed bytes are the length of the model id, the start and the end.
  for (const auto& p : a.partitions) size += 12 + p.model_id.size();
  // 8 bytes hold the trailer's magic and length; the last 16 leave room for the skipped trailer:
  // magic, length and a 64-bit count.
  if (generation) size += 8 + generation->size() + 16;
  std::string out;
  out.reserve(size);
  out.append(reinterpret_cast<const char*>(kMagic), 4);
  put_u16(out, kVersion);
  out.push_back(static_cast<char>(a.kind));
  put_u32(out, static_cast<std::uint32_t>(a.stride));
  put_u32(out, static_cast<std::uint32_t>(a.slot_count));
  put_u32(out, static_cast<std::uint32_t>(a.live_count()));
  put_u32(out, static_cast<std::uint32_t>(a.tombstones.size()));
  for (auto w : a.tombstones) put_u64(out, w);
  // The smaller of the two sizes keeps the copy within the bytes held and within slot_count codes.
  out.append(reinterpret_cast<const char*>(a.slots.data()), std::min(a.slots.size(), a.slot_count * a.stride));
  for (std::size_t i = 0; i < a.slot_count; ++i) {
    const KeyRef k = a.keys[i];
    put_text(out, k.item_id);
    put_u32(out, k.vector_index);
    put_text(out, k.model_id);
    put_text(out, k.model_version);
  }
  put_u32(out, static_cast<std::uint32_t>(a.partitions.size()));
  for (const auto& p : a.partitions) {
    put_text(out, p.model_id);
    put_u32(out, static_cast<std::uint32_t>(p.start));
    put_u32(out, static_cast<std::uint32_t>(p.end));
  }
  if (generation) {
    out.append(reinterpret_cast<const char*>(kTrailerMagic), 4);
    put_u32(out, static_cast<std::uint32_t>(generation->size()));
    out.append(reinterpret_cast<const char*>(generation->data()), generation->size());
    // The count describes the same table state as the generation, so it is written only behind
    // one. Zero is left out because the decoder starts from zero.
    if (skipped != 0) {
      out.append(reinterpret_cast<const char*>(kSkippedMagic), 4);
      put_u32(out, 8);
      put_u64(out, skipped);
    }
  }
  return out;
}

// What the format cannot hold: counts, text lengths or bounds beyond 32 bits.
std::optional<std::string> sidecar_unencodable(const ResidentArrays& a) {
  // Partitions need no check of their own when they come from compute_partitions: their ends never
  // exceed slot_count and their texts are model ids of the keys.
  if (!fits_u32(a.slot_count) || !fits_u32(a.stride) || !fits_u32(a.tombstones.size()))
    return "arrays too large for the sidecar format";
  for (std::size_t i = 0; i < a.slot_count; ++i) {
    const KeyRef k = a.keys[i];
    if (!fits_u32(k.item_id.size()) || !fits_u32(k.model_id.size()) || !fits_u32(k.model_version.size()))
      return "a key text too long for the sidecar format";
  }
  return std::nullopt;
}

// ---- decoding ------------------------------------------------------------------------------

namespace {

// A cursor over the input. pos must never pass the end, since remaining() is unsigned and would
// wrap to a huge number; each read therefore needs its length tested first.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;

  std::size_t remaining() const { return b.size() - pos; }
  // The "have" in the message is the size of the whole input, to be compared with pos plus need,
  // not the bytes left.
  VectorError truncated(std::string_view label, std::size_t at, std::uint64_t need) const {
    return VectorError::decoding_failure(
        fmt::format("ResidentArrayStore: truncated at {} (pos={}, need={}, have={})", label, at, need, b.size()));
  }
  Result<std::uint32_t> u32(std::string_view label = "u32") {
    if (remaining() < 4) return std::unexpected(truncated(label, pos, 4));
    std::uint32_t v = 0;
    // The cast comes before the shift: a byte promoted to int and shifted by 24 could reach the
    // sign bit.
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[pos + k]) << (8 * k);
    pos += 4;
    return v;
  }
  // The caller must have made sure that 8 bytes remain.
  std::uint64_t u64_unchecked() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(b[pos + k]) << (8 * k);
    pos += 8;
    return v;
  }
  // Returns a view into the input, valid only as long as those bytes are.
  Result<std::string_view> text() {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    if (remaining() < *len) return std::unexpected(truncated("string body", pos, *len));
    std::string_view s(reinterpret_cast<const char*>(b.data() + pos), *len);
    pos += *len;
    if (auto bad = platform::utf8::first_problem(s)) return std::unexpected(VectorError::decoding_failure("ResidentArrayStore: invalid UTF-8: " + *bad));
    return s;
  }
};

}  // namespace

// Reads the blocks in the order encode_sidecar writes them and tests each block's length before
// making room for it, so a false count in the header ends in an error instead of a huge
// allocation. A file that stops right after the keys decodes with no partitions.
Result<DecodedSidecar> decode_sidecar(std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string t) { return std::unexpected(VectorError::decoding_failure(std::move(t))); };
  if (bytes.size() < 4) return fail("ResidentArrayStore: sidecar too short for magic");
  if (!std::equal(bytes.begin(), bytes.begin() + 4, kMagic))
    return fail(fmt::format("ResidentArrayStore: bad magic [{}, {}, {}, {}]; expected [86, 69, 67, 49]", bytes[0],
                            bytes[1], bytes[2], bytes[3]));
  Reader r{bytes, 4};
  if (r.remaining() < 2) return std::unexpected(r.truncated("u16", 4, 2));
  const std::uint16_t version = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  r.pos = 6;
  if (version != kVersion)
    return fail(fmt::format("ResidentArrayStore: unsupported version {}; expected {}", version, kVersion));
  if (r.remaining() < 1) return std::unexpected(r.truncated("kind", 6, 1));
  const std::uint8_t kind = bytes[6];
  r.pos = 7;
  // Tested before the byte is cast to VectorKind for kind_name below.
  if (kind > 2) return fail(fmt::format("ResidentArrayStore: unknown kind byte {}", kind));
  // In file order: stride, slot count, live count, tombstone words. The live count is not carried
  // over, as live_count() derives it from the bitmap.
  std::uint32_t header[4];
  for (auto& h : header) {
    auto v = r.u32();
    if (!v) return std::unexpected(v.error());
    h = *v;
  }
  const std::uint32_t stride = header[0];
  const std::uint32_t n = header[1];
  const std::uint32_t words = header[3];
  // The store keeps only 32-byte Binary codes: a file of another shape would be taken as
  // truth by every later load and wedge it, so it is refused like an undecodable one.
  if (kind != static_cast<std::uint8_t>(VectorKind::Binary) || stride != 32)
    return fail(fmt::format("ResidentArrayStore: unsupported layout: kind {} stride {}; expected Binary with stride 32",
                            kind_name(static_cast<VectorKind>(kind)), stride));

  DecodedSidecar out;
  ResidentArrays& a = out.arrays;
  a.kind = VectorKind::Binary;
  a.stride = stride;
  // Widened before multiplying: 2^29 words times 8 is 2^32, which would wrap to 0 in 32 bits and
  // pass the length test. The slot bytes below are widened for the same reason.
  const std::uint64_t tomb_bytes = std::uint64_t{words} * 8;
  if (r.remaining() < tomb_bytes) return std::unexpected(r.truncated("tombstone block", r.pos, tomb_bytes));
  a.tombstones.resize(words);
  for (auto& w : a.tombstones) w = r.u64_unchecked();
  const std::uint64_t slot_bytes = std::uint64_t{n} * stride;
  if (r.remaining() < slot_bytes) return std::unexpected(r.truncated("vectors block", r.pos, slot_bytes));
  // The codes may start at any offset in the file; copying them into the SlotBlock gives them the
  // 8-byte alignment that signatures() needs.
  a.slots.append(bytes.subspan(r.pos, slot_bytes));
  r.pos += slot_bytes;
  a.slot_count = n;

  // Reserve no more than the remaining bytes can hold: a key takes at least 16 bytes.
  a.keys.reserve(std::min<std::size_t>(n, r.remaining() / 16), r.remaining());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto item = r.text();
    if (!item) return std::unexpected(item.error());
    auto vi = r.u32("vector_index");
    if (!vi) return std::unexpected(vi.error());
    auto model = r.text();
    if (!model) return std::unexpected(model.error());
    auto version_text = r.text();
    if (!version_text) return std::unexpected(version_text.error());
    a.keys.push_back(*item, *vi, *model, *version_text);
  }
  if (r.remaining() >= 4) {
    // Cannot fail, as 4 bytes were just found to remain.
    const std::uint32_t p = *r.u32();
    // 12 bytes is the smallest partition: an empty text's length and two bounds.
    a.partitions.reserve(std::min<std::size_t>(p, r.remaining() / 12));
    for (std::uint32_t i = 0; i < p; ++i) {
      auto model = r.text();
      if (!model) return std::unexpected(model.error());
      if (r.remaining() < 8) return std::unexpected(r.truncated("partition range", r.pos, 8));
      const std::uint32_t start = *r.u32();
      const std::uint32_t end = *r.u32();
      a.partitions.push_back(Partition{std::string(*model), start, end});
    }
    // The trailer is optional: anything that is not a whole one is ignored like other trailing bytes.
    if (r.remaining() >= 8 + 16 && std::equal(bytes.begin() + r.pos, bytes.begin() + r.pos + 4, kTrailerMagic)) {
      r.pos += 4;
      if (*r.u32() == 16) {
        Generation g{};
        std::copy_n(bytes.begin() + r.pos, 16, g.begin());
        out.generation = g;
        r.pos += 16;
        // Looked for only directly behind a whole generation trailer, where the encoder puts it.
        // Otherwise skipped stays 0.
        if (r.remaining() >= 8 + 8 && std::equal(bytes.begin() + r.pos, bytes.begin() + r.pos + 4, kSkippedMagic)) {
          r.pos += 4;
          if (*r.u32() == 8) out.skipped = r.u64_unchecked();
        }
      }
    }
  }
  return out;
}

// Stays in the sidecar's directory, so the later rename does not cross file systems. A leading dot
// does not start an extension: ".cache" becomes ".cache.vec.tmp".
std::filesystem::path sidecar_tmp_path(const std::filesystem::path& sidecar) {
  const std::string name = sidecar.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return sidecar.parent_path() / (stem + ".vec.tmp");
}

// A failure at any step before the rename leaves the previous sidecar untouched.
Status write_sidecar(const std::string& encoded, const std::filesystem::path& sidecar) {
  const auto tmp = sidecar_tmp_path(sidecar);
  // The file mirrors an encrypted database: private to its owner, and never written through
  // a link or into a file someone else created under the predictable name.
  auto written = platform::write_fresh_file(tmp, encoded, 0600);
  if (!written) {
    if (written.error().stage == platform::FreshFileError::Stage::Create)
      return std::unexpected(VectorError::store_unavailable(fmt::format(
          "ResidentArrayStore.write_sidecar: could not create tmp file {}: {}", tmp.string(), written.error().text)));
    return std::unexpected(
        VectorError::store_unavailable("ResidentArrayStore.write_sidecar: write failed: " + written.error().text));
  }
  // The rename swaps the name in one step, so a reader opens either the old file or the complete
  // new one.
  if (std::rename(tmp.c_str(), sidecar.c_str()) != 0)
    return std::unexpected(VectorError::store_unavailable("ResidentArrayStore.write_sidecar: rename failed: " +
                                                          platform::os_error_text(errno)));
  return {};
}

namespace {

// The header fields a bounded read needs before the body: slot count and tombstone words.
constexpr std::size_t kHeaderBytes = 23;
// What one slot's key (and its share of the partitions) may take on average beyond its code.
// Keys are item and model ids; a file larger than this allows is not one the store wrote for
// this table, and rebuilding it from the table costs one opening.
constexpr std::uint64_t kKeyBytesPerSlot = 1024;
// Partition count, trailers and slack.
constexpr std::uint64_t kTailBytes = 64 * 1024;

std::uint32_t header_u32(const std::string& h, std::size_t at) {
  std::uint32_t v = 0;
  // Goes through unsigned char because plain char may be signed: 0xff would widen to 0xffffffff
  // and spoil the higher bytes.
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + k])) << (8 * k);
  return v;
}

// Reads until `want` bytes are held or the file ends.
std::expected<void, int> read_up_to(int fd, std::string& out, std::size_t want) {
  // Appends to what out already holds, so a second call on the same descriptor carries on where
  // the first stopped. Reaching the end of the file early is no error; the caller sees it from
  // out.size().
  char buf[65536];
  while (out.size() < want) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<DecodedSidecar> read_sidecar(const std::filesystem::path& sidecar, std::optional<std::uint64_t> max_slots) {
  const auto refused = [&](const std::string& why) {
    return std::unexpected(VectorError::store_unavailable(
        fmt::format("ResidentArrayStore.read_sidecar: could not read {}: {}", sidecar.string(), why)));
  };
  // A link planted under the name (to /dev/zero, a huge file, another estate's sidecar) is
  // refused, not read, and a FIFO is refused without waiting for a writer.
  auto opened = platform::open_regular_file(sidecar, O_RDONLY);
  if (!opened) return refused(opened.error().text);
  const int fd = opened->get();
  // Asks the open descriptor rather than the path, so the size belongs to the file being read even
  // if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(platform::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string bytes;
  if (auto r = read_up_to(fd, bytes, kHeaderBytes); !r) return refused(platform::os_error_text(r.error()));
  // A file shorter than the header keeps this limit and goes on to the decoder, which reports
  // where it is cut off.
  std::uint64_t limit = kHeaderBytes;
  if (bytes.size() == kHeaderBytes) {
    // Sizes as the store writes them: 32-byte codes (the decoder refuses any other stride).
    const std::uint64_t slots = header_u32(bytes, 11);
    const std::uint64_t words = header_u32(bytes, 19);
    if (max_slots && slots > *max_slots)
      return refused(fmt::format("it claims {} slots, more than the table's rows justify ({})", slots, *max_slots));
    // The bitmap needs one word per 64 slots, rounded up: 65 slots justify 2 words, and a third is
    // refused.
    if (words > (slots + 63) / 64)
      return refused(fmt::format("it claims {} tombstone words for {} slots", words, slots));
    // For 100 slots and 2 words this is 23 + 16 + 100 * 1056 + 65536 = 171175 bytes. Both counts
    // came from 32-bit fields, so the 64-bit sum cannot overflow.
    limit = kHeaderBytes + 8 * words + slots * (32 + kKeyBytesPerSlot) + kTailBytes;
  }
  if (size > limit) return refused(fmt::format("it is {} bytes, more than its header justifies ({})", size, limit));
  // The file may grow after fstat: one byte past the limit is enough to tell.
  if (auto r = read_up_to(fd, bytes, static_cast<std::size_t>(limit) + 1); !r)
    return refused(platform::os_error_text(r.error()));
  if (bytes.size() > limit) return refused(fmt::format("it grew past {} bytes while being read", limit));
  // From here on errors are decoding failures, while the refusals above are reported as
  // store_unavailable.
  return decode_sidecar(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vector_kit::engine
