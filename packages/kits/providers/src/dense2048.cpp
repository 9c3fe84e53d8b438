/*
 * Builds token vectors of 2048 floats and stores them compactly. A token's hash seeds a small
 * index vector, and SparseVec sums such vectors, at once through add or queued through add_later
 * and folded in by flush. It changes from sorted position/value pairs to a plain array when that
 * takes less memory. encode_sum adds the rows of a text's tokens and normalises the result. The
 * rows are written as a blob with sorted keys and read back by decode_rows, which rebuilds the
 * compact form.
 */
#include "dense2048.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <DezaradudIrodo/simhash.hpp>

#include "CorpusKit/text.hpp"
#include "CorpusProviders/basis_codec.hpp"
#include "blob_writer.hpp"
#include "encoded.hpp"
#include <DezaradudIrodo/splitmix.hpp>

namespace corpus_providers::detail {

std::string lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale: no language tailoring; ICU applies Final_Sigma on its own.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_lower_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// The generator is seeded from the token's bytes alone, so a token gets the same vector in every
// run and none has to be stored. Colliding draws share a position, so the result may hold fewer
// than ten entries.
IndexVector random_index_vector_lowered(std::string_view lowered) {
  dezaradud_irodo::SplitMix64 rng(dezaradud_irodo::fnv1a64(lowered));
  IndexVector iv;
  for (int k = 0; k < 10; ++k) {
    // The mask keeps 11 bits, giving 0 to 2047: a draw of 2053 becomes position 5. Position is
    // drawn before sign; swapping the two would change the vectors and no longer match rows
    // already stored.
    const auto p = static_cast<std::uint16_t>(rng.next() & 0x7ff);
    const float s = (rng.next() & 1u) ? 1.0f : -1.0f;
    // A later pair on a taken position overwrites it.
    bool found = false;
    for (std::uint8_t i = 0; i < iv.n; ++i) {
      if (iv.pos[i] == p) {
        iv.sign[i] = s;
        found = true;
        break;
      }
    }
    if (!found) {
      iv.pos[iv.n] = p;
      iv.sign[iv.n] = s;
      ++iv.n;
    }
  }
  return iv;
}

IndexVector random_index_vector(std::string_view token) { return random_index_vector_lowered(lower(token)); }

// Swapping with empty vectors gives the memory back, where clear() would keep the capacity that
// memory_bytes counts.
void SparseVec::densify() {
  dense_.assign(kWidth, 0.0f);
  for (std::size_t i = 0; i < pos_.size(); ++i) dense_[pos_[i]] = val_[i];
  std::vector<std::uint16_t>().swap(pos_);
  std::vector<float>().swap(val_);
}

// The sparse branch finds each place by binary search and inserts there, which keeps positions
// ascending and values parallel to them.
void SparseVec::add(const IndexVector& iv, float scale) {
  if (dense()) {
    for (std::uint8_t i = 0; i < iv.n; ++i) dense_[iv.pos[i]] += scale * iv.sign[i];
    return;
  }
  for (std::uint8_t i = 0; i < iv.n; ++i) {
    const auto p = iv.pos[i];
    auto it = std::lower_bound(pos_.begin(), pos_.end(), p);
    const auto at = static_cast<std::size_t>(it - pos_.begin());
    // Adding to an absent entry adds to +0.0, exactly as the dense form would.
    if (it != pos_.end() && *it == p) {
      val_[at] += scale * iv.sign[i];
    } else {
      pos_.insert(it, p);
      // Adding 0.0f matters when the product is -0.0, as with scale 0 and sign -1: the stored
      // value becomes +0.0.
      val_.insert(val_.begin() + static_cast<std::ptrdiff_t>(at), 0.0f + scale * iv.sign[i]);
    }
  }
  // The limit is 8192 / 6 = 1365 entries. 1365 entries take 8190 bytes sparse, one more takes
  // 8196, and the dense form takes 8192.
  if (pos_.size() > kDenseAt) densify();
}

// Queued entries stay invisible to add_into, to_dense and nonzeros until flush has run. A dense
// vector queues nothing and so returns 0.
std::size_t SparseVec::add_later(std::span<const IndexVector* const> ivs) {
  if (dense()) {
    for (const auto* iv : ivs)
      for (std::uint8_t i = 0; i < iv->n; ++i) dense_[iv->pos[i]] += iv->sign[i];
    return 0;
  }
  const std::size_t before = pending_.size();
  for (const auto* iv : ivs) {
    for (std::uint8_t i = 0; i < iv->n; ++i) {
      // A position needs 11 bits, which leaves bit 15 free for the sign: position 5 with -1 is
      // stored as 0x8005.
      pending_.push_back(static_cast<std::uint16_t>(iv->pos[i] | (iv->sign[i] < 0.0f ? 0x8000u : 0u)));
    }
  }
  return pending_.size() - before;
}

// The scratch must be all zeros on entry, and both ways out of the work below clear what they
// used. A leftover value would leak into the next vector flushed with it.
void SparseVec::flush(Scratch& w) {
  if (pending_.empty()) return;
  // Only the positions held or queued are visited, so a rare token costs what it holds.
  std::size_t count = 0;
  auto touch = [&](std::uint16_t p) {
    // One bit per position, 64 to a word: position 130 is bit 2 of word 2. The count rises only on
    // the first touch, so it is the number of distinct positions.
    const std::uint64_t bit = std::uint64_t{1} << (p & 63);
    count += (w.seen[p >> 6] & bit) ? 0 : 1;
    w.seen[p >> 6] |= bit;
  };
  for (std::size_t i = 0; i < pos_.size(); ++i) {
    // Assigned rather than added, so a stored -0.0 keeps its sign. The held values go in before
    // the queue, as they came first.
    w.acc[pos_[i]] = val_[i];
    touch(pos_[i]);
  }
  for (auto e : pending_) {
    const std::uint16_t p = e & 0x7FF;
    w.acc[p] += (e & 0x8000u) ? -1.0f : 1.0f;
    touch(p);
  }
  std::vector<std::uint16_t>().swap(pending_);
  // Positions are counted by touch, so one whose entries cancel to zero still takes up an entry.
  if (count > kDenseAt) {
    dense_.assign(w.acc.begin(), w.acc.end());
    std::vector<std::uint16_t>().swap(pos_);
    std::vector<float>().swap(val_);
    std::fill(w.acc.begin(), w.acc.end(), 0.0f);
    w.seen.fill(0);
    return;
  }
  // Positions come out of the bit set in ascending order.
  std::vector<std::uint16_t> pos(count);
  std::vector<float> val(count);
  std::size_t k = 0;
  for (std::size_t word = 0; word < w.seen.size(); ++word) {
    // Clears the lowest set bit on each pass, for example 1100 to 1000 in binary. The test for
    // zero also keeps __builtin_ctzll from a zero argument, for which it is undefined.
    for (std::uint64_t bits = w.seen[word]; bits != 0; bits &= bits - 1) {
      const auto p = static_cast<std::uint16_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
      pos[k] = p;
      val[k] = w.acc[p];
      w.acc[p] = 0.0f;
      ++k;
    }
    w.seen[word] = 0;
  }
  pos_ = std::move(pos);
  val_ = std::move(val);
}

void SparseVec::add_into(float* acc) const {
  if (dense()) {
    for (std::size_t i = 0; i < kWidth; ++i) acc[i] += dense_[i];
    return;
  }
  // Positions left out hold +0.0, and adding +0.0 never changes a sum: the result is the
  // same as the dense loop's, bit for bit.
  for (std::size_t i = 0; i < pos_.size(); ++i) acc[pos_[i]] += val_[i];
}

void SparseVec::to_dense(float* out) const {
  if (dense()) {
    std::copy(dense_.begin(), dense_.end(), out);
    return;
  }
  std::fill(out, out + kWidth, 0.0f);
  for (std::size_t i = 0; i < pos_.size(); ++i) out[pos_[i]] = val_[i];
}

// Positions are kept in 16 bits and other methods assume 2048 floats, so the caller must check the
// length first, as decode_rows does. A row of nothing but +0.0 becomes an empty sparse vector.
SparseVec SparseVec::from_dense(std::span<const float> values) {
  SparseVec v;
  std::size_t nz = 0;
  for (float x : values) {
    // -0.0 and NaN payloads must survive a round trip, so only +0.0 counts as absent.
    if (std::bit_cast<std::uint32_t>(x) != 0) ++nz;
  }
  if (nz > kDenseAt) {
    v.dense_.assign(values.begin(), values.end());
    return v;
  }
  v.pos_.reserve(nz);
  v.val_.reserve(nz);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(values[i]) != 0) {
      v.pos_.push_back(static_cast<std::uint16_t>(i));
      v.val_.push_back(values[i]);
    }
  }
  return v;
}

