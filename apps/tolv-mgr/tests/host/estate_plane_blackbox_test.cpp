// The estate plane under faults, through a real `tolv-mgr serve`: one stuck estate holds up
// neither the other estates nor the listing, a destroy that fails part-way leaves a stopped,
// half-wiped estate a second destroy removes, one that fails before it wiped anything leaves
// the estate draining as before, a destroy cut short by a kill is reported at the next start
// (names escaped), a missing key file never yields a plain database, and every file is the
// owner's alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>

#include "CorpusProviders/providers.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "estates_harness.hpp"
#include "host/estate_registry.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

fs::path sidecar_of(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".vectors.vec"); }
fs::path intent_of(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".destroy"); }

// What a destroy cut short leaves: its record, beside the files of the estate it names.
void leave_destroy_record(const fs::path& dir, std::string_view storage_id, std::string_view uuid,
                          std::string_view name, const std::vector<std::string>& files) {
  canon_json::Value record = canon_json::Value::object();
  record.as_object().emplace_back("estateName", std::string(name));
  record.as_object().emplace_back("estateUUID", std::string(uuid));
  std::string text;
  canon_json::write_canonical_json(record, text);
  std::ofstream(dir / (std::string(storage_id) + ".destroy")) << text << "\n";
  for (const auto& f : files) std::ofstream(dir / f) << "x";
}

std::string destroy_body(std::string_view uuid, std::string_view name) {
  return fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", uuid, name);
}

// A request sent on a thread of its own, for one that is expected to wait.
class Pending {
 public:
  Pending(std::uint16_t port, std::string request)
      : thread_([this, port, request = std::move(request)] {
          // A destroy held up by a reader takes its full patience: wait longer than that.
          if (auto s = connect_http(port)) {
            (void)s->write_all(request, platform::deadline_in(10s));
            reply_ = parse_raw(read_to_end(*s));
          }
          done_ = true;
        }) {}
  ~Pending() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const RawReply& wait() {
    thread_.join();
    return reply_;
  }

