/*
 * Counts which tokens occur near each other, turns those counts into sparse basis rows, and writes
 * and reads both as blobs. Text flows through count_text into the counts, and fit rebuilds the
 * basis from them. encode_text reads the basis alone, so newly counted text changes no embedding
 * until the next fit. Fitting and writing the counts walk tokens in byte order rather than in
 * table order, while the size calculation may use any order because it only adds.
 */
#include "ppmi_core.hpp"

#include <functional>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "CorpusKit/text.hpp"
#include "blob_writer.hpp"

namespace corpus_providers::detail {
namespace {

auto fail(const BasisCodecError& e) { return std::unexpected(e.display()); }

}  // namespace

namespace {
// Multiplies the key by a large odd constant and takes the product's bits from 32 upwards, which
// mix in the lower key bits. The mask works as a modulus only because the table size is a power of
// two.
std::size_t slot_of(std::uint32_t key, std::size_t mask) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}
}  // namespace

const ContextCounts::Slot* ContextCounts::find(std::uint32_t context) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t key = context + 1;
  const std::size_t mask = slots_.size() - 1;
  // Linear probing with wrap-around. It ends because slot_for keeps at least a quarter of the
  // slots empty: a table of 4 holds 3 entries at most.
  for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return &slots_[i];
    if (slots_[i].key == 0) return nullptr;
  }
}

void ContextCounts::grow() {
  // Sizes run 4, 8, 16 and so on. The vector is built at the new size and then swapped in, so
  // after the swap `old` holds the previous entries.
  std::vector<Slot> old(slots_.empty() ? 4 : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.key == 0) continue;
    std::size_t i = slot_of(s.key, mask);
    while (slots_[i].key != 0) i = (i + 1) & mask;
    // The whole slot is copied, including a kWide mark. The side map is keyed by context id, not
    // by position, so it needs no change.
    slots_[i] = s;
  }
}

// The reference is good only until the next insertion, since growing replaces the whole table.
ContextCounts::Slot& ContextCounts::slot_for(std::uint32_t context) {
  const std::uint32_t key = context + 1;
  // Growth is tested before the insertion and only for a new key, so updating an existing entry
  // never moves the table. With no slots, 4 > 0 holds and the first four are made; a fourth entry
  // in a table of 4 gives 16 > 12 and doubles it to 8.
  if (4 * (static_cast<std::size_t>(size_) + 1) > 3 * slots_.size() && find(context) == nullptr) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(key, mask);
  while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask;
  if (slots_[i].key == 0) {
    slots_[i].key = key;
    ++size_;
  }
  return slots_[i];
}

void ContextCounts::add(std::uint32_t context) {
  Slot& s = slot_for(context);
  if (s.n == kWide) {
    ++(*wide_)[context];
    return;
  }
  // When the increment gives 4294967295, that number can no longer stand for itself in the slot,
  // so set stores it in the side map. The key is already present, so this second lookup cannot
  // grow the table.
  if (++s.n == kWide) set(context, kWide);
}

void ContextCounts::set(std::uint32_t context, std::uint64_t count) {
  Slot& s = slot_for(context);
  if (count < kWide) {
    // A narrow count replacing a wide one must drop the side entry. A new slot starts at 0, so
    // wide_ is touched only when it exists.
    if (s.n == kWide) wide_->erase(context);
    s.n = static_cast<std::uint32_t>(count);
    return;
  }
  if (!wide_) wide_ = std::make_unique<std::unordered_map<std::uint32_t, std::uint64_t>>();
  s.n = kWide;
  (*wide_)[context] = count;
}

std::uint64_t ContextCounts::count(std::uint32_t context) const {
  const Slot* s = find(context);
  if (!s) return 0;
  return s->n == kWide ? wide_->at(context) : s->n;
}

void ContextCounts::clear() {
  // Swapping with an empty vector gives the memory back; a plain clear would keep the capacity.
  std::vector<Slot>().swap(slots_);
  size_ = 0;
  wide_.reset();
}

std::vector<std::uint32_t> ContextCounts::contexts() const {
  std::vector<std::uint32_t> out;
  out.reserve(size_);
  for (const Slot& s : slots_) {
    if (s.key != 0) out.push_back(s.key - 1);
  }
  return out;
}

// A new token's id is the current length of `tokens`. The three arrays grow together here, so one
// id indexes them all.
std::uint32_t PpmiCounts::intern(const std::string& token) {
  auto [it, inserted] = ids.try_emplace(token, static_cast<std::uint32_t>(tokens.size()));
  if (inserted) {
    tokens.push_back(token);
    unigram.push_back(0);
    has_unigram.push_back(false);
  }
  return it->second;
}

