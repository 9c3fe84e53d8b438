/*
 * Trains the LSA and NMF models from term counts, turns texts into latent vectors and stores both
 * models as blobs. fit picks a reduced vocabulary, builds a log-weighted matrix of terms and
 * documents and factorises it; encode_text projects a text's known terms onto the term factors.
 * Each model has two blobs: the basis with the factors, and the counts with the vocabulary and the
 * number of documents. The decoders check indices and shapes up front because encode_text indexes
 * the factors without checking most of them again.
 */
#include "factor_cores.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include <DadirivorER/nmf.hpp>
#include <DadirivorER/svd.hpp>

#include "CorpusKit/text.hpp"
#include "blob_writer.hpp"
#include "dense2048.hpp"

namespace corpus_providers::detail {
namespace {

// Singular values below this are skipped in LSA; in NMF it is added to each column's sum of
// squares so that the divisor is never zero.
constexpr float kTiny = 1e-9f;

auto fail(const BasisCodecError& e) { return std::unexpected(e.display()); }

// Gives the index in token order, which is what sorted_index_map needs for repeatable bytes.
std::map<std::string, std::uint64_t> sorted(const TermIndex& index) {
  return {index.begin(), index.end()};
}

// A stored vocabulary must hand out exactly the indices 0 to n-1, each once: the count model
// places every token at its index, and two tokens on one index would share a row.
std::optional<std::string> vocabulary_problem(std::string_view what, const std::map<std::string, std::uint64_t>& m) {
  std::vector<bool> seen(m.size(), false);
  for (const auto& [token, index] : m) {
    // The range test comes first because it guards the lookup in seen. Among three tokens, indices
    // 0, 1, 3 fail on the 3 and 0, 2, 2 fail on the second 2. As there are as many tokens as
    // indices, passing both tests means each index is used.
    if (index >= m.size() || seen[static_cast<std::size_t>(index)]) {
      return fmt::format("{}: index {} of \"{}\" is not one of 0 to {} used once", what, index, token,
                         m.empty() ? 0 : m.size() - 1);
    }
    seen[static_cast<std::size_t>(index)] = true;
  }
  return std::nullopt;
}

// LSA and NMF store their term counts alike, under their own four-byte tag: the seed, the
// document count and the vocabulary in byte order of the tokens, written from the counts' own
// tokens through a list of their indices.
std::uint64_t term_counts_size(const std::string& id, const std::string& version, const TermCounts& counts) {
  // Has to match term_counts_body byte for byte: prefix, 8 for the seed, 4 for the document count,
  // 4 for the vocabulary size. Each token adds its length, its bytes and its index, so "cat" adds
  // 4 + 3 + 4 = 11.
  std::uint64_t n = 4 + 1 + 4 + id.size() + 4 + version.size() + 8 + 4 + 4;
  for (const auto& token : counts.tokens()) n += 4 + token.size() + 4;
  return n;
}

BlobBody term_counts_body(std::string_view magic4, const std::string& id, const std::string& version,
                          std::uint64_t simhash_seed, const TermCounts& counts) {
  // The tag is copied, but id, version and counts are held by reference: the state that owns them
  // must outlive the pieces made from this body and stay unchanged while they are written.
  return [magic = std::string(magic4), &id, &version, simhash_seed, &counts](BasisWriter& w, const EntryDone& done) {
    w.prefix(magic, id, version);
    w.u64(simhash_seed);
    w.u32(static_cast<std::uint32_t>(counts.document_count()));
    const auto order = counts.indices_in_token_order();
    const auto& tokens = counts.tokens();
    w.u32(static_cast<std::uint32_t>(order.size()));
    // The count, then string and u32 pairs, is the same layout as sorted_index_map, so
    // read_index_map can read it back.
    for (const std::uint32_t i : order) {
      w.string(tokens[i]);
      w.u32(i);
      if (!done()) return false;
    }
    return true;
  };
}

// Rebuilds the vocabulary and the document count; the blob holds no per-document counts. The seed
// is read only to step over it and is not handed back.
std::expected<TermCounts, std::string> term_counts_from_blob(std::string_view magic4, std::string_view what,
                                                             std::span<const std::uint8_t> blob) {
  BasisReader r(blob);
  auto prefix = read_prefix(r, magic4);
  if (!prefix) return fail(prefix.error());
  auto seed = r.read_u64();
  if (!seed) return fail(seed.error());
  auto n = r.read_u32();
  if (!n) return fail(n.error());
  auto vocab = r.read_index_map();
  if (!vocab) return fail(vocab.error());
  if (auto p = vocabulary_problem(what, *vocab)) return std::unexpected(*p);
  return TermCounts::from_vocabulary(std::move(*vocab), *n);
}

// The log term-frequency weights of a text's known terms.
std::vector<std::pair<std::size_t, float>> log_tf(const std::vector<std::pair<std::size_t, std::uint32_t>>& terms) {
  std::vector<std::pair<std::size_t, float>> q;
  q.reserve(terms.size());
  // The same damping as in both fit methods, so texts and training data share one scale: a count
  // of 1 weighs about 0.69, a count of 3 about 1.39.
  for (auto [j, c] : terms) q.emplace_back(j, std::log(static_cast<float>(c) + 1.0f));
  return q;
}

// None when every component is zero (a NaN counts as non-zero), or still after normalising.
std::optional<std::vector<float>> finish(std::vector<float> v) {
  if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) return std::nullopt;
  l2_normalize_divide(v);
  // Normalising can itself produce zeros: a component of 1e20 squares to infinity in f32, and
  // dividing by infinity gives 0.
  if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) return std::nullopt;
  return v;
}

}  // namespace

