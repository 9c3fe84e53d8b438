// Destroy under faults that outlast its own retries, through a real `tolv-mgr serve`: memory
// kept short by an address-space limit, and a FIFO planted over the estate's live write-ahead
// log. A destroy is whole, or it changed nothing and the estate drains on; and once the fault is
// gone the next destroy wipes every text from the estate's files and its queue.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace destroy_faults {

std::string destroy_body(std::string_view uuid, std::string_view name) {
  return fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", uuid, name);
}

std::string job_text(int i, std::string_view word) {
  std::string text = fmt::format("Line {} about the {} of this estate. ", i, word);
  return text + zipf_text(2400, static_cast<unsigned>(i));
}

// Jobs of about 2.5 KB behind the memory test's estate: enough rows that tearing them down needs
// more memory than the limit leaves.
constexpr int kMemoryJobs = 600;

class DestroyFaults : public EstatesServe {
 protected:
  // A destroy that tries its steps again takes seconds per step: wait long for its answer.
  RawReply destroy(const Provisioned& p, std::string_view name) {
    auto s = connect_http(port_);
    if (!s) return {};
    (void)s->write_all(control_post("/api/control/estate/destroy", destroy_body(p.uuid, name)),
                       platform::deadline_in(10s));
    return parse_raw(read_to_end(*s, 300s));
  }
  // Queues `count` encode jobs in one transaction and waits for all of them to be done.
  void backlog(const Provisioned& p, int count, std::string_view word) {
    {
      Keyed queue(p.queue());
      queue.exec("BEGIN");
      for (int i = 0; i < count; ++i) {
        const std::string payload = fmt::format(R"(["doc-{}","{}","2024-01-02T03:04:05.000Z"])", i, job_text(i, word));
        queue.enqueue(fmt::format("job-{}", i), payload, "encode", i);
      }
      queue.exec("COMMIT");
    }
    const bool done = wait_until([&] {
      (void)proc_->wait_for_stderr("\x01", 50ms);  // a full pipe would stop the drains' lines, and them
      return Keyed(p.queue()).scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"<>'done')") == "0";
    }, 900s);
    ASSERT_TRUE(done) << proc_->stderr_text();
  }
  // The estate's rows that a destroy wipes or blanks, counted.
  std::string stored(const Provisioned& p, std::string_view word) {
    Keyed estate(p.db);
    return fmt::format(
        "chunks {}, with the word {}, index terms {}, vectors {}, drawers with content {}",
        estate.scalar(R"(SELECT count(*) FROM "chunks")"),
        estate.scalar(fmt::format(R"(SELECT count(*) FROM "chunks" WHERE instr("text", '{}') > 0)", word)),
        estate.scalar(R"(SELECT count(*) FROM "iix_termfreqs")"), estate.scalar(R"(SELECT count(*) FROM "vectors")"),
        estate.scalar(R"(SELECT count(*) FROM "drawers" WHERE "content" <> '')"));
  }
  // Gone from the listing, and `word` readable nowhere: not in any file's bytes (what is not
  // encrypted), nor through the key in the estate's database or its queue, both still sound.
  void expect_wiped(const Provisioned& p, std::string_view word) {
    EXPECT_FALSE(listed(p.uuid));
    for (const auto& f : fs::directory_iterator(estates())) {
      if (f.is_regular_file()) {
        EXPECT_FALSE(file_contains(f.path(), word)) << f.path();
      }
    }
    for (const fs::path& f : {p.db, p.queue()}) {
      if (!fs::exists(f)) continue;
      Keyed left(f);
      EXPECT_EQ(left.columns_holding(word), std::vector<std::string>{}) << f;
      EXPECT_EQ(left.scalar("PRAGMA integrity_check"), "ok") << f;
    }
  }
};

