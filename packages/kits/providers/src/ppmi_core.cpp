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

std::uint32_t PpmiCounts::intern(const std::string& token) {
  auto [it, inserted] = ids.try_emplace(token, static_cast<std::uint32_t>(tokens.size()));
  if (inserted) {
    tokens.push_back(token);
    unigram.push_back(0);
    has_unigram.push_back(false);
  }
  return it->second;
}

std::vector<std::uint32_t> PpmiCounts::sorted_ids(const std::vector<std::uint32_t>& ids_in) const {
  auto out = ids_in;
  std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return tokens[a] < tokens[b]; });
  return out;
}

void PpmiState::count_text(std::string_view text) {
  const auto tokens = corpus_kit::tokenize(text);
  const std::size_t n = tokens.size();
  std::vector<std::uint32_t> id(n);
  for (std::size_t i = 0; i < n; ++i) id[i] = counts.intern(lower(tokens[i]));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= 4 ? i - 4 : 0;
    const std::size_t hi = std::min(n - 1, i + 4);
    if (hi > lo) {
      auto& row = counts.rows[id[i]];
      for (std::size_t o = lo; o <= hi; ++o) {
        if (o == i) continue;
        ++row[id[o]];
        ++counts.total_pairs;
      }
    }
    ++counts.unigram[id[i]];
    counts.has_unigram[id[i]] = true;
    ++counts.total_tokens;
  }
}

void PpmiState::fit() {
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
    if (n_w == 0) continue;
    const float lw = std::log(static_cast<float>(n_w) / t_total);
    const auto& row = counts.rows.at(w);
    std::vector<std::uint32_t> ctx;
    ctx.reserve(row.size());
    for (const auto& [c, n] : row) ctx.push_back(c);
    bool positive = false;
    for (std::uint32_t c : counts.sorted_ids(ctx)) {
      const std::uint64_t n_wc = row.at(c);
      const std::uint64_t n_c = counts.unigram[c];
      if (n_wc == 0 || n_c == 0) continue;
      const float lc = std::log(static_cast<float>(n_c) / t_total);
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
    if (positive) basis.emplace(counts.tokens[w], SparseVec::from_dense(acc));
    std::fill(acc.begin(), acc.end(), 0.0f);
  }
}

Encoded PpmiState::encode_text(std::string_view text) const { return encode_sum(basis, text); }

Blob PpmiState::encode_basis() const { return encode_rows("PPB1", id, version, seed, basis); }

std::uint64_t PpmiState::counts_size() const {
  std::uint64_t n = 4 + 1 + 4 + id.size() + 4 + version.size() + 3 * 8 + 4 + 4;
  for (std::uint32_t i = 0; i < counts.tokens.size(); ++i) {
    if (counts.has_unigram[i]) n += 4 + counts.tokens[i].size() + 4;
  }
  for (const auto& [centre, ctx] : counts.rows) {
    n += 4 + counts.tokens[centre].size() + 4;
    for (const auto& [c, _] : ctx) n += 4 + counts.tokens[c].size() + 4;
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
    std::vector<std::uint32_t> ctx;
    ctx.reserve(it->second.size());
    for (const auto& [c, n] : it->second) ctx.push_back(c);
    w.u32(static_cast<std::uint32_t>(ctx.size()));
    for (auto c : counts.sorted_ids(ctx)) {
      w.string(counts.tokens[c]);
      w.u32_saturated(it->second.at(c));
    }
    if (!row_done()) return false;
  }
  return true;
}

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
    auto& row = c.rows[c.intern(*centre)];
    row.clear();  // a centre stored twice keeps its later row
    for (const auto& [token, count] : *entries) row[c.intern(token)] = count;
  }
  return c;
}

}  // namespace corpus_providers::detail
