#pragma once
// The lattice facility over a set of reference documents: the tables behind the accessors,
// built once on first use, and the process-wide records beside them (current word-class table,
// tagger weights, unknown-word batch, QID graph and closure memo).
//
// The program has one facility over the compiled documents (lattice.hpp). Tools and tests make
// their own over documents they hold; a new facility behaves like a fresh process.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/env.hpp>
#include <platform/sync.hpp>

#include "RazozuzAre/documents.hpp"
#include "RazozuzAre/fdc_matcher.hpp"
#include "RazozuzAre/novel_pool.hpp"
#include "RazozuzAre/qid_closure.hpp"
#include "RazozuzAre/word_class.hpp"

namespace lattice {

inline constexpr std::string_view kUnavailableVersion = "0.0.0-unavailable";

struct LatticeTables {
  FdcClassifier classifier;
  std::string signatures_version;  // the FDC data version
  std::string lexicon_version;
  FdcFrame frame;
  std::string word_class_table_version;  // of the compiled word-class document
};

// Reads every table document and builds the classifier, as the facility's first use does,
// without touching the word-class override, the pool or the environment. The error names the
// document or check that failed; the facility drops it, the data generator shows it.
std::expected<LatticeTables, std::string> build_tables(const Documents& docs);

class Facility final : public WordClassContext {
 public:
  struct Options {
    // Read instead of the live environment (LATTICE_POOL_DIR, XDG_DATA_HOME, LOCALAPPDATA, USERPROFILE).
    std::optional<platform::EnvSnapshot> env;
    // Where "novel pool: " lines go; standard error when empty.
    std::function<void(std::string_view)> pool_messages;
  };

  explicit Facility(Documents docs);
  Facility(Documents docs, Options options);
  Facility(const Facility&) = delete;
  Facility& operator=(const Facility&) = delete;

  // The accessors: never fail, print nothing, build the tables on first use while other
  // callers wait.
  bool fdc_available();
  std::string fdc_data_version();
  std::optional<std::string> fdc_label(std::string_view code);
  std::optional<std::string> classify(std::string_view text);
  std::vector<std::string> fdc_ancestors(std::string_view code);
  // Independent of the tables: works from the graph document alone.
  std::vector<std::string> qid_closure(std::string_view qid);

  // The tables, or null when they could not be built.
  const LatticeTables* tables();
  // A classification with what each station said (tables unavailable: none).
  std::optional<ClassificationTrace> trace(std::string_view text);

  // The current word-class table; a handle taken stays valid and unchanged across installs.
  std::shared_ptr<const WordClassTable> global_table();
  // Installs the override file's table, else the compiled one; unchanged when neither reads.
  void install_table(const std::filesystem::path& override_path);

  const TaggerWeights& tagger_weights() const override;
  NovelTokenCache* novel_cache() const override;  // null until the tables are built

  std::size_t table_builds() const { return table_builds_.load(); }
  std::size_t qid_memo_size();

 private:
  void load_tables();
  void ensure_global_table();
  const QidClosure& graph();
  const platform::EnvSnapshot* env() const { return options_.env ? &*options_.env : nullptr; }

  Documents docs_;
  Options options_;

  std::once_flag tables_once_;
  std::optional<LatticeTables> tables_;
  std::atomic<std::size_t> table_builds_{0};

  std::once_flag global_table_once_;
  platform::PoisonableMutex<std::shared_ptr<const WordClassTable>> global_table_;

  mutable std::once_flag weights_once_;
  mutable TaggerWeights weights_{};

  std::once_flag novel_once_;
  std::unique_ptr<NovelTokenCache> novel_owner_;
  std::atomic<NovelTokenCache*> novel_{nullptr};  // published with release once set up

  std::once_flag graph_once_;
  std::optional<QidClosure> graph_;
};

}  // namespace lattice