void normalize_in_place(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  // A zero vector is left alone, which avoids dividing by zero. A NaN sum passes and turns the
  // whole vector into NaN. For {3, 4} the sum is 25 and the result about {0.6, 0.8}.
  if (s > 0.0f || std::isnan(s)) {
    const float inv = 1.0f / std::sqrt(s);
    for (auto& x : v) x *= inv;
  }
}

void normalize_reciprocal_positive(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  // A NaN sum fails this comparison, so such a vector stays as it was.
  if (s > 0.0f) {
    const float inv = 1.0f / std::sqrt(s);
    for (auto& x : v) x *= inv;
  }
}

void l2_normalize_divide(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    // Dividing rounds once per element, while multiplying by a reciprocal rounds twice, so the
    // last bits can differ and the normalising functions are not interchangeable.
    for (auto& x : v) x /= norm;
  }
}

Encoded encode_sum(const SparseRows& rows, std::string_view text) {
  Encoded e;
  if (text.empty()) return e;
  const auto tokens = corpus_kit::tokenize(text);
  e.tokens = tokens.size();
  if (tokens.empty() || rows.empty()) return e;
  std::vector<float> acc(kWidth, 0.0f);
  for (const auto& t : tokens) {
    auto it = rows.find(t);
    if (it == rows.end()) continue;
    it->second.add_into(acc.data());
    ++e.matched;
  }
  // Without a match the vector stays unset. Matched rows that cancel to zero still give a vector,
  // of zeros.
  if (e.matched == 0) return e;
  normalize_in_place(acc);
  e.vector = std::move(acc);
  return e;
}

