// A SQLite estate's sidecar across openings: when it is trusted, and the files it must not
// be trusted with (a crash after a commit, forged or foreign files).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "engine/resident.hpp"
#include "vector_test_support.hpp"

namespace vector_kit::testing {
namespace {

namespace fs = std::filesystem;

struct Estate {
  platform::TempDir dir;
  fs::path sidecar() const { return dir.path() / "estate.vectors.vec"; }
  // A new backend (connection) and a store over it; `backend` keeps the latest.
  std::shared_ptr<VectorStore> open() {
    backend = open_sqlite(dir.path());
    return VectorStore::open(backend, VectorStore::sidecar_path(backend));
  }
  odi::StorageBackendPtr backend;
};

std::vector<VectorWrite> items(int n, std::uint8_t seed) {
  std::vector<VectorWrite> w;
  for (int i = 0; i < n; ++i) w.push_back(binary_write("item" + std::to_string(i), static_cast<std::uint8_t>(seed + i)));
  return w;
}

// Three codes written and their sidecar persisted, through a store that is closed again.
::testing::AssertionResult persist_three(Estate& e) {
  auto s = e.open();
  if (auto r = s->insert_batch(items(3, 1)); !r) return ::testing::AssertionFailure() << "insert_batch failed";
  if (auto r = s->persist_resident(); !r) return ::testing::AssertionFailure() << "persist_resident failed";
  return ::testing::AssertionSuccess();
}

// The codes a store holds live, by item.
std::map<std::string, Code256> live_codes(VectorStore& store) {
  return VectorStoreAccess::with_state(store, [](VectorStoreState& s) {
    std::map<std::string, Code256> out;
    const auto& a = s.arrays.arrays();
    for (std::size_t i = 0; i < a.slot_count; ++i) {
      if (!a.is_live(i)) continue;
      Code256 c{};
      std::copy_n(a.slot(i).data(), 32, c.begin());
      out[std::string(a.keys[i].item_id)] = c;
    }
    return out;
  });
}

std::map<std::string, Code256> codes_of(const std::vector<VectorWrite>& writes) {
  std::map<std::string, Code256> out;
  for (const auto& w : writes) std::copy_n(w.payload.bytes.begin(), 32, out[w.item_id].begin());
  return out;
}

std::uint64_t files_written(VectorStore& s) {
  return VectorStoreAccess::with_state(s, [](VectorStoreState& st) { return st.arrays.files_written(); });
}

TEST(SidecarLoad, WrittenWhenMissingOrLaggingAndTrustedWhenCurrent) {
  Estate e;
  {
    auto s = e.open();
    ASSERT_TRUE(s->ensure_loaded().has_value());
    EXPECT_FALSE(fs::exists(e.sidecar()));  // no Binary rows, no file: none written
    EXPECT_EQ(files_written(*s), 0u);
    ASSERT_TRUE(s->insert_batch(items(4, 1)).has_value());
    ASSERT_TRUE(s->rebuild_index().has_value());
  }
  fs::remove(e.sidecar());
  {
    auto s = e.open();  // rows but no file: rebuilt from the table, file written
    ASSERT_TRUE(s->ensure_loaded().has_value());
    EXPECT_EQ(files_written(*s), 1u);
    EXPECT_EQ(live_codes(*s), codes_of(items(4, 1)));
  }
  const auto before = read_bytes(e.sidecar());
  {
    auto s = e.open();  // the file matches: taken as it is, not rewritten
    ASSERT_TRUE(s->ensure_loaded().has_value());
    EXPECT_EQ(files_written(*s), 0u);
    EXPECT_EQ(live_codes(*s), codes_of(items(4, 1)));
  }
  EXPECT_EQ(read_bytes(e.sidecar()), before);
}

// replace_model_vectors commits new codes for the same items; the sidecar on disk still holds
// the old ones, with the same live count. The next opening must serve the new codes.
TEST(SidecarLoad, StaleCodesWithEqualCountAreNotTrusted) {
  Estate e;
  {
    auto s = e.open();
    ASSERT_TRUE(s->insert_batch(items(5, 1)).has_value());
    ASSERT_TRUE(s->persist_resident().has_value());
  }
  const auto stale = read_bytes(e.sidecar());
  {
    auto s = e.open();
    ASSERT_TRUE(s->replace_model_vectors("m", items(5, 100)).has_value());
  }
  { std::ofstream(e.sidecar(), std::ios::binary | std::ios::trunc) << stale; }  // as if the rewrite never happened
  auto s = e.open();
  ASSERT_TRUE(s->ensure_loaded().has_value());
  EXPECT_EQ(live_codes(*s), codes_of(items(5, 100)));
  EXPECT_EQ(files_written(*s), 1u);  // rebuilt from the table and written afresh
}

TEST(SidecarLoad, ForgedFilesAreRebuiltFromTheTable) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> forge;
  } cases[] = {
      // Stride 8 with the slot count scaled: it would decode as four times as many slots.
      {"stride_8", [](const std::string& good) {
         std::string f = good;
         f[7] = 8;
         return f;
       }},
      {"float_kind", [](const std::string& good) {
         std::string f = good;
         f[6] = 1;
         return f;
       }},
      {"no_generation", [](const std::string& good) { return good.substr(0, good.size() - 24); }},
      {"garbage", [](const std::string&) { return std::string("VEC1\x02"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Estate e;
    ASSERT_TRUE(persist_three(e));
    const auto good = read_bytes(e.sidecar());
    { std::ofstream(e.sidecar(), std::ios::binary | std::ios::trunc) << c.forge(good); }
    for (int opening = 0; opening < 2; ++opening) {  // the first rewrites the file; the second trusts it
      auto s = e.open();
      ASSERT_TRUE(s->ensure_loaded().has_value());
      EXPECT_EQ(live_codes(*s), codes_of(items(3, 1)));
      EXPECT_EQ(files_written(*s), opening == 0 ? 1u : 0u);
    }
  }
}

// A process killed after its batch committed, before the sidecar caught up: the file still
// holds the old codes of the same items, and the same count.
TEST(SidecarLoad, ChildKilledBetweenCommitAndSidecarWrite) {
  Estate e;
  {
    auto s = e.open();
    ASSERT_TRUE(s->insert_batch(items(10, 1)).has_value());
    ASSERT_TRUE(s->persist_resident().has_value());
  }
  const auto file_before = read_bytes(e.sidecar());
  const auto rewritten = std::vector<VectorWrite>{binary_write("item3", 200), binary_write("item7", 201)};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = e.open();
    if (!s->ensure_loaded()) ::_exit(2);
    auto committed = e.backend->with_transaction([&](odi::StorageView&) -> odi::Status {
      return s->insert_batch(rewritten) ? odi::Status{} : std::unexpected(odi::StorageError::backend("insert"));
    });
    if (!committed) ::_exit(3);
    ::kill(::getpid(), SIGKILL);  // committed; the deferred sidecar write never happens
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(read_bytes(e.sidecar()), file_before);  // the window the test is about

  auto s = e.open();
  ASSERT_TRUE(s->ensure_loaded().has_value());
  auto want = codes_of(items(10, 1));
  for (const auto& [item, code] : codes_of(rewritten)) want[item] = code;
  EXPECT_EQ(live_codes(*s), want);
}

// A caller that rolls back after the sidecar was written: the file records a generation the
// table never committed.
TEST(SidecarLoad, FileWrittenInsideARolledBackTransactionIsNotTrusted) {
  Estate e;
  {
    auto s = e.open();
    ASSERT_TRUE(s->ensure_loaded().has_value());
    auto rolled = e.backend->with_transaction([&](odi::StorageView&) -> odi::Status {
      EXPECT_TRUE(s->insert_batch(items(3, 1)).has_value());  // the first append writes the file
      return std::unexpected(odi::StorageError::backend("caller gives up"));
    });
    ASSERT_FALSE(rolled.has_value());
    ASSERT_TRUE(fs::exists(e.sidecar()));
  }
  auto s = e.open();
  ASSERT_TRUE(s->ensure_loaded().has_value());
  EXPECT_TRUE(live_codes(*s).empty());
}

TEST(SidecarLoad, IngestWritesTheFileGeometricallyNotPerBatch) {
  Estate e;
  auto s = e.open();
  ASSERT_TRUE(s->ensure_loaded().has_value());
  for (int batch = 0; batch < 64; ++batch) {
    std::vector<VectorWrite> w;
    for (int i = 0; i < 16; ++i) w.push_back(binary_write(std::to_string(batch) + "/" + std::to_string(i), 1));
    ASSERT_TRUE(s->insert_batch(w).has_value());
  }
  ASSERT_TRUE(s->rebuild_index().has_value());
  const auto [files, bytes] = VectorStoreAccess::with_state(
      *s, [](VectorStoreState& st) { return std::pair{st.arrays.files_written(), st.arrays.bytes_written()}; });
  const auto final_size = fs::file_size(e.sidecar());
  EXPECT_LE(files, 10u);  // 1, 2, 4, ... batches' worth, and the end of the busy period
  EXPECT_LE(bytes, 3 * final_size);
  EXPECT_EQ(live_codes(*s).size(), 1024u);
}


// ---- files that are not the store's sidecar --------------------------------------------------

// Runs `body` in a child process and waits until it exits, killing it when it outgrows a
// gigabyte or has not finished after two minutes (a load that reads without bound or waits for
// ever). Empty when the child exited with 0, else why not.
std::string run_bounded(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) ::_exit(body());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto stop = [&](std::string why) {
    ::kill(child, SIGKILL);
    int ignored = 0;
    ::waitpid(child, &ignored, 0);
    return why;
  };
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      return WIFEXITED(status) ? "child exited with " + std::to_string(WEXITSTATUS(status)) : "child was killed";
    }
    std::ifstream statm("/proc/" + std::to_string(child) + "/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    if (resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) > (std::uint64_t{1} << 30))
      return stop("child outgrew a gigabyte");
    if (std::chrono::steady_clock::now() > deadline) return stop("child did not finish in two minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(SidecarLoad, LinksDevicesFifosAndOutsizedFilesAreRebuiltFromTheTable) {
  const struct {
    const char* name;
    std::function<void(const fs::path& sidecar, const std::string& good)> plant;
  } cases[] = {
      {"link_to_dev_zero", [](const fs::path& p, const std::string&) {
         fs::remove(p);
         ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0);
       }},
      // A link to a file the store would otherwise trust as it stands.
      {"link_to_a_good_copy", [](const fs::path& p, const std::string& good) {
         const fs::path copy = p.parent_path() / "copy.vec";
         { std::ofstream(copy, std::ios::binary) << good; }
         fs::remove(p);
         fs::create_symlink(copy, p);
       }},
      {"fifo", [](const fs::path& p, const std::string&) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      // The good content followed by 64 MiB of holes: decodable, but far more than three
      // slots can take.
      {"oversized", [](const fs::path& p, const std::string& good) {
         { std::ofstream(p, std::ios::binary | std::ios::trunc) << good; }
         fs::resize_file(p, good.size() + (std::uint64_t{64} << 20));
       }},
      {"truncated", [](const fs::path& p, const std::string& good) {
         { std::ofstream(p, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2); }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Estate e;
    ASSERT_TRUE(persist_three(e));
    c.plant(e.sidecar(), read_bytes(e.sidecar()));
    const std::string outcome = run_bounded([&] {
      auto s = e.open();
      if (!s->ensure_loaded()) return 2;
      if (live_codes(*s) != codes_of(items(3, 1))) return 3;
      return files_written(*s) == 1 ? 0 : 4;  // refused, rebuilt from the table and written
    });
    // The checks below load in this process: only after the child showed that is safe.
    if (!outcome.empty()) {
      ADD_FAILURE() << outcome;
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(e.sidecar()));
    EXPECT_TRUE(fs::is_regular_file(e.sidecar()));
    auto s = e.open();  // the rebuilt file is the store's own and trusted
    ASSERT_TRUE(s->ensure_loaded().has_value());
    EXPECT_EQ(live_codes(*s), codes_of(items(3, 1)));
    EXPECT_EQ(files_written(*s), 0u);
  }
}

TEST(SidecarFile, PrivateWhateverTheUmask) {
  Estate e;
  const mode_t before = ::umask(0);
  {
    auto s = e.open();
    ASSERT_TRUE(s->insert_batch(items(3, 1)).has_value());
    ASSERT_TRUE(s->persist_resident().has_value());
    ASSERT_TRUE(s->replace_model_vectors("m", items(3, 9)).has_value());  // a rewrite through the temporary
  }
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat(e.sidecar().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(engine::sidecar_tmp_path(e.sidecar())));
}

// ---- rows the store did not write ------------------------------------------------------------

// A row another writer added (plain SQL, an older program): a copy of item1's row under the
// item "foreign", then changed by `change`.
void add_foreign_row(const fs::path& dir, const std::string& change) {
  auto backend = open_sqlite(dir);
  odi::SqliteStorage* sqlite = odi::sqlite_storage(*backend);
  ASSERT_NE(sqlite, nullptr);
  ASSERT_TRUE(sqlite
                  ->execute("vectors",
                           "INSERT INTO vectors (id, item_id, vector_index, model_id, model_version, kind, dim, "
                           "payload, scale, filed_at, ext) SELECT ?, 'foreign', vector_index, model_id, model_version, "
                           "kind, dim, payload, scale, filed_at, ext FROM vectors WHERE item_id = 'item1'",
                           {odi::Value::Uuid(uuid::Uuid::new_v4())})
                  .has_value());
  ASSERT_TRUE(sqlite->execute("vectors", "UPDATE vectors SET " + change + " WHERE item_id = 'foreign'", {}).has_value());
}

TEST(ForeignRows, NeitherWedgeTheStoreNorUnsettleItsSidecar) {
  const struct {
    const char* name;
    const char* change;
    bool loaded;  // the columns the codes are made of are still well formed
  } cases[] = {
      {"filed_at_unparsable", "filed_at = 'not a time'", true},
      {"vector_index_text", "vector_index = 'x'", false},
      {"binary_of_31_bytes", "payload = substr(payload, 1, 31)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Estate e;
    ASSERT_TRUE(persist_three(e));
    add_foreign_row(e.dir.path(), c.change);
    auto want = codes_of(items(3, 1));
    if (c.loaded) want["foreign"] = want["item1"];
    for (int opening = 0; opening < 2; ++opening) {
      SCOPED_TRACE(opening);
      auto s = e.open();
      ASSERT_TRUE(s->ensure_loaded().has_value());
      EXPECT_EQ(live_codes(*s), want);
      // The first opening rewrites the file for the rows it could hold; later ones trust it.
      EXPECT_EQ(files_written(*s), opening == 0 ? 1u : 0u);
    }
    auto s = e.open();
    ASSERT_TRUE(s->ensure_loaded().has_value());
    ASSERT_TRUE(s->insert_batch(std::vector{binary_write("item9", 90)}).has_value());
    ASSERT_TRUE(s->rebuild_index().has_value());
    want["item9"] = code_of(90);
    EXPECT_EQ(live_codes(*s), want);
    auto again = e.open();
    ASSERT_TRUE(again->ensure_loaded().has_value());
    EXPECT_EQ(live_codes(*again), want);
    EXPECT_EQ(files_written(*again), 0u);
  }
}

// A store that has not loaded yet meets the foreign row inside insert_batch: the batch is
// written and held, not refused after its rows were committed.
TEST(ForeignRows, FirstBatchOfAFreshStore) {
  Estate e;
  {
    auto s = e.open();
    ASSERT_TRUE(s->insert_batch(items(3, 1)).has_value());
  }
  add_foreign_row(e.dir.path(), "filed_at = 'not a time'");
  auto s = e.open();
  ASSERT_TRUE(s->insert_batch(std::vector{binary_write("item9", 90)}).has_value());
  auto want = codes_of(items(3, 1));
  want["foreign"] = want["item1"];
  want["item9"] = code_of(90);
  EXPECT_EQ(live_codes(*s), want);
}

}  // namespace
}  // namespace vector_kit::testing