std::vector<std::uint32_t> PpmiCounts::sorted_ids(std::vector<std::uint32_t> out) const {
  std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return tokens[a] < tokens[b]; });
  return out;
}

// Each position is a centre in turn and adds up to four neighbours on either side, so a pair is
// counted once from each end. Three tokens give 6 pairs; "a a" gives row a the context a twice.
void PpmiState::count_text(std::string_view text) {
  const auto tokens = corpus_kit::tokenize(text);
  const std::size_t n = tokens.size();
  std::vector<std::uint32_t> id(n);
  for (std::size_t i = 0; i < n; ++i) id[i] = counts.intern(lower(tokens[i]));
  for (std::size_t i = 0; i < n; ++i) {
    // The subtraction is guarded because i is unsigned. n - 1 on the next line cannot wrap, as the
    // loop body runs only when n > 0.
    const std::size_t lo = i >= 4 ? i - 4 : 0;
    const std::size_t hi = std::min(n - 1, i + 4);
    // A text of one token has no neighbours: it raises the unigram count but creates no row.
    if (hi > lo) {
      auto& row = counts.rows[id[i]];
      for (std::size_t o = lo; o <= hi; ++o) {
        if (o == i) continue;
        row.add(id[o]);
        ++counts.total_pairs;
      }
    }
    ++counts.unigram[id[i]];
    counts.has_unigram[id[i]] = true;
    ++counts.total_tokens;
  }
}

void PpmiState::fit() {
  // With nothing counted, the existing basis stays as it was.
  if (counts.total_pairs == 0 || counts.total_tokens == 0) return;
  basis.clear();
  const float p_total = static_cast<float>(counts.total_pairs);
  const float t_total = static_cast<float>(counts.total_tokens);
  // Index vectors depend only on the token: computed once per context token, not per entry.
  std::vector<std::optional<IndexVector>> iv_cache(counts.tokens.size());
  std::vector<std::uint32_t> centres;
  centres.reserve(counts.rows.size());
  for (const auto& [w, row] : counts.rows) centres.push_back(w);
  std::vector<float> acc(kWidth, 0.0f);
  // Rows and their entries are summed in byte order of the tokens, so a fit does not depend
  // on hash-map order and the blobs are identical from run to run.
  for (std::uint32_t w : counts.sorted_ids(centres)) {
    const std::uint64_t n_w = counts.unigram[w];
    // A centre from a decoded row may have no unigram count, and its logarithm would be minus
    // infinity.
    if (n_w == 0) continue;
    const float lw = std::log(static_cast<float>(n_w) / t_total);
    const auto& row = counts.rows.at(w);
    bool positive = false;
    for (std::uint32_t c : counts.sorted_ids(row.contexts())) {
      const std::uint64_t n_wc = row.count(c);
      const std::uint64_t n_c = counts.unigram[c];
      if (n_wc == 0 || n_c == 0) continue;
      const float lc = std::log(static_cast<float>(n_c) / t_total);
      // PMI is log(p(w,c) / (p(w) p(c))), taken as a difference of logs. For the single text "a b"
      // there are 2 pairs and 2 tokens, so a with b gives log(1/2) - log(1/2) - log(1/2) = log 2,
      // about 0.69.
      float pmi = std::log(static_cast<float>(n_wc) / p_total) - lw - lc;
      if (std::isnan(pmi)) pmi = 0.0f;
      pmi = std::max(pmi, 0.0f);
      if (pmi > 0.0f) {
        auto& iv = iv_cache[c];
        if (!iv) iv = random_index_vector(counts.tokens[c]);
        for (std::uint8_t k = 0; k < iv->n; ++k) acc[iv->pos[k]] += pmi * iv->sign[k];
        positive = true;
      }
    }
    // A token with no positive weight gets no basis row. The accumulator is shared by all centres,
    // so it must be zeroed before the next one.
    if (positive) basis.emplace(counts.tokens[w], SparseVec::from_dense(acc));
    std::fill(acc.begin(), acc.end(), 0.0f);
  }
}

Encoded PpmiState::encode_text(std::string_view text) const { return encode_sum(basis, text); }

Blob PpmiState::encode_basis() const { return encode_rows("PPB1", id, version, seed, basis); }