// Memory kept short while an estate is destroyed: the address-space limit at what the process
// maps once its backlog is ingested, plus 32 MiB. The destroy tries its steps again, and either
// wipes the whole estate or fails before it changed anything: the estate stays listed
// "mounted", keeps its rows and ingests a job queued afterwards. Once the limit is lifted the
// next destroy wipes it. Before, the corpus's teardown ran out of memory after the index and the
// vectors were gone: the estate was left half wiped, listed "unmounted", its texts readable.
TEST_F(DestroyFaults, WithMemoryShortADestroyIsWholeOrChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  const Provisioned p = provision_sqlite("Short", "GLK");
  ASSERT_FALSE(p.db.empty());
  ASSERT_NO_FATAL_FAILURE(backlog(p, kMemoryJobs, "Manatee"));
  const std::string before = stored(p, "Manatee");
  const std::uint64_t mapped = address_space_of(proc_->pid());
  ASSERT_GT(mapped, 0u);
  // The soft limit only: raising it back needs no privilege.
  rlimit lifted{};
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, nullptr, &lifted), 0) << std::strerror(errno);
  const rlimit limited{mapped + (32u << 20), lifted.rlim_max};
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &limited, nullptr), 0) << std::strerror(errno);
  const RawReply first = destroy(p, "Short");
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &lifted, nullptr), 0) << std::strerror(errno);
  ASSERT_FALSE(proc_->wait_exit(0ms)) << "the process ended: " << proc_->stderr_text();
  (void)proc_->wait_for_stderr("\x01", 500ms);
  SCOPED_TRACE(fmt::format("address space {} MiB, limited to {} MiB; the first destroy answered {}: {}", mapped >> 20,
                           limited.rlim_cur >> 20, first.status, first.body));
  RecordProperty("first_destroy", fmt::format("{} {}", first.status, first.body));
  if (first.status != 200) {
    EXPECT_EQ(mount_state(p.uuid), "mounted") << proc_->stderr_text();
    EXPECT_FALSE(fs::exists(p.db.parent_path() / (p.db.stem().string() + ".destroy"))) << "a destroy was recorded";
    EXPECT_EQ(stored(p, "Manatee"), before) << "the failed destroy changed the estate\n" << proc_->stderr_text();
    EXPECT_EQ(ingest(p.queue(), "after", R"(["doc-after","A Manatee after the failed destroy.","2024-01-02T03:04:06.000Z"])"),
              "done")
        << proc_->stderr_text();
    const RawReply second = destroy(p, "Short");
    EXPECT_EQ(second.status, 200) << second.body << proc_->stderr_text();
  }
  expect_wiped(p, "Manatee");
  EXPECT_EQ(proc_->stderr_text().find("poisoned"), std::string::npos) << proc_->stderr_text();
}

// A FIFO planted over the estate's live write-ahead log: the estate's own connections keep the
// log they opened, while a connection opened now finds the FIFO. A destroy meanwhile may fail
// (after its retries), but once the FIFO is gone the next destroy wipes the estate. Before, every
// later destroy failed: the scrub's fresh connection read the frames the estate's connections had
// written to their log from a new, empty file at the name.
TEST_F(DestroyFaults, AFifoOverTheLiveLogKeepsNoDestroyFromFinishingOnceItIsGone) {
  const Provisioned p = provision_sqlite("Piped", "GLK");
  ASSERT_FALSE(p.db.empty());
  for (int i = 0; i < 3; ++i) {
    const std::string payload = fmt::format(R"(["doc-{}","{}","2024-01-02T03:04:05.000Z"])", i, job_text(i, "Narwhal"));
    ASSERT_EQ(ingest(p.queue(), fmt::format("job-{}", i), payload), "done") << proc_->stderr_text();
  }
  const fs::path wal = p.db.string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  fs::remove(wal);
  ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0) << std::strerror(errno);
  const RawReply first = destroy(p, "Piped");
  SCOPED_TRACE(fmt::format("with the FIFO the destroy answered {}: {}", first.status, first.body));
  RecordProperty("first_destroy", fmt::format("{} {}", first.status, first.body));
  if (first.status != 200) {
    EXPECT_TRUE(listed(p.uuid)) << "a failed destroy keeps the estate";
  }
  fs::remove(wal);
  if (first.status != 200) {
    const RawReply second = destroy(p, "Piped");
    EXPECT_EQ(second.status, 200) << second.body << proc_->stderr_text();
  }
  expect_wiped(p, "Narwhal");
}

}  // namespace destroy_faults
}  // namespace host_test