// Counts each known term of the text, in ascending index order thanks to the std::map. For the
// tokens sun, sea, sun with sun at 4 and sea at 1 the result is (1, 1), (4, 2), and matched is 3
// because repeats count.
std::vector<std::pair<std::size_t, std::uint32_t>> known_terms(const TermIndex& index, std::string_view text,
                                                               Encoded& e) {
  const auto tokens = corpus_kit::tokenize(text);
  e.tokens = tokens.size();
  std::map<std::size_t, std::uint32_t> counted;
  for (const auto& t : tokens) {
    auto it = index.find(t);
    if (it != index.end()) {
      ++counted[it->second];
      ++e.matched;
    }
  }
  return {counted.begin(), counted.end()};
}

// ---- LSA ------------------------------------------------------------------------------------

void LsaState::fit() {
  const std::size_t n = static_cast<std::size_t>(counts.document_count());
  // With no documents or no vocabulary the earlier factors are kept. When the reduced vocabulary
  // comes out empty, the term factors are cleared instead, which encode_text takes as untrained.
  if (n == 0 || counts.vocabulary_size() == 0) return;
  auto rv = build_reduced_vocab(counts, max_reduced_vocab);
  const std::size_t h = rv.terms.size();
  if (h == 0) {
    idf.clear();
    term_factors.clear();
    return;
  }
  idf.assign(h, 0.0f);
  for (const auto& [t, j] : rv.remap) {
    const float df = static_cast<float>(counts.document_frequency(t));
    // With 9 documents and a term found in 4 of them this is log(10 / 5), about 0.69. A term found
    // in each document gets log(1) = 0 and so has no influence. The maximum keeps a weight from
    // going negative.
    idf[j] = std::max(std::log(static_cast<float>(n + 1) / (df + 1.0f)), 0.0f);
  }
  // One row per document and one column per reduced term.
  Rows a(n, std::vector<float>(h, 0.0f));
  const auto& docs = counts.documents();
  const std::size_t lead = static_cast<std::size_t>(counts.leading_empty_documents());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // The leading empty documents are not in the list but do have rows, which stay zero; listed
    // documents start after them. With two of them, docs[0] fills row 2.
    const std::size_t i = lead + d;
    for (const auto& [t, c] : docs[d]) {
      auto it = rv.remap.find(t);
      if (it != rv.remap.end()) a[i][it->second] = std::log(static_cast<float>(c) + 1.0f) * idf[it->second];
    }
  }
  term_index = std::move(rv.term_index);
  // A matrix has no more independent directions than its smaller side, so 5 documents and 200
  // terms give at most 5 components, whatever the configured rank.
  const std::size_t k = std::min({h, n, rank});
  if (n >= h) {
    auto svd = dadirivor_er::JacobiSvd::compute(a, k, sweeps);
    doc_factors = std::move(svd.u);
    singular_values = std::move(svd.s);
    term_factors = std::move(svd.vt);
    latent_rank = svd.rank;
  } else {
    // The SVD needs at least as many rows as columns: factorise the transpose and swap sides.
    Rows at(h, std::vector<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < h; ++j) at[j][i] = a[i][j];
    // Frees the rows before the SVD runs, so the matrix and its transpose are not both held during
    // it.
    a.clear();
    auto svd = dadirivor_er::JacobiSvd::compute(at, k, sweeps);
    const std::size_t r = svd.rank;
    // Transposing swaps the two factor sides: the right factors of the transpose belong to
    // documents and the left ones to terms. Both are turned around here, so the layout equals that
    // of the other branch, with term_factors holding one row per component.
    doc_factors.assign(n, std::vector<float>(r, 0.0f));
    for (std::size_t c = 0; c < r; ++c)
      for (std::size_t i = 0; i < n; ++i) doc_factors[i][c] = svd.vt[c][i];
    term_factors.assign(r, std::vector<float>(h, 0.0f));
    for (std::size_t t = 0; t < h; ++t)
      for (std::size_t c = 0; c < r; ++c) term_factors[c][t] = svd.u[t][c];
    singular_values = std::move(svd.s);
    latent_rank = r;
  }
}

