/*
 * Serves classification, labels, ancestors and graph lookups from documents that are parsed on
 * first use, each group behind its own once flag. The first call that needs the classification
 * tables goes through tables() to load_tables(), which also installs the shared word class table
 * and creates the novel token cache. If that build fails, table-backed calls give empty results or
 * the unavailable version, while the graph and the tagger weights load separately. The word class
 * table is swapped under a lock and handed out as a shared pointer, so a running classification
 * keeps the table it began with.
 */
#include "RazozuzAre/facility.hpp"

#include <stdexcept>

#include "RazozuzAre/fdc_code.hpp"

namespace lattice {

// Stops at the first document that cannot be used and returns its name with the reason, so no
// partial tables come out.
std::expected<LatticeTables, std::string> build_tables(const Documents& docs) {
  auto lexicon = read_document<CanonicalizationLexicon>(docs.lexicon);
  if (!lexicon) return std::unexpected("CanonicalizationLexicon: " + lexicon.error());
  auto frame = read_document<FdcFrame>(docs.frame);
  if (!frame) return std::unexpected("FdcFrame: " + frame.error());
  auto signatures = read_document<SignaturesFile>(docs.signatures);
  if (!signatures) return std::unexpected("SignaturesFile: " + signatures.error());
  SignatureIndex index = SignatureIndex::from(*signatures);
  signatures = {};  // release the document before the bigger structures are built
  auto ranker = FdcSemanticRanker::load(docs.semantic_metadata, docs.semantic_model);
  if (!ranker) return std::unexpected("semantic model refused: " + std::string(to_string(ranker.error())));
  auto word_classes = read_document<WordClassDocument>(docs.word_classes);
  if (!word_classes) return std::unexpected("WordClassTable: " + word_classes.error());
  // Copied before the lexicon is moved into the classifier below, after which its version could no
  // longer be relied on.
  std::string lexicon_version = lexicon->version;
  auto shared_ranker = std::make_shared<const FdcSemanticRanker>(std::move(*ranker));
  return LatticeTables{FdcClassifier(std::move(*lexicon), index, std::move(shared_ranker)), index.version,
                       std::move(lexicon_version), std::move(*frame), word_classes->table_version};
}

Facility::Facility(Documents docs) : Facility(docs, Options{}) {}

Facility::Facility(Documents docs, Options options) : docs_(docs), options_(std::move(options)) {}

void Facility::load_tables() {
  ++table_builds_;
  auto built = build_tables(docs_);
  if (!built) return;  // unavailable for the life of the facility; silent
  // Only a successful build reads the override file and sets up the pool.
  install_table(word_class_override_path(env()));
  std::call_once(novel_once_, [&] {
    NovelPoolSink sink = [](NovelSubmission) {};
    if (pool_configured(env())) {
      sink = [dir = pool_dir(env()), messages = options_.pool_messages](NovelSubmission s) {
        NovelPool::submit(dir, s, messages);
      };
    }
    novel_owner_ = std::make_unique<NovelTokenCache>(built->word_class_table_version, "other", "hmm-viterbi-3",
                                                     std::move(sink));
    // Published with release order and read with acquire in novel_cache(), so a thread that sees
    // the pointer also sees the finished cache.
    novel_.store(novel_owner_.get(), std::memory_order_release);
  });
  // Moved last, because the cache above still reads the table version from built.
  tables_.emplace(std::move(*built));
}

const LatticeTables* Facility::tables() {
  // A failed build returns normally and so uses up the flag, but an exception, such as the one for
  // a poisoned table lock, leaves it unset and the next call builds again.
  std::call_once(tables_once_, [this] { load_tables(); });
  return tables_ ? &*tables_ : nullptr;
}

bool Facility::fdc_available() { return tables() != nullptr; }

std::string Facility::fdc_data_version() {
  const auto* t = tables();
  return t ? t->signatures_version : std::string(kUnavailableVersion);
}

std::optional<std::string> Facility::fdc_label(std::string_view code) {
  const auto* t = tables();
  if (!t || code.empty()) return std::nullopt;
  for (const auto& e : t->frame.codes) {
    if (e.code == code) return e.label;
  }
  return std::nullopt;
}

std::optional<ClassificationTrace> Facility::trace(std::string_view text) {
  const auto* t = tables();
  if (!t) return std::nullopt;
  auto table = global_table();  // held until the classification ends
  return t->classifier.trace(text, *table, *this);
}

std::optional<std::string> Facility::classify(std::string_view text) {
  const auto* t = tables();
  if (!t) return std::nullopt;
  auto table = global_table();
  auto c = t->classifier.classify(text, *table, *this);
  if (!c) return std::nullopt;
  return std::move(c->code);
}

std::vector<std::string> Facility::fdc_ancestors(std::string_view code) {
  // The answer needs only the code text, yet it is withheld while the tables are unavailable, in
  // line with the other code lookups.
  if (!tables()) return {};
  return fdc_code::ancestors(code);
}

const QidClosure& Facility::graph() {
  std::call_once(graph_once_, [this] {
    auto doc = read_document<GraphFile>(docs_.graph);
    // An unreadable graph still yields a closure object, built from no document, so graph() has
    // something to refer to and does not read the document again.
    graph_.emplace(doc ? std::optional<GraphFile>(std::move(*doc)) : std::nullopt);
  });
  return *graph_;
}

std::vector<std::string> Facility::qid_closure(std::string_view qid) {
  // Returns before graph(), so an empty identifier does not trigger the load.
  if (qid.empty()) return {};
  return graph().closure(qid);
}

std::size_t Facility::qid_memo_size() { return graph().memo_size(); }

void Facility::ensure_global_table() {
  std::call_once(global_table_once_, [this] {
    auto doc = read_document<WordClassDocument>(docs_.word_classes);
    auto table = doc ? std::make_shared<const WordClassTable>(*doc) : std::make_shared<const WordClassTable>();
    *global_table_.lock() = std::move(table);
  });
}

std::shared_ptr<const WordClassTable> Facility::global_table() {
  ensure_global_table();
  try {
    // Copies the pointer under the lock; the table itself is then read without holding it.
    return *global_table_.lock();
  } catch (const platform::PoisonError&) {
    throw std::runtime_error("GLOBAL_TABLE read lock poisoned");
  }
}

void Facility::install_table(const std::filesystem::path& override_path) {
  // Built outside the lock; the override replaces the compiled lists wholly.
  std::shared_ptr<const WordClassTable> table;
  if (auto doc = WordClassTable::read_override(override_path)) {
    table = std::make_shared<const WordClassTable>(*doc);
  } else if (auto compiled = read_document<WordClassDocument>(docs_.word_classes)) {
    table = std::make_shared<const WordClassTable>(*compiled);
  } else {
    return;
  }
  // Uses up the once flag before the swap. Otherwise the first later call of global_table() would
  // run the default setup and overwrite the table installed here.
  ensure_global_table();
  std::shared_ptr<const WordClassTable> old;
  try {
    auto guard = global_table_.lock();
    old = std::exchange(*guard, std::move(table));
  } catch (const platform::PoisonError&) {
    throw std::runtime_error("GLOBAL_TABLE write lock poisoned");
  }
  // `old` is released here, outside the lock, unless a caller still holds it.
}

const TaggerWeights& Facility::tagger_weights() const {
  std::call_once(weights_once_, [this] {
    auto doc = read_document<ModelArtifact>(docs_.tagger_model);
    std::optional<TaggerWeights> w = doc ? TaggerWeights::from(*doc) : std::nullopt;
    // A model that cannot be read and one that TaggerWeights::from() refuses both end in the
    // built-in weights, so callers get usable weights either way.
    weights_ = w ? *w : TaggerWeights::built_in();
  });
  return weights_;
}

NovelTokenCache* Facility::novel_cache() const { return novel_.load(std::memory_order_acquire); }

}  // namespace lattice
