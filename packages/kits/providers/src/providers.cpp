/*
 * Puts four trainable models behind one provider template and adds a fifth provider that embeds a
 * text through its classification code. What differs between models sits in small overloads chosen
 * by the state type, and the template's methods forward to them. Training, observing, resetting
 * and restoring change the owned state in place, with no lock taken here. Loading a basis instead
 * builds a separate provider and leaves the current one alone. The binary methods derive their
 * codes by hashing the same float vectors that the float methods return.
 */
#include "CorpusProviders/providers.hpp"

#include <fmt/format.h>

#include <DadirivorER/float_simhash.hpp>
#include <RazozuzAre/lattice.hpp>

#include "factor_cores.hpp"
#include "fdc_core.hpp"
#include "ppmi_core.hpp"
#include "random_indexing_core.hpp"

namespace corpus_providers {

namespace detail {
namespace {

// How the one provider class reaches each model. Everything else (the embedding operations'
// shared rules, blob failures, the boxed copies) is written once below.
std::uint64_t seed_of(const RandomIndexingState& s) { return s.seed; }
std::uint64_t seed_of(const PpmiState& s) { return s.seed; }
// The factor models keep a seed just for hashing. NMF's init_seed is a separate field and plays no
// part here.
std::uint64_t seed_of(const LsaState& s) { return s.simhash_seed; }
std::uint64_t seed_of(const NmfState& s) { return s.simhash_seed; }

bool untrained(const RandomIndexingState& s) { return s.context.empty(); }
bool untrained(const PpmiState& s) { return s.basis.empty(); }
// Either part missing means no embedding is possible. After a reset term_index may still be
// filled, so the empty term_factors is what marks the state as untrained.
bool untrained(const LsaState& s) { return s.term_factors.empty() || s.term_index.empty(); }
bool untrained(const NmfState& s) { return s.term_factors.empty() || s.term_index.empty(); }

std::string miss_text(const RandomIndexingState& s, std::size_t tokens) {
  return fmt::format("random-indexing: vocab size {}, but 0 of {} query token(s) matched", s.context.size(), tokens);
}
// Reports the basis size, which is what the lookup uses. It can differ from vocab_size, which
// counts the co-occurrence rows.
std::string miss_text(const PpmiState& s, std::size_t tokens) {
  return fmt::format("ppmi: vocab size {}, but 0 of {} query token(s) matched", s.basis.size(), tokens);
}
std::string miss_text(const LsaState& s, std::size_t tokens) {
  return fmt::format("lsa: reduced vocab size {}, but 0 of {} query token(s) matched", s.term_index.size(), tokens);
}
std::string miss_text(const NmfState& s, std::size_t tokens) {
  return fmt::format("nmf: reduced vocab size {}, but 0 of {} query token(s) matched", s.term_index.size(), tokens);
}

// There is no separate fit step for this model: the texts are observed one by one and flush closes
// the run.
void train(RandomIndexingState& s, std::span<const std::string> texts) {
  for (const auto& t : texts) s.observe(t);
  s.flush();
}
// Counts add up across calls, since nothing clears them first: training twice on the same texts
// doubles every count, and the fit covers all text seen so far.
void train(PpmiState& s, std::span<const std::string> texts) {
  for (const auto& t : texts) s.count_text(t);
  s.fit();
}
// Shared by LSA and NMF, whose states both have `counts` and `fit`. All documents are added before
// the single fit.
template <class S>
void train_factors(S& s, std::span<const std::string> texts) {
  for (const auto& t : texts) s.counts.add_document(t);
  s.fit();
}
void train(LsaState& s, std::span<const std::string> texts) { train_factors(s, texts); }
void train(NmfState& s, std::span<const std::string> texts) { train_factors(s, texts); }

void observe(RandomIndexingState& s, std::string_view text) { s.observe(text); }
// Only the counts change here. No fit follows, so the basis stays as it was until train is called.
void observe(PpmiState& s, std::string_view text) { s.count_text(text); }
void observe(LsaState& s, std::string_view text) { s.counts.observe_document(text); }
void observe(NmfState& s, std::string_view text) { s.counts.observe_document(text); }

// Swapping with an empty container, here and in the other resets, releases the memory that a plain
// clear could hold on to.
void reset(RandomIndexingState& s) {
  s.flush();
  std::unordered_map<std::string, SparseVec>().swap(s.context);
}
// Both the basis and the counts go, so later training starts from nothing.
void reset(PpmiState& s) {
  std::unordered_map<std::string, SparseVec>().swap(s.basis);
  s.counts = PpmiCounts{};
}
// Drops the fitted values only. The term counts stay, so vocab_size is unchanged and a later train
// call adds to them.
void reset(LsaState& s) {
  std::vector<float>().swap(s.idf);
  Rows().swap(s.doc_factors);
  Rows().swap(s.term_factors);
  std::vector<float>().swap(s.singular_values);
}
void reset(NmfState& s) {
  Rows().swap(s.term_factors);
  Rows().swap(s.doc_factors);
}

std::size_t vocab_size(const RandomIndexingState& s) { return s.context.size(); }
// Counts centre tokens with a row. A state decoded from a basis has no counts and so reports 0,
// though it can embed text.
std::size_t vocab_size(const PpmiState& s) { return s.vocab_size(); }
std::size_t vocab_size(const LsaState& s) { return s.counts.vocabulary_size(); }
std::size_t vocab_size(const NmfState& s) { return s.counts.vocabulary_size(); }

std::size_t width(const RandomIndexingState&) { return kWidth; }
std::size_t width(const PpmiState&) { return kWidth; }
// The factor models have no fixed width: it is the latent rank, which is 0 in a new state.
std::size_t width(const LsaState& s) { return s.latent_rank; }
std::size_t width(const NmfState& s) { return s.latent_rank; }

Blob basis_blob(const RandomIndexingState& s) { return s.encode("RIB1"); }
Blob basis_blob(const PpmiState& s) { return s.encode_basis(); }
Blob basis_blob(const LsaState& s) { return s.encode_basis(); }
Blob basis_blob(const NmfState& s) { return s.encode_basis(); }

// Random indexing uses one encoder for both blobs and tells them apart by the tag. The other
// models write their counts separately from their basis.
Blob counts_blob(const RandomIndexingState& s) { return s.encode("RICT"); }
Blob counts_blob(const PpmiState& s) { return s.encode_counts(); }
Blob counts_blob(const LsaState& s) { return s.encode_counts(); }
Blob counts_blob(const NmfState& s) { return s.encode_counts(); }

// Every provider's counts go to the store in pieces straight from its state: random
// indexing's from its vectors (2,048 floats a token: the largest blob by far), PPMI's from its
// pair maps, LSA's and NMF's from their vocabularies. None is built whole to be written.
corpus_kit::BlobPieces counts_pieces(const RandomIndexingState& s) { return s.pieces("RICT"); }
corpus_kit::BlobPieces counts_pieces(const PpmiState& s) { return s.counts_pieces(); }
corpus_kit::BlobPieces counts_pieces(const LsaState& s) { return s.counts_pieces(); }
corpus_kit::BlobPieces counts_pieces(const NmfState& s) { return s.counts_pieces(); }

// A new state from a basis blob; the receiver is never consulted.
template <class S>
std::expected<S, std::string> from_basis(std::span<const std::uint8_t> blob);
// Explicit specialisations are used because the argument is the same for every model and only the
// return type differs, so overloading could not choose.
template <>
std::expected<RandomIndexingState, std::string> from_basis(std::span<const std::uint8_t> blob) {
  return RandomIndexingState::decode(blob, "RIB1");
}
template <>
std::expected<PpmiState, std::string> from_basis(std::span<const std::uint8_t> blob) {
  return PpmiState::decode_basis(blob);
}
template <>
std::expected<LsaState, std::string> from_basis(std::span<const std::uint8_t> blob) {
  return LsaState::decode_basis(blob);
}
template <>
std::expected<NmfState, std::string> from_basis(std::span<const std::uint8_t> blob) {
  return NmfState::decode_basis(blob);
}

// Replaces the counts only when the whole blob decodes.
std::expected<void, std::string> restore(RandomIndexingState& s, std::span<const std::uint8_t> blob) {
  auto d = RandomIndexingState::decode(blob, "RICT");
  if (!d) return std::unexpected(d.error());
  // Reached only after a successful decode, so a bad blob leaves the state untouched. Only the
  // vectors are taken over; the id, version and seed of the blob are dropped.
  s.flush();
  s.context = std::move(d->context);
  return {};
}
// The basis is not refitted: embeddings go on using the old one until the next train call, which
// then builds on the restored counts.
std::expected<void, std::string> restore(PpmiState& s, std::span<const std::uint8_t> blob) {
  auto d = PpmiState::decode_counts(blob);
  if (!d) return std::unexpected(d.error());
  s.counts = std::move(*d);
  return {};
}
std::expected<void, std::string> restore(LsaState& s, std::span<const std::uint8_t> blob) {
  auto d = LsaState::decode_counts(blob);
  if (!d) return std::unexpected(d.error());
  s.counts = std::move(*d);
  return {};
}
std::expected<void, std::string> restore(NmfState& s, std::span<const std::uint8_t> blob) {
  auto d = NmfState::decode_counts(blob);
  if (!d) return std::unexpected(d.error());
  s.counts = std::move(*d);
  return {};
}

// No vector gives a default code rather than an error, so callers of the binary methods cannot
// tell an unknown text from an empty one by the result's status.
Code256 code_of(const std::optional<std::vector<float>>& v, std::uint64_t seed) {
  if (!v) return Code256{};
  return dadirivor_er::simhash_f32(*v, seed);
}

}  // namespace
}  // namespace detail

template <class State>
TrainableProvider<State>::TrainableProvider(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because deleting through the unique_ptr needs State to be a complete type.
template <class State>
TrainableProvider<State>::~TrainableProvider() = default;

template <class State>
std::string TrainableProvider<State>::model_id() const {
  return s_->id;
}
template <class State>
std::string TrainableProvider<State>::model_version() const {
  return s_->version;
}

// Has no failure path, which the batch method relies on. A text without known tokens gives the
// default code, where embed_float would report a miss.
template <class State>
vector_kit::Result<Code256> TrainableProvider<State>::embed_binary(std::string_view text) const {
  return detail::code_of(s_->encode_text(text).vector, detail::seed_of(*s_));
}

// An untrained model, an empty text and a text without tokens give an empty vector. The error is
// kept for a trained model that knows none of the tokens: three unknown words end as "0 of 3 query
// token(s) matched".
template <class State>
vector_kit::Result<std::vector<float>> TrainableProvider<State>::embed_float(std::string_view text) const {
  if (detail::untrained(*s_) || text.empty()) return std::vector<float>{};
  auto e = s_->encode_text(text);
  if (e.tokens == 0) return std::vector<float>{};
  // Known tokens may still yield no vector, and that counts as empty, not as a miss.
  if (e.matched > 0) return e.vector ? std::move(*e.vector) : std::vector<float>{};
  return std::unexpected(vector_kit::VectorError::vocab_miss(detail::miss_text(*s_, e.tokens)));
}

// Encodes the text once for both results. Like embed_binary it reports no miss: the floats stay
// empty and the code is the default one.
template <class State>
vector_kit::Result<BothEmbeddings> TrainableProvider<State>::embed_both(std::string_view text) const {
  auto e = s_->encode_text(text);
  BothEmbeddings out;
  // The code must be computed before the next line moves the vector out.
  out.code = detail::code_of(e.vector, detail::seed_of(*s_));
  if (e.vector) out.floats = std::move(*e.vector);
  return out;
}

template <class State>
vector_kit::Result<std::vector<Code256>> TrainableProvider<State>::embed_binary_batch(
    std::span<const std::string> texts) const {
  std::vector<Code256> out;
  out.reserve(texts.size());
  // Dereferencing without a check is valid because embed_binary returns a value on every path.
  // Results keep the order of the texts.
  for (const auto& t : texts) out.push_back(*embed_binary(t));
  return out;
}

template <class State>
void TrainableProvider<State>::train(std::span<const std::string> texts) {
  // The detail:: prefix is required: inside the class the bare name would find the member function
  // and hide the overloads.
  detail::train(*s_, texts);
}

template <class State>
std::vector<std::uint8_t> TrainableProvider<State>::serialize_basis() const {
  return detail::basis_blob(*s_);
}

// Does the same work as provider_from_basis and only converts the owning pointer to the embedder
// interface.
template <class State>
corpus_kit::Result<std::unique_ptr<vector_kit::Embedder>> TrainableProvider<State>::embedder_from_basis(
    std::span<const std::uint8_t> blob) const {
  auto p = provider_from_basis(blob);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<vector_kit::Embedder>(std::move(*p));
}

template <class State>
void TrainableProvider<State>::reset() {
  detail::reset(*s_);
}

// This object supplies nothing but its State type. The decoder's plain string becomes a decoding
// error, and the decoded state moves into a new provider that owns it.
template <class State>
corpus_kit::Result<std::unique_ptr<EmbeddingProvider>> TrainableProvider<State>::provider_from_basis(
    std::span<const std::uint8_t> blob) const {
  auto s = detail::from_basis<State>(blob);
  if (!s) return std::unexpected(corpus_kit::CorpusError::decoding(std::move(s.error())));
  return std::unique_ptr<EmbeddingProvider>(
      std::make_unique<TrainableProvider<State>>(std::make_unique<State>(std::move(*s))));
}

template <class State>
void TrainableProvider<State>::observe(std::string_view text) {
  detail::observe(*s_, text);
}

template <class State>
std::vector<std::uint8_t> TrainableProvider<State>::serialize_counts() const {
  return detail::counts_blob(*s_);
}

template <class State>
corpus_kit::BlobPieces TrainableProvider<State>::counts_pieces() const {
  return detail::counts_pieces(*s_);
}

// On failure the state is as before, since each restore overload decodes the whole blob before
// assigning.
template <class State>
corpus_kit::Status TrainableProvider<State>::restore_counts(std::span<const std::uint8_t> blob) {
  if (auto r = detail::restore(*s_, blob); !r) {
    return std::unexpected(corpus_kit::CorpusError::decoding(std::move(r.error())));
  }
  return {};
}

template <class State>
std::uint64_t TrainableProvider<State>::vocab_size() const {
  return detail::vocab_size(*s_);
}

template <class State>
std::size_t TrainableProvider<State>::width() const {
  return detail::width(*s_);
}

// The method bodies live in this source file, so other translation units can link only against the
// types instantiated here. A new model needs its own line as well as the overloads above.
template class TrainableProvider<detail::RandomIndexingState>;
template class TrainableProvider<detail::PpmiState>;
template class TrainableProvider<detail::LsaState>;
template class TrainableProvider<detail::NmfState>;

std::unique_ptr<RandomIndexingProvider> new_random_indexing_provider() {
  return std::make_unique<RandomIndexingProvider>(std::make_unique<detail::RandomIndexingState>());
}

std::unique_ptr<PpmiProvider> new_ppmi_provider() {
  return std::make_unique<PpmiProvider>(std::make_unique<detail::PpmiState>());
}

// A rank of 0 is raised to 1, while sweeps is passed on unchanged and may be 0.
std::unique_ptr<LsaProvider> new_lsa_provider(std::size_t rank, std::size_t sweeps, std::uint64_t simhash_seed) {
  auto s = std::make_unique<detail::LsaState>();
  s->rank = std::max<std::size_t>(rank, 1);
  s->sweeps = sweeps;
  s->simhash_seed = simhash_seed;
  return std::make_unique<LsaProvider>(std::move(s));
}

std::unique_ptr<NmfProvider> new_nmf_provider(std::size_t rank, std::size_t iterations, std::uint64_t init_seed,
                                              std::uint64_t simhash_seed) {
  // Both rank and iterations are raised to at least 1; the two seeds are stored as given.
  auto s = std::make_unique<detail::NmfState>();
  s->rank = std::max<std::size_t>(rank, 1);
  s->iterations = std::max<std::size_t>(iterations, 1);
  s->init_seed = init_seed;
  s->simhash_seed = simhash_seed;
  return std::make_unique<NmfProvider>(std::move(s));
}

// ---- fdc-v1 ---------------------------------------------------------------------------------

FdcProvider::FdcProvider() : cache_(std::make_unique<detail::FdcUnitCache>()) {}
FdcProvider::~FdcProvider() = default;

// Classifies the text, lists the code's ancestors and sums their units. An empty text or one
// without a code gives an empty vector, which the other methods here take as "no embedding".
std::vector<float> FdcProvider::encode_text(std::string_view text) const {
  if (text.empty()) return {};
  auto code = lattice::classify(text);
  if (!code || code->empty()) return {};
  auto chain = lattice::fdc_ancestors(*code);
  // The code goes last because position sets the weight: after two ancestors with weights 1 and
  // 1/2 it gets 1/3.
  chain.push_back(*code);
  auto v = detail::fdc_vector_of_chain(chain, *cache_);
  return v ? std::move(*v) : std::vector<float>{};
}

vector_kit::Result<Code256> FdcProvider::embed_binary(std::string_view text) const {
  auto v = encode_text(text);
  // Returns before hashing, so an unclassified text gets the default code and not the hash of an
  // empty vector.
  if (v.empty()) return Code256{};
  return dadirivor_er::simhash_f32(v, kFdcSeed);
}

// Unlike the trainable providers, this one reports no vocabulary miss: an unclassified text is a
// successful, empty result.
vector_kit::Result<std::vector<float>> FdcProvider::embed_float(std::string_view text) const {
  return encode_text(text);
}

// Classifies once for both results; the code keeps its default when there are no floats.
vector_kit::Result<BothEmbeddings> FdcProvider::embed_both(std::string_view text) const {
  BothEmbeddings out;
  out.floats = encode_text(text);
  if (!out.floats.empty()) out.code = dadirivor_er::simhash_f32(out.floats, kFdcSeed);
  return out;
}

vector_kit::Result<std::vector<Code256>> FdcProvider::embed_binary_batch(std::span<const std::string> texts) const {
  std::vector<Code256> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(*embed_binary(t));
  return out;
}

// Builds a fresh, untrained set on each call, owned by the returned list. The ranks and round
// counts repeat the defaults of the state types, but the seeds must be passed because those
// default to 0.
std::vector<EmbeddingModel> build_embedding_providers() {
  std::vector<EmbeddingModel> out;
  using Kind = EmbeddingModel::Kind;
  out.push_back(EmbeddingModel::trainable(Kind::RandomIndexing, new_random_indexing_provider()));
  out.push_back(EmbeddingModel::trainable(Kind::Ppmi, new_ppmi_provider()));
  out.push_back(EmbeddingModel::trainable(Kind::Lsa, new_lsa_provider(64, 30, kLsaSeed)));
  out.push_back(EmbeddingModel::trainable(Kind::Nmf, new_nmf_provider(32, 100, kNmfInitSeed, kNmfSeed)));
  out.push_back(EmbeddingModel::custom(std::make_unique<FdcProvider>()));
  return out;
}

}  // namespace corpus_providers