Encoded LsaState::encode_text(std::string_view text) const {
  Encoded e;
  // An untrained model returns before the text is tokenised, so its token count stays 0.
  if (text.empty() || term_factors.empty()) return e;
  const auto terms = known_terms(term_index, text, e);
  if (terms.empty()) return e;
  auto q = log_tf(terms);
  // Completes the weighting used in fit. The index is in range because decode_basis requires at
  // least as many idf weights as terms.
  for (auto& [j, w] : q) w *= idf[j];
  const std::size_t h = term_index.size();
  std::vector<float> v(latent_rank, 0.0f);
  for (std::size_t i = 0; i < latent_rank; ++i) {
    // Leaves this component at 0; dividing by a nearly zero singular value would blow rounding
    // noise up into a large number.
    if (singular_values[i] < kTiny) continue;
    const auto& row = term_factors[i];
    // decode_basis does not compare row lengths with the vocabulary, so a shorter row is read only
    // up to its end.
    const std::size_t limit = std::min(h, row.size());
    // Terms the text lacks weigh zero and add nothing to the sum, so only its own terms are
    // visited, in index order as in the full sum.
    float sum = 0.0f;
    for (const auto& [j, w] : q) {
      if (j < limit) sum += row[j] * w;
    }
    v[i] = sum / singular_values[i];
  }
  e.vector = finish(std::move(v));
  return e;
}

// decode_basis reads these fields in the same order, so the two must change together. Of the
// counts only the number of documents is stored here.
Blob LsaState::encode_basis() const {
  BasisWriter w;
  w.prefix("LSB1", id, version);
  w.u32(static_cast<std::uint32_t>(rank));
  w.u32(static_cast<std::uint32_t>(sweeps));
  w.u64(simhash_seed);
  w.u32(static_cast<std::uint32_t>(counts.document_count()));
  w.u32(static_cast<std::uint32_t>(latent_rank));
  w.sorted_index_map(sorted(term_index));
  w.f32s(idf);
  w.f32_rows(doc_factors);
  w.f32s(singular_values);
  w.f32_rows(term_factors);
  return w.take();
}

Blob LsaState::encode_counts() const {
  return whole_of_body(term_counts_size(id, version, counts), term_counts_body("LSAC", id, version, simhash_seed, counts));
}

corpus_kit::BlobPieces LsaState::counts_pieces() const {
  return pieces_of_body(term_counts_size(id, version, counts), term_counts_body("LSAC", id, version, simhash_seed, counts));
}