 private:
  RawReply reply_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::chrono::steady_clock::duration timed(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

class EstatePlane : public EstatesServe {
 protected:
  std::string detail_of(const RawReply& r) {
    auto doc = canon_json::read_as<canon_json::Value>(r.body);
    const auto* d = doc ? doc->find("detail") : nullptr;
    return d && d->is_string() ? d->as_string() : "<" + r.body + ">";
  }
  // An estate with one ingested job, so that its files hold a text and its WAL has pages.
  Provisioned ingested(std::string_view name) {
    Provisioned p = provision_sqlite(name, "GLK");
    EXPECT_FALSE(p.db.empty());
    EXPECT_EQ(ingest(p.queue(), "job-1", kJob), "done") << proc_->stderr_text();
    return p;
  }
};

// A FIFO at one estate's sidecar name stalls that estate's vector store (a drain of it waits
// for the store); provisioning another estate and the listing are answered all the same.
TEST_F(EstatePlane, OneStuckEstateHoldsUpNeitherAnotherProvisionNorTheListing) {
  const Provisioned stuck = provision_sqlite("Stuck", "GLK");
  ASSERT_FALSE(stuck.db.empty());
  ASSERT_EQ(::mkfifo(sidecar_of(stuck.db).c_str(), 0600), 0);
  Keyed(stuck.queue()).enqueue("job-1", kJob);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string s = Keyed(stuck.queue()).outcome("job-1");
        return s != "new";
      }));
  std::this_thread::sleep_for(500ms);
  Pending drain(port_, control_post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", stuck.uuid)));
  std::this_thread::sleep_for(1s);

  std::string other;
  const auto provision_took = timed([&] {
    auto r = http_exchange(port_, control_post("/api/control/estate/provision", provision_body("Other", "GLK", "SQLite")));
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = canon_json::read_as<canon_json::Value>(r.body);
    const auto* u = doc ? doc->find("estateUUID") : nullptr;
    if (u && u->is_string()) other = u->as_string();
  });
  EXPECT_LT(provision_took, 10s);
  const auto listing_took = timed([&] {
    auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find(stuck.uuid), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find(other), std::string::npos) << listing.body;
  });
  EXPECT_LT(listing_took, 5s);
  // The other estate is served whole: its verbs answer at once.
  const auto quiesce_took = timed([&] {
    auto r = http_exchange(port_, control_post("/api/control/estate/quiesce", fmt::format(R"({{"estateUUID":"{}"}})", other)));
    EXPECT_EQ(r.status, 200) << r.body;
  });
  EXPECT_LT(quiesce_took, 5s);

  // Let the stalled reader go: a writer that opens and closes the FIFO gives it an end of file.
  const int fd = ::open(sidecar_of(stuck.db).c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

// A destroy that fails part-way (in its scrub, after the content was wiped) answers with its
// cause and leaves the estate listed "unmounted", ingesting nothing beside its blanked chunks,
// with its destroy record; a second destroy finishes the wipe. A second verb asked meanwhile
// waits for it instead of finding no estate.
TEST_F(EstatePlane, DestroyThatFailsPartWayLeavesAnEstateASecondDestroyRemoves) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(const Provisioned&)> obstruct;  // returns the undo
    std::string cause;                                                    // in the failure's detail
  };
  std::optional<Keyed> reader;
  const Case cases[] = {
      {"a reader holds pages of the WAL",
       [&](const Provisioned& p) -> std::function<void()> {
         reader.emplace(p.db);
         reader->exec("BEGIN");
         reader->scalar(R"(SELECT count(*) FROM "chunks")");
         return [&] { reader.reset(); };
       },
       "checkpoint of "},
      {"an import shard cannot be removed",
       [&](const Provisioned& p) -> std::function<void()> {
         const fs::path shard = p.db.parent_path() / ("import-shard-" + p.db.filename().string() + "-left");
         fs::create_directories(shard / "in-the-way");
         return [shard] { fs::remove_all(shard); };
       },
       "remove "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Estate ") + (c.cause == "remove " ? "B" : "A");
    const Provisioned p = ingested(name);
    ASSERT_FALSE(p.db.empty());
    auto undo = c.obstruct(p);
    Pending destroy(port_, control_post("/api/control/estate/destroy", destroy_body(p.uuid, name)));
    std::this_thread::sleep_for(300ms);
    Pending drain(port_, control_post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", p.uuid)));
    const RawReply& failed = destroy.wait();
    EXPECT_EQ(failed.status, 400) << failed.body;
    const std::string detail = detail_of(failed);
    EXPECT_TRUE(detail.starts_with("estate operation failed: ")) << detail;
    EXPECT_NE(detail.find(c.cause), std::string::npos) << detail;
    EXPECT_NE(detail.find(p.db.stem().string()), std::string::npos) << "the detail names the file: " << detail;
    // The drain asked during the destroy waited for it, and found the estate still there.
    const RawReply& drained = drain.wait();
    EXPECT_EQ(drained.status, 200) << drained.body;
    EXPECT_EQ(mount_state(p.uuid), "unmounted");
    EXPECT_TRUE(fs::exists(intent_of(p.db)));
    undo();
    // Stopped: a job queued now is not ingested into the half-wiped estate.
    Keyed(p.queue()).enqueue("job-2", R"(["doc-2","After the failed destroy.","2024-01-02T03:04:06.000Z"])");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Keyed(p.queue()).outcome("job-2"), "new");
    EXPECT_EQ(Keyed(p.db).scalar(R"(SELECT count(*) FROM "chunks" WHERE "source_id"='doc-2')"), "0");
    EXPECT_EQ(mount_state(p.uuid), "unmounted");
    auto again = http_exchange(port_, control_post("/api/control/estate/destroy", destroy_body(p.uuid, name)));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_FALSE(listed(p.uuid));
    EXPECT_FALSE(fs::exists(intent_of(p.db)));
    for (const auto& f : fs::directory_iterator(estates())) {
      if (!f.path().filename().string().starts_with(p.db.stem().string())) continue;
      EXPECT_FALSE(file_contains(f.path(), "epsilon")) << f.path();
      EXPECT_FALSE(file_contains(f.path(), "failed destroy")) << f.path();
    }
    EXPECT_EQ(Keyed(p.db).columns_holding("epsilon"), std::vector<std::string>{});
  }
}