// Must match write_counts field by field, since both blob writers are given this size. A unigram
// entry is a 4-byte length, the text and a 4-byte count: "cat" takes 11 bytes.
std::uint64_t PpmiState::counts_size() const {
  std::uint64_t n = 4 + 1 + 4 + id.size() + 4 + version.size() + 3 * 8 + 4 + 4;
  for (std::uint32_t i = 0; i < counts.tokens.size(); ++i) {
    if (counts.has_unigram[i]) n += 4 + counts.tokens[i].size() + 4;
  }
  for (const auto& [centre, ctx] : counts.rows) {
    n += 4 + counts.tokens[centre].size() + 4;
    ctx.for_each([&](std::uint32_t c, std::uint64_t) { n += 4 + counts.tokens[c].size() + 4; });
  }
  return n;
}

bool PpmiState::write_counts(BasisWriter& w, const std::function<bool()>& row_done) const {
  w.prefix("PPMC", id, version);
  w.u64(seed);
  w.u64(counts.total_pairs);
  w.u64(counts.total_tokens);
  std::vector<std::uint32_t> all(counts.tokens.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto order = counts.sorted_ids(all);
  std::uint32_t unigram_entries = 0;
  // The number of entries precedes them, so it is counted first with the same test that the
  // writing loop uses.
  for (auto i : order) unigram_entries += counts.has_unigram[i] ? 1 : 0;
  w.u32(unigram_entries);
  for (auto i : order) {
    if (!counts.has_unigram[i]) continue;
    w.string(counts.tokens[i]);
    w.u32_saturated(counts.unigram[i]);
    if (!row_done()) return false;
  }
  w.u32(static_cast<std::uint32_t>(counts.rows.size()));
  for (auto i : order) {
    auto it = counts.rows.find(i);
    if (it == counts.rows.end()) continue;
    w.string(counts.tokens[i]);
    const auto ctx = counts.sorted_ids(it->second.contexts());
    w.u32(static_cast<std::uint32_t>(ctx.size()));
    for (auto c : ctx) {
      w.string(counts.tokens[c]);
      w.u32_saturated(it->second.count(c));
    }
    if (!row_done()) return false;
  }
  return true;
}

// This and counts_pieces pass the same size and the same writer, so the layout is defined in one
// place.
Blob PpmiState::encode_counts() const {
  return whole_of_body(counts_size(), [this](BasisWriter& w, const EntryDone& done) { return write_counts(w, done); });
}

corpus_kit::BlobPieces PpmiState::counts_pieces() const {
  return pieces_of_body(counts_size(), [this](BasisWriter& w, const EntryDone& done) { return write_counts(w, done); });
}

std::expected<PpmiState, std::string> PpmiState::decode_basis(std::span<const std::uint8_t> blob) {
  auto d = decode_rows(blob, "PPB1", "ppmi: basis row");
  if (!d) return std::unexpected(std::move(d.error()));
  PpmiState s;
  s.id = std::move(d->id);
  s.version = std::move(d->version);
  s.seed = d->seed;
  s.basis = std::move(d->rows);
  return s;
}

std::expected<PpmiCounts, std::string> PpmiState::decode_counts(std::span<const std::uint8_t> blob) {
  BasisReader r(blob);
  auto prefix = read_prefix(r, "PPMC");
  if (!prefix) return fail(prefix.error());
  auto seed = r.read_u64();
  if (!seed) return fail(seed.error());
  auto pairs = r.read_u64();
  if (!pairs) return fail(pairs.error());
  auto tokens = r.read_u64();
  if (!tokens) return fail(tokens.error());
  auto unigram = r.read_index_map();
  if (!unigram) return fail(unigram.error());
  PpmiCounts c;
  c.total_pairs = *pairs;
  c.total_tokens = *tokens;
  // Unigrams are interned before the rows. Tokens first met in a row below keep has_unigram false,
  // so writing the counts again does not invent entries for them.
  for (const auto& [token, count] : *unigram) {
    const auto id = c.intern(token);
    c.unigram[id] = count;
    c.has_unigram[id] = true;
  }
  auto rows = r.read_u32();
  if (!rows) return fail(rows.error());
  for (std::uint32_t i = 0; i < *rows; ++i) {
    auto centre = r.read_string();
    if (!centre) return fail(centre.error());
    auto entries = r.read_index_map();
    if (!entries) return fail(entries.error());
    // The reference outlives the intern calls below because they change the token tables, never
    // `rows`.
    auto& row = c.rows[c.intern(*centre)];
    row.clear();  // a centre stored twice keeps its later row
    for (const auto& [token, count] : *entries) row.set(c.intern(token), count);
  }
  return c;
}

}  // namespace corpus_providers::detail