std::expected<LsaState, std::string> LsaState::decode_basis(std::span<const std::uint8_t> blob) {
  BasisReader r(blob);
  auto prefix = read_prefix(r, "LSB1");
  if (!prefix) return fail(prefix.error());
  LsaState s;
  s.id = std::move(prefix->id);
  s.version = std::move(prefix->version);
  auto rank = r.read_u32();
  if (!rank) return fail(rank.error());
  auto sweeps = r.read_u32();
  if (!sweeps) return fail(sweeps.error());
  auto seed = r.read_u64();
  if (!seed) return fail(seed.error());
  auto n = r.read_u32();
  if (!n) return fail(n.error());
  auto k = r.read_u32();
  if (!k) return fail(k.error());
  auto index = r.read_index_map();
  if (!index) return fail(index.error());
  auto idf = r.read_f32_vec();
  if (!idf) return fail(idf.error());
  auto u = r.read_f32_rows();
  if (!u) return fail(u.error());
  auto sv = r.read_f32_vec();
  if (!sv) return fail(sv.error());
  auto vt = r.read_f32_rows();
  if (!vt) return fail(vt.error());
  if (auto p = vocabulary_problem("lsa basis: term_index", *index)) return std::unexpected(*p);
  // Shapes the encoder indexes. Empty factors mean untrained (after a reset or an empty
  // refit) and are accepted as such; present factors must fit together.
  if (!vt->empty()) {
    // encode_text reads one singular value and one factor row for each component up to
    // latent_rank, so both must reach that far. More than that is accepted.
    if (*k > sv->size() || *k > vt->size()) {
      return std::unexpected(fmt::format(
          "lsa basis: latent_rank {} exceeds the {} singular values or the {} term factor rows", *k, sv->size(),
          vt->size()));
    }
    if (index->size() > idf->size()) {
      return std::unexpected(
          fmt::format("lsa basis: term_index has {} terms but idf only {} weights", index->size(), idf->size()));
    }
  }
  // A stored rank of 0 would make a later fit ask for zero components.
  s.rank = std::max<std::uint32_t>(*rank, 1);
  s.sweeps = *sweeps;
  s.simhash_seed = *seed;
  s.latent_rank = *k;
  s.idf = std::move(*idf);
  s.doc_factors = std::move(*u);
  s.singular_values = std::move(*sv);
  s.term_factors = std::move(*vt);
  // Copies the index before the next line moves it away; in the other order this one would come
  // out empty.
  s.term_index = TermIndex(index->begin(), index->end());
  s.counts = TermCounts::from_vocabulary(std::move(*index), *n);
  return s;
}

std::expected<TermCounts, std::string> LsaState::decode_counts(std::span<const std::uint8_t> blob) {
  return term_counts_from_blob("LSAC", "lsa counts: vocabulary", blob);
}

// ---- NMF ------------------------------------------------------------------------------------

void NmfState::refresh_norms() {
  // Holds each component's sum of squares over the terms, not its square root. The values derive
  // from term_factors, term_index and latent_rank and are not stored in the blob, so this must run
  // again after any of those change, as fit and decode_basis do.
  column_norms.assign(latent_rank, 0.0f);
  const std::size_t h = term_index.size();
  for (std::size_t i = 0; i < latent_rank; ++i) {
    float sum = 0.0f;
    // The second bound covers a decoded basis that has a vocabulary but no factor rows; its norms
    // are then just kTiny.
    for (std::size_t j = 0; j < h && j < term_factors.size(); ++j) sum += term_factors[j][i] * term_factors[j][i];
    column_norms[i] = sum + kTiny;
  }
}

void NmfState::fit() {
  const std::size_t n = static_cast<std::size_t>(counts.document_count());
  if (n == 0 || counts.vocabulary_size() == 0) return;
  auto rv = build_reduced_vocab(counts, max_reduced_vocab);
  const std::size_t h = rv.terms.size();
  // No usable terms: everything learned earlier is dropped together, so that no norm or index
  // outlives its factors.
  if (h == 0) {
    term_factors.clear();
    doc_factors.clear();
    latent_rank = 0;
    term_index.clear();
    column_norms.clear();
    return;
  }
  // One row per term and one column per document, the other way round from the LSA matrix.
  // term_factors therefore has a row per term here, and the weights carry no idf.
  Rows v(h, std::vector<float>(n, 0.0f));
  const auto& docs = counts.documents();
  const std::size_t lead = static_cast<std::size_t>(counts.leading_empty_documents());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::size_t i = lead + d;
    for (const auto& [t, c] : docs[d]) {
      auto it = rv.remap.find(t);
      if (it != rv.remap.end()) v[it->second][i] = std::log(static_cast<float>(c) + 1.0f);
    }
  }
  term_index = std::move(rv.term_index);
  const std::size_t k = std::min({rank, n, h});
  // init_seed is also stored in the basis blob, so a decoded state refits with the same seed.
  auto res = dadirivor_er::nmf::factorize(v, k, iterations, 0.0f, init_seed, "", 0.0);
  latent_rank = res.rank;
  term_factors = std::move(res.w);
  doc_factors = std::move(res.h);
  refresh_norms();
}

