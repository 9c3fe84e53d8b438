#include "RazozuzAre/novel_pool.hpp"

#include <CanonJson/json.hpp>
#include <fmt/format.h>
#include <platform/clock.hpp>
#include <platform/files.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "unicode.hpp"

namespace lattice {

namespace fs = std::filesystem;

// ---- batch --------------------------------------------------------------------------------------

NovelTokenCache::NovelTokenCache(std::string table_version, std::string platform, std::string tagger_version,
                                 NovelPoolSink sink)
    : table_version_(std::move(table_version)),
      platform_(std::move(platform)),
      tagger_version_(std::move(tagger_version)),
      sink_(std::move(sink)) {}

void NovelTokenCache::record(std::string_view token, WordClass tag) {
  // The entry is made before the lock is taken; under it only the batch may grow, and a
  // push_back that runs out of memory leaves the batch as it was. The cache is one per process:
  // a lock poisoned by a moment of memory pressure would fail every estate's lattice calls
  // until a restart, so memory running out travels on as std::bad_alloc instead.
  NovelEntry entry{std::string(token), std::string(to_string(tag))};
  std::vector<NovelEntry> full;
  const bool is_full = batch_.with_lock_restoring(
      [&](std::vector<NovelEntry>& batch) {
        batch.push_back(std::move(entry));
        if (batch.size() < kNovelBatchSize) return false;
        full.swap(batch);
        return true;
      },
      platform::left_unchanged);
  if (!is_full) return;
  // Outside the lock: the sink does file work and prints.
  if (sink_) sink_(NovelSubmission{table_version_, platform_, tagger_version_, std::move(full)});
}

// ---- files --------------------------------------------------------------------------------------

namespace NovelPool {

std::string file_name(std::int64_t unix_nanos) {
  std::int64_t millis = 0, sub = 0;
  if (unix_nanos > 0) {
    millis = unix_nanos / 1'000'000;
    sub = unix_nanos % 1'000'000'000;
  }
  return fmt::format("pool_{:013}_{:08x}.json", millis, sub);
}

std::string serialise(const NovelSubmission& s) {
  std::string out = "{\n  \"table_version\": ";
  canon_json::write_json_string(s.table_version, out);
  out += ",\n  \"platform\": ";
  canon_json::write_json_string(s.platform, out);
  out += ",\n  \"tagger_version\": ";
  canon_json::write_json_string(s.tagger_version, out);
  out += ",\n  \"entries\": ";
  if (s.entries.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      out += i == 0 ? "\n    {\n      \"token\": " : ",\n    {\n      \"token\": ";
      canon_json::write_json_string(s.entries[i].token, out);
      out += ",\n      \"tag\": ";
      canon_json::write_json_string(s.entries[i].tag, out);
      out += "\n    }";
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

namespace {

// Creates `dir` and its missing parents, each private (0700): the pool holds words taken from
// users' texts. An existing non-directory fails with EEXIST.
std::error_code create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(e, std::generic_category());
  }
  return {};
}

constexpr int kNameTries = 4;

}  // namespace

void submit(const fs::path& dir, const NovelSubmission& submission,
            const std::function<void(std::string_view line)>& messages, const std::function<std::int64_t()>& clock) {
  auto say = [&](const std::string& line) {
    if (messages) {
      messages(line);
    } else {
      std::string l = line + "\n";
      std::fwrite(l.data(), 1, l.size(), stderr);
    }
  };
  if (auto ec = create_private_dirs(dir)) {
    say(fmt::format("novel pool: cannot create pool dir {}: {}", dir.string(), platform::os_error_text(ec.value())));
    return;
  }
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
      std::size_t count = 0;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++count;
      }
      if (count >= kPoolCap) {
        say(fmt::format("novel pool: {} files at cap ({}); discarding submission until reducer drains", count,
                        kPoolCap));
        return;
      }
    }
  }
  const std::string bytes = serialise(submission);
  // Never replace a file: a name already taken (same instant, or a clock before the epoch,
  // where every name is all zeros) takes a fresh clock reading; after a few tries the batch is
  // dropped with the write message.
  fs::path path;
  std::string failure;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    path = dir / file_name(clock ? clock() : platform::unix_now_nanos());
    auto r = platform::publish_file_exclusive(path, bytes, 0600);
    if (r && *r) return;
    failure = r ? platform::os_error_text(EEXIST) : r.error();
    if (!r) break;
  }
  say(fmt::format("novel pool: write {} failed: {}", path.string(), failure));
}

}  // namespace NovelPool

// ---- paths --------------------------------------------------------------------------------------

namespace {

// A setting's value when it is set and valid UTF-8 (possibly empty).
std::optional<std::string> setting(const platform::EnvSnapshot* env, const char* name) {
  std::optional<std::string> v;
  if (env) {
    if (auto it = env->find(name); it != env->end()) v = it->second;
  } else {
    v = platform::env_get(name);
  }
  if (!v) return std::nullopt;
  for (std::size_t i = 0; i < v->size();) {
    auto d = platform::utf8::decode_one(*v, i);
    if (!d.valid) return std::nullopt;
    i += d.len;
  }
  return v;
}

}  // namespace

fs::path local_data_dir(const platform::EnvSnapshot* env) { return platform::local_app_data_dir(env); }

bool pool_configured(const platform::EnvSnapshot* env) {
  auto v = setting(env, "LATTICE_POOL_DIR");
  return v && !v->empty();
}

fs::path pool_dir(const platform::EnvSnapshot* env) {
  if (auto v = setting(env, "LATTICE_POOL_DIR"); v && !v->empty()) return *v;
  fs::path base;
  if (auto x = setting(env, "XDG_DATA_HOME"); x && !x->empty()) {
    base = *x;
  } else {
    base = local_data_dir(env);
  }
  return base / "tolvane" / "lattice" / "pool";
}

fs::path word_class_override_path(const platform::EnvSnapshot* env) {
  fs::path dir = pool_dir(env);
  // Trailing separators name the same directory.
  while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  // Without a parent (a root) the file lies in the pool directory itself; a single relative
  // name has the empty parent, i.e. the working directory.
  if (!dir.has_relative_path()) return dir / "WordClassTable.json";
  return dir.parent_path() / "WordClassTable.json";
}

}  // namespace lattice
