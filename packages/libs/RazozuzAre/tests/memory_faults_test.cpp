// Memory running out inside the lattice's process-wide caches. This test program's allocator
// fails the n-th allocation of the calling thread once armed, so each allocation of a call is
// made to fail in turn; afterwards the cache must still take and answer calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <platform/sync.hpp>

#include "RazozuzAre/novel_pool.hpp"
#include "RazozuzAre/qid_closure.hpp"

namespace {
// Allocations the armed thread may still make before one fails; negative: never.
thread_local long allocations_left = -1;

void* allocate(std::size_t n) {
  if (allocations_left >= 0 && allocations_left-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lattice;

// Runs `call` with the `fail_at`-th allocation failing; true when it did fail.
template <class F>
bool fails_at(long fail_at, F&& call) {
  allocations_left = fail_at;
  bool threw = false;
  try {
    call();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  allocations_left = -1;
  return threw;
}

// A recording that runs out of memory (while its entry is made, the batch grows, or a full
// batch is handed on) loses at most that word: the cache takes later words and hands on full
// batches of them, and no lock is poisoned.
TEST(LatticeMemoryFaults, NovelCacheTakesLaterWordsAfterMemoryRanOut) {
  std::vector<NovelSubmission> handed;
  NovelTokenCache cache("1", "other", "t", [&](NovelSubmission s) { handed.push_back(std::move(s)); });
  const auto poisonings = platform::lock_poisonings();
  int failed = 0;
  std::size_t recorded = 0;
  for (long fail_at = 0; fail_at < 1000; ++fail_at) {
    // Every 50th recording hands a full batch on: fail each allocation of both kinds of call.
    for (std::size_t fill = recorded % kNovelBatchSize; fill + 1 < kNovelBatchSize; ++fill) {
      cache.record("filler" + std::to_string(recorded), WordClass::Noun);
      ++recorded;
    }
    const bool threw = fails_at(fail_at, [&] { cache.record("a-rather-long-word-" + std::to_string(fail_at), WordClass::Verb); });
    if (!threw) break;
    ++failed;
    const std::size_t before = handed.size();
    ASSERT_NO_THROW(cache.record("after" + std::to_string(fail_at), WordClass::Other)) << "allocation " << fail_at;
    ++recorded;
    // A recording that failed is not in the batch, or went with the batch it filled.
    ASSERT_GE(handed.size(), before);
  }
  EXPECT_GT(failed, 0) << "a recording allocates";
  EXPECT_EQ(platform::lock_poisonings(), poisonings);
  for (const auto& s : handed) EXPECT_EQ(s.entries.size(), kNovelBatchSize);
}

// A closure that runs out of memory while it is remembered or read back leaves the memo usable
// and its answers whole.
TEST(LatticeMemoryFaults, QidMemoAnswersAfterMemoryRanOut) {
  GraphFile graph;
  graph.edges = {{"Q3", {"Q2"}}, {"Q2", {"Q1"}}, {"Q1", {}}};
  const auto poisonings = platform::lock_poisonings();
  for (const bool remembered : {false, true}) {
    SCOPED_TRACE(remembered ? "read back" : "remembered");
    int failed = 0;
    for (long fail_at = 0; fail_at < 1000; ++fail_at) {
      QidClosure closure(graph);
      if (remembered) closure.closure("Q3");
      if (!fails_at(fail_at, [&] { (void)closure.closure("Q3"); })) break;
      ++failed;
      EXPECT_EQ(closure.closure("Q3"), (std::vector<std::string>{"Q1", "Q2"})) << "allocation " << fail_at;
      EXPECT_EQ(closure.memo_size(), 1u);
    }
    EXPECT_GT(failed, 0);
  }
  EXPECT_EQ(platform::lock_poisonings(), poisonings);
}

}  // namespace