Encoded NmfState::encode_text(std::string_view text) const {
  Encoded e;
  if (text.empty() || term_factors.empty()) return e;
  const auto terms = known_terms(term_index, text, e);
  if (terms.empty()) return e;
  const auto q = log_tf(terms);
  std::vector<float> v(latent_rank, 0.0f);
  for (std::size_t i = 0; i < latent_rank; ++i) {
    float num = 0.0f;
    for (const auto& [j, w] : q) num += term_factors[j][i] * w;
    // Projects the text on each column by itself: the dot product over the column's sum of
    // squares. A column {1, 2} and text weights {1, 2} give 5 / 5 = 1. Overlap between columns is
    // not corrected for.
    v[i] = num / column_norms[i];
  }
  e.vector = finish(std::move(v));
  return e;
}

// Term factors come before document factors here, the reverse of the LSA blob.
Blob NmfState::encode_basis() const {
  BasisWriter w;
  w.prefix("NMB1", id, version);
  w.u32(static_cast<std::uint32_t>(rank));
  w.u32(static_cast<std::uint32_t>(iterations));
  w.u64(init_seed);
  w.u64(simhash_seed);
  w.u32(static_cast<std::uint32_t>(counts.document_count()));
  w.u32(static_cast<std::uint32_t>(latent_rank));
  w.sorted_index_map(sorted(term_index));
  w.f32_rows(term_factors);
  w.f32_rows(doc_factors);
  return w.take();
}

Blob NmfState::encode_counts() const {
  return whole_of_body(term_counts_size(id, version, counts), term_counts_body("NMFC", id, version, simhash_seed, counts));
}

corpus_kit::BlobPieces NmfState::counts_pieces() const {
  return pieces_of_body(term_counts_size(id, version, counts), term_counts_body("NMFC", id, version, simhash_seed, counts));
}

std::expected<NmfState, std::string> NmfState::decode_basis(std::span<const std::uint8_t> blob) {
  BasisReader r(blob);
  auto prefix = read_prefix(r, "NMB1");
  if (!prefix) return fail(prefix.error());
  NmfState s;
  s.id = std::move(prefix->id);
  s.version = std::move(prefix->version);
  auto rank = r.read_u32();
  if (!rank) return fail(rank.error());
  auto iterations = r.read_u32();
  if (!iterations) return fail(iterations.error());
  auto init_seed = r.read_u64();
  if (!init_seed) return fail(init_seed.error());
  auto seed = r.read_u64();
  if (!seed) return fail(seed.error());
  auto n = r.read_u32();
  if (!n) return fail(n.error());
  auto k = r.read_u32();
  if (!k) return fail(k.error());
  auto index = r.read_index_map();
  if (!index) return fail(index.error());
  auto w = r.read_f32_rows();
  if (!w) return fail(w.error());
  auto hf = r.read_f32_rows();
  if (!hf) return fail(hf.error());
  if (auto p = vocabulary_problem("nmf basis: term_index", *index)) return std::unexpected(*p);
  if (!w->empty()) {
    // Each vocabulary index picks a row, so there must be a row for each term; extra rows do no
    // harm.
    if (w->size() < index->size()) {
      return std::unexpected(fmt::format("nmf basis: term_factors has {} rows for {} terms", w->size(), index->size()));
    }
    for (std::size_t j = 0; j < index->size(); ++j) {
      // encode_text and refresh_norms read latent_rank values from a row without a bounds check,
      // so a short row is refused here.
      if ((*w)[j].size() < *k) {
        return std::unexpected(fmt::format("nmf basis: term_factors row {} holds {} values, latent_rank is {}", j,
                                           (*w)[j].size(), *k));
      }
    }
  }
  // Keeps a later fit from running with zero components or zero iterations.
  s.rank = std::max<std::uint32_t>(*rank, 1);
  s.iterations = std::max<std::uint32_t>(*iterations, 1);
  s.init_seed = *init_seed;
  s.simhash_seed = *seed;
  s.latent_rank = *k;
  s.term_factors = std::move(*w);
  s.doc_factors = std::move(*hf);
  s.term_index = TermIndex(index->begin(), index->end());
  s.counts = TermCounts::from_vocabulary(std::move(*index), *n);
  // Comes after latent_rank, term_factors and term_index are set, since it reads all three;
  // encode_text divides by the result.
  s.refresh_norms();
  return s;
}

std::expected<TermCounts, std::string> NmfState::decode_counts(std::span<const std::uint8_t> blob) {
  return term_counts_from_blob("NMFC", "nmf counts: vocabulary", blob);
}

}  // namespace corpus_providers::detail