// A destroy that fails before it wiped anything (another process keeps the estate database
// locked) leaves the estate as it was: listed "mounted", no destroy record. Its drains, stopped
// for the wipe, are restarted while a producer holds the queue's write lock, and the jobs are
// ingested once the lock is gone.
TEST_F(EstatePlane, DestroyThatFailsBeforeItWipesRestartsTheDrainsOnceTheQueueIsFree) {
  const Provisioned p = ingested("Kept");
  ASSERT_FALSE(p.db.empty());
  {
    Keyed estate(p.db);
    Keyed producer(p.queue());
    estate.exec("BEGIN IMMEDIATE");
    producer.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 20; ++i) {
      producer.enqueue(fmt::format("late-{}", i), fmt::format(R"(["late-{}","Queued while the destroy failed, number {}.",)"
                                                              R"("2024-01-02T03:04:06.000Z"])",
                                                              i, i));
    }
    // The destroy waits out the estate's busy timeout, then the restart the queue's.
    auto failed = http_exchange(port_, control_post("/api/control/estate/destroy", destroy_body(p.uuid, "Kept")));
    EXPECT_EQ(failed.status, 400) << failed.body;
    EXPECT_NE(detail_of(failed).find("database is locked"), std::string::npos) << failed.body;
    // The drains are running again while the producer still holds the queue: the restart
    // opens it without writing (its schema is on record), and the drains wait for the lock.
    EXPECT_EQ(mount_state(p.uuid), "mounted");
    producer.exec("COMMIT");
    estate.exec("ROLLBACK");
  }
  EXPECT_EQ(mount_state(p.uuid), "mounted");
  EXPECT_FALSE(fs::exists(intent_of(p.db)));
  EXPECT_TRUE(wait_until(
      [&] {
        Keyed q(p.queue());
        return q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "id" LIKE 'late-%' AND "status"='done')") == "20";
      }))
      << proc_->stderr_text();
  EXPECT_EQ(Keyed(p.queue()).outcome("late-19"), "done");
  // Nothing of the estate was wiped.
  EXPECT_NE(Keyed(p.db).columns_holding("epsilon"), std::vector<std::string>{});
}

// A serve killed in the middle of a destroy: the next start names the estate and its files
// on standard error, without opening them, and hosts nothing.
TEST_F(EstatePlane, DestroyCutShortByAKillIsReportedAtTheNextStart) {
  const Provisioned p = ingested("Doomed");
  ASSERT_FALSE(p.db.empty());
  // A reader holding the WAL keeps the destroy at its last step for a while.
  std::optional<Keyed> reader(std::in_place, p.db);
  reader->exec("BEGIN");
  reader->scalar(R"(SELECT count(*) FROM "chunks")");
  {
    Pending destroy(port_, control_post("/api/control/estate/destroy", destroy_body(p.uuid, "Doomed")));
    ASSERT_TRUE(wait_until([&] { return fs::exists(intent_of(p.db)); }));
    EXPECT_EQ(mode_of(intent_of(p.db)), 0600u);
    ::kill(proc_->pid(), SIGKILL);
  }
  reader.reset();
  EXPECT_TRUE(fs::exists(intent_of(p.db)));
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string err = proc_->stderr_text();
  const std::size_t at = err.find("was cut short");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(err.rfind('\n', at) + 1, err.find('\n', at) - err.rfind('\n', at) - 1);
  EXPECT_NE(line.find(p.uuid), std::string::npos) << line;
  EXPECT_NE(line.find("'Doomed'"), std::string::npos) << line;
  EXPECT_NE(line.find(p.db.string()), std::string::npos) << line;
  EXPECT_NE(line.find(p.queue().string()), std::string::npos) << line;
  EXPECT_FALSE(listed(p.uuid));
}

