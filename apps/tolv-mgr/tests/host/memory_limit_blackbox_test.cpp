// `serve` under an address-space limit set as an operator would (`prlimit --as`), with all of the
// machine's CPUs and the allocator's own defaults: three estates, each a large text and a backlog
// of ordinary jobs. The process must live, drain every ordinary job, take fresh jobs within
// minutes once the backlog is done, and destroy every estate whole.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <sys/resource.h>

#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

class MemoryLimit : public EstatesServe {
 protected:
  // The largest sizes seen so far (sampled whenever the test polls).
  void sample() {
    const ProcessSizes now = process_sizes(proc_->pid());
    peak_.vm_size = std::max(peak_.vm_size, now.vm_size);
    peak_.vm_rss = std::max(peak_.vm_rss, now.vm_rss);
    peak_.threads = std::max(peak_.threads, now.threads);
    // Standard error is read as the test waits: a full pipe would stop the drains' lines, and them.
    (void)proc_->wait_for_stderr("\x01", 20ms);
  }
  std::string peaks() const {
    return fmt::format("VmSize up to {} MiB, VmRSS up to {} MiB, up to {} threads", peak_.vm_size >> 20,
                       peak_.vm_rss >> 20, peak_.threads);
  }
  ProcessSizes peak_;
};

// The limit: what a small host gives the process as a whole, set before any estate is opened.
constexpr std::uint64_t kLimitMiB = 1000;
constexpr std::size_t kLargeBytes = 2'700'000;
constexpr int kOrdinary = 500;

// Before, threads started as a pass began or an embedding pool ran could not register their
// per-thread data and glibc aborted the process ("failed to register TLS destructor"); and the
// address space went to reservations (a 64 MiB malloc arena per thread that allocates, 8 MiB of
// stack per thread), so even a 1.4 KB job ran out of memory alone and no job was ever done.
TEST_F(MemoryLimit, ThreeEstatesUnderAnAddressSpaceLimitDrainAndDestroyWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  const rlimit lim{kLimitMiB << 20, kLimitMiB << 20};
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &lim, nullptr), 0) << std::strerror(errno);
  std::vector<Provisioned> all;
  const std::vector<std::string> names{"Limited0", "Limited1", "Limited2"};
  for (const auto& name : names) {
    all.push_back(provision_sqlite(name, "GLK"));
    ASSERT_FALSE(HasFailure()) << proc_->stderr_text();
  }
  for (std::size_t e = 0; e < all.size(); ++e) {
    Keyed queue(all[e].queue());
    queue.exec("BEGIN");
    queue.enqueue("large", job_payload("doc-large", "Okapi " + zipf_text(kLargeBytes, static_cast<unsigned>(e))),
                  "encode", 0);
    for (int i = 0; i < kOrdinary; ++i) {
      std::string text = fmt::format("Ordinary line {} about the Okapi of estate {}. ", i, e);
      text += zipf_text(1400 - text.size(), static_cast<unsigned>(i * 7 + e));
      queue.enqueue(fmt::format("s{}", i), job_payload(fmt::format("doc-{}", i), text), "encode", i + 1);
    }
    queue.exec("COMMIT");
  }
  const auto started = std::chrono::steady_clock::now();
  const auto ordinary_left = [&](const Provisioned& p) {
    return std::stoi(Keyed(p.queue()).scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "id"<>'large' AND "status"<>'done')"));
  };
  const auto alive = [&] { return !proc_->wait_exit(0ms); };
  const bool drained = wait_until([&] {
    sample();
    if (!alive()) return true;
    for (const auto& p : all) {
      if (ordinary_left(p) > 0) return false;
    }
    return true;
  }, 420s);
  const auto drain_secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  SCOPED_TRACE(peaks());
  ASSERT_TRUE(alive()) << "the process ended: " << proc_->stderr_text();
  std::string states;
  for (std::size_t e = 0; e < all.size(); ++e) {
    states += fmt::format("{}: {}\n", names[e],
                          fmt::join(Keyed(all[e].queue()).rows(
                                        R"(SELECT "status", "signal_status", count(*) FROM "queuekit_jobs" GROUP BY 1, 2)"),
                                    ", "));
  }
  EXPECT_TRUE(drained) << "ordinary jobs left after " << drain_secs.count() << " s:\n" << states;
  for (const auto& p : all) {
    EXPECT_EQ(Keyed(p.queue()).scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "id"<>'large' AND "signal_status"='blocked')"),
              "0")
        << "ordinary jobs ended \"blocked\":\n" << states;
  }
  const auto lines_with = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = proc_->stderr_text().find(needle); at != std::string::npos;
         at = proc_->stderr_text().find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  std::cout << "[ memory  ] ordinary jobs drained in " << drain_secs.count() << " s; " << peaks() << "; "
            << lines_with("out of memory") << " lines telling of memory running out\n"
            << states << std::flush;

  // Fresh tiny jobs of every estate go in within minutes.
  for (const auto& p : all) {
    Keyed queue(p.queue());
    for (int i = 0; i < 5; ++i) {
      queue.enqueue(fmt::format("tiny{}", i), job_payload("doc-tiny", fmt::format("Tiny Okapi {}.", i)), "encode",
                    10'000 + i);
    }
  }
  EXPECT_TRUE(wait_until([&] {
    sample();
    for (const auto& p : all) {
      Keyed queue(p.queue());
      for (int i = 0; i < 5; ++i) {
        if (queue.state(fmt::format("tiny{}", i)) != "done:done") return false;
      }
    }
    return true;
  }, 180s)) << proc_->stderr_text();
  ASSERT_TRUE(alive()) << "the process ended: " << proc_->stderr_text();

  for (std::size_t e = 0; e < all.size(); ++e) {
    post("/api/control/estate/destroy",
         fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", all[e].uuid, names[e]), 200);
    for (const fs::path& f : {all[e].db, all[e].queue()}) {
      if (!fs::exists(f)) continue;
      EXPECT_EQ(Keyed(f).columns_holding("Okapi"), std::vector<std::string>{}) << f;
    }
    for (const auto& f : fs::directory_iterator(estates())) {
      if (f.path().filename().string().starts_with(all[e].db.stem().string())) {
        EXPECT_FALSE(file_contains(f.path(), "Okapi")) << f.path();
      }
    }
  }
  sample();
  EXPECT_TRUE(alive()) << proc_->stderr_text();
  EXPECT_EQ(proc_->stderr_text().find("Fatal glibc error"), std::string::npos) << proc_->stderr_text();
  EXPECT_EQ(proc_->stderr_text().find("pass failed by an exception"), std::string::npos) << proc_->stderr_text();
}

}  // namespace
}  // namespace host_test
