#pragma once
// The unknown-word pool: words the word-class table does not list are collected with their tag
// in batches of 50; each full batch goes to a sink, which either writes it as one file into the
// pool directory (capped at 500 entries) or drops it. The program only ever adds pool files; an
// outside reducer drains them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/env.hpp>
#include <platform/sync.hpp>

#include "RazozuzAre/word_class.hpp"

namespace lattice {

struct NovelEntry {
  std::string token;  // the lower-case word
  std::string tag;    // "NOUN", "VERB" or "OTHER"
};

struct NovelSubmission {
  std::string table_version;
  std::string platform;
  std::string tagger_version;
  std::vector<NovelEntry> entries;  // in recording order
};

using NovelPoolSink = std::function<void(NovelSubmission)>;

inline constexpr std::size_t kNovelBatchSize = 50;
inline constexpr std::size_t kPoolCap = 500;

class NovelTokenCache {
 public:
  NovelTokenCache(std::string table_version, std::string platform, std::string tagger_version, NovelPoolSink sink);

  // Appends under the batch lock; a full batch is taken out and handed to the sink after the
  // lock is released, so file work never blocks other recorders. Memory running out throws
  // std::bad_alloc and leaves the batch lock usable; a batch lock poisoned otherwise throws.
  void record(std::string_view token, WordClass tag);

 private:
  std::string table_version_, platform_, tagger_version_;
  NovelPoolSink sink_;
  platform::PoisonableMutex<std::vector<NovelEntry>> batch_;
};

namespace NovelPool {
// Writes one submission as a new file in `dir`. Failures are reported on standard error as
// "novel pool: ..." lines (or to `messages` when given) and drop the submission.
// `clock` (nanoseconds since the epoch) replaces the system clock when given.
void submit(const std::filesystem::path& dir, const NovelSubmission& submission,
            const std::function<void(std::string_view line)>& messages = {},
            const std::function<std::int64_t()>& clock = {});

// The file name for one clock reading (nanoseconds since the epoch; before it, both numbers 0).
std::string file_name(std::int64_t unix_nanos);

// The file content: pretty JSON, two-space indent, keys in the reducer's order, no final line feed.
std::string serialise(const NovelSubmission& submission);
}  // namespace NovelPool

// Paths. `env` is read instead of the live environment when given. Values that are not valid
// UTF-8 count as unset.
std::filesystem::path local_data_dir(const platform::EnvSnapshot* env = nullptr);
std::filesystem::path pool_dir(const platform::EnvSnapshot* env = nullptr);
std::filesystem::path word_class_override_path(const platform::EnvSnapshot* env = nullptr);
// True when LATTICE_POOL_DIR is set, valid UTF-8 and not empty: only then is the pool written.
bool pool_configured(const platform::EnvSnapshot* env = nullptr);

}  // namespace lattice