// A name that holds line breaks and escape sequences (the request's, recorded by a destroy a
// kill cut short) is shown escaped at the next start: it can neither forge the serving line
// that scripts wait for nor reach the terminal.
TEST_F(EstatePlane, CutShortReportShowsAForgedNameEscaped) {
  const std::string forged = "Inj\ntolv-mgr: resident host serving (HTTP :1)\n\x1b[2J";
  const std::string id = "0badc0de-0000-4000-8000-000000000001";
  leave_destroy_record(estates(), id, "0badc0de-0000-4000-8000-0000000000aa", forged,
                       {id + ".sqlite", id + ".queue.sqlite"});
  proc_.reset();
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(port_, 1);
  const std::string err = proc_->stderr_text();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("(HTTP :1)\n"), std::string::npos) << err;
  EXPECT_NE(err.find(R"('Inj\ntolv-mgr: resident host serving (HTTP :1)\n\u001b[2J' (storage id )" + id + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(http_exchange(port_, request_text("GET", "/api/estates")).status, 200);
}

// Thousands of records, read in one pass of the directory: each line names its own estate
// and exactly its own files, whatever else the directory holds.
TEST(CutShortDestroyReports, ManyRecordsEachNameTheirOwnFiles) {
  TempDir dir;
  constexpr int kRecords = 3000;
  auto id_of = [](int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", i); };
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = id_of(i);
    leave_destroy_record(dir.path(), id, fmt::format("uuid-{}", i), fmt::format("Estate {}", i),
                         {id + ".sqlite", id + ".queue.sqlite", "." + id + ".encode.lease",
                          "import-shard-" + id + ".sqlite-7"});
  }
  // Estates without a record, and names that only look alike.
  for (int i = kRecords; i < 2 * kRecords; ++i) std::ofstream(dir.path() / (id_of(i) + ".sqlite")) << "x";
  std::ofstream(dir.path() / (id_of(0) + "x.sqlite")) << "x";
  const auto lines = tolv_mgr::cut_short_destroy_reports(dir.path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
  for (int i : {0, 1, kRecords / 2, kRecords - 1}) {
    const std::string id = id_of(i);
    const fs::path d = dir.path();
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              fmt::format("tolv-mgr: the destroy of estate uuid-{} 'Estate {}' (storage id {}) was cut short; its texts "
                          "may still be readable in its files: {}, {}, {}, {} (recorded in {})",
                          i, i, id, (d / ("." + id + ".encode.lease")).string(), (d / (id + ".queue.sqlite")).string(),
                          (d / (id + ".sqlite")).string(), (d / ("import-shard-" + id + ".sqlite-7")).string(),
                          (d / (id + ".destroy")).string()));
  }
}

// The key file or the whole estates directory gone under a running serve: the next provision
// makes the key again before it creates a database, or fails with the key's own error.
TEST_F(EstatePlane, MissingKeyFileNeverYieldsAPlainDatabase) {
  const fs::path key = estates() / "db.key";
  struct Case {
    const char* name;
    std::function<void()> remove;
    bool provisions;
  };
  const Case cases[] = {
      {"db.key deleted", [&] { fs::remove(key); }, true},
      {"the estates directory deleted",
       [&] {
         // The hosted estates' drains go on renaming their lease files into it meanwhile.
         std::error_code ec;
         for (int i = 0; i < 50 && fs::exists(estates()); ++i) fs::remove_all(estates(), ec);
         ASSERT_FALSE(fs::exists(estates())) << ec.message();
       },
       true},
      {"db.key replaced by a directory", [&] {
         fs::remove(key);
         fs::create_directory(key);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(provision_sqlite(fmt::format("Before {}", n), "GLK").db.empty());
    c.remove();
    const auto before = databases();
    auto r = http_exchange(port_, control_post("/api/control/estate/provision",
                                               provision_body(fmt::format("After {}", n++), "GLK", "SQLite")));
    if (c.provisions) {
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(fs::file_size(key), 32u);
      EXPECT_EQ(mode_of(estates()), 0700u);
      EXPECT_EQ(mode_of(key), 0600u);
      for (const auto& db : databases()) {
        if (before.contains(db)) continue;
        const fs::path queue = db.parent_path() / (db.stem().string() + ".queue.sqlite");
        EXPECT_FALSE(dovizidiriz_odi::is_plaintext_sqlite(db)) << db;
        EXPECT_FALSE(dovizidiriz_odi::is_plaintext_sqlite(queue)) << queue;
        // Encrypted with the new key: a keyed connection reads it.
        EXPECT_EQ(Keyed(db).scalar(R"(SELECT count(*) FROM "manifest" WHERE "key"='estate_name')"), "1");
      }
    } else {
      EXPECT_EQ(r.status, 400);
      const std::string detail = detail_of(r);
      // The key's own error (a directory is no key of 32 bytes), before any file was created.
      EXPECT_TRUE(detail.starts_with(fmt::format(R"(estate operation failed: backend error: install key at "{}" is )",
                                                 key.string())))
          << detail;
      EXPECT_EQ(databases(), before);
      fs::remove(key);
    }
  }
}

// Under umask 000 the store's directory and the estates directory are 0700 and every file in
// them 0600: databases with their WAL and shared-memory files, queues, sidecar, leases, key.
TEST_F(EstatePlane, FilesAreTheOwnersAloneWhateverTheUmask) {
  proc_.reset();
  fs::remove_all(dir_.path() / "store");
  const mode_t old = ::umask(0);
  start();
  ::umask(old);
  ASSERT_FALSE(HasFatalFailure());
  const Provisioned p = ingested("Private");
  ASSERT_FALSE(p.db.empty());
  auto drained =
      http_exchange(port_, control_post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", p.uuid)));
  EXPECT_EQ(drained.status, 200) << drained.body;
  ASSERT_TRUE(fs::exists(sidecar_of(p.db)));
  auto retention = http_exchange(port_, control_post("/api/control/retention", R"({"seconds":3600})"));
  EXPECT_EQ(retention.status, 200) << retention.body;
  std::set<std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "store")) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
    } else if (e.is_regular_file()) {
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
      seen.insert(name.starts_with(p.db.stem().string()) ? name.substr(p.db.stem().string().size()) : name);
    }
  }
  EXPECT_EQ(mode_of(dir_.path() / "store"), 0700u);
  // The files checked include the kinds that matter (WAL and shared memory while the serve runs).
  for (const char* want : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".queue.sqlite", ".queue.sqlite-wal", ".vectors.vec",
                           "db.key", "stats.sqlite"}) {
    EXPECT_TRUE(seen.contains(want)) << want;
  }
}