namespace {
// The rows' blob: its size, and its body over the keys in byte order (pointers into the map,
// never copies of the keys).
std::pair<std::uint64_t, BlobBody> rows_body(std::string_view magic4, std::string id, std::string version,
                                             std::uint64_t seed, const SparseRows& rows) {
  // BlobBody is a std::function and may be copied; through the shared pointer its copies use one
  // key list.
  auto keys = std::make_shared<std::vector<const std::string*>>();
  keys->reserve(rows.size());
  std::size_t key_bytes = 0;
  for (const auto& [k, v] : rows) {
    keys->push_back(&k);
    key_bytes += k.size();
  }
  // The hash map's own order is unspecified; sorting makes equal rows give equal bytes.
  std::sort(keys->begin(), keys->end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // Must equal what the body below writes, field by field: prefix, seed, row count, then for each
  // row a key length, a float count and 8192 bytes of floats, 8200 in all, plus the key itself.
  const std::uint64_t size = 4 + 1 + 4 + id.size() + 4 + version.size() + 8 + 4 +
                             keys->size() * (4 + 4 + kWidth * sizeof(float)) + key_bytes;
  BlobBody body = [magic = std::string(magic4), id = std::move(id), version = std::move(version), seed, &rows,
                   keys](BasisWriter& w, const EntryDone& done) {
    w.prefix(magic, id, version);
    w.u64(seed);
    w.u32(static_cast<std::uint32_t>(keys->size()));
    // One buffer serves each row in turn, so only a single row is expanded at a time.
    std::vector<float> row(kWidth);
    for (const auto* k : *keys) {
      w.string(*k);
      rows.at(*k).to_dense(row.data());
      w.f32s(row);
      if (!done()) return false;
    }
    return true;
  };
  return {size, std::move(body)};
}
}  // namespace

corpus_kit::BlobPieces rows_pieces(std::string_view magic4, std::string id, std::string version, std::uint64_t seed,
                                   const SparseRows& rows) {
  auto [size, body] = rows_body(magic4, std::move(id), std::move(version), seed, rows);
  return pieces_of_body(size, std::move(body));
}

std::vector<std::uint8_t> encode_rows(std::string_view magic4, std::string_view id, std::string_view version,
                                      std::uint64_t seed, const SparseRows& rows) {
  const auto [size, body] = rows_body(magic4, std::string(id), std::string(version), seed, rows);
  return whole_of_body(size, body);
}

std::expected<DecodedRows, std::string> decode_rows(std::span<const std::uint8_t> blob, std::string_view magic4,
                                                    std::string_view what) {
  auto fail = [](const BasisCodecError& e) { return std::unexpected(e.display()); };
  BasisReader r(blob);
  auto prefix = read_prefix(r, magic4);
  if (!prefix) return fail(prefix.error());
  auto seed = r.read_u64();
  if (!seed) return fail(seed.error());
  auto n = r.read_u32();
  if (!n) return fail(n.error());
  DecodedRows out{std::move(prefix->id), std::move(prefix->version), *seed, {}};
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = r.read_string();
    if (!key) return fail(key.error());
    auto values = r.read_f32_vec();
    if (!values) return fail(values.error());
    // Has to come before from_dense, which does not check the length itself.
    if (values->size() != kWidth) {
      return std::unexpected(fmt::format("{} of \"{}\" holds {} floats, expected {}", what, *key, values->size(), kWidth));
    }
    out.rows.insert_or_assign(std::move(*key), SparseVec::from_dense(*values));
  }
  return out;
}

}  // namespace corpus_providers::detail