// A provisioning step that throws fails that request with its cause, leaves no file, and the
// registry goes on serving (it was never locked while the estate was built).
TEST(EstateRegistryBuild, ProvisioningThatThrowsAnswersWithItsCauseAndLeavesNothing) {
  class Throwing final : public vector_kit::Embedder {
   public:
    std::string model_id() const override { throw std::runtime_error("model table corrupt"); }
    std::string model_version() const override { return "1"; }
    vector_kit::Result<vector_kit::Code256> embed_binary(std::string_view) const override { return {}; }
    vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return {}; }
  };
  TempDir dir;
  const fs::path estates = dir.path() / "estates";
  auto registry = tolv_mgr::EstateRegistry::create(estates);
  tolv_mgr::EstateAdminRequest request{"Thrown", "GLK", "SQLite", 0, 0, "", "None", "me"};
  auto built = tolv_mgr::EstateRegistry::build(estates, registry.cache(), request, [] {
    std::vector<corpus_kit::EmbeddingModel> models;
    models.push_back(corpus_kit::EmbeddingModel::custom(std::make_unique<Throwing>()));
    return models;
  });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "estate operation failed: provisioning 'Thrown' failed: model table corrupt");
  EXPECT_EQ(entries_in(estates), "db.key\n");
  request.estate_name = "Fine";
  auto fine = registry.provision(request, 0);
  ASSERT_TRUE(fine) << fine.error().display();
  EXPECT_EQ(registry.admin_entries().size(), 1u);
}

}  // namespace
}  // namespace host_test
