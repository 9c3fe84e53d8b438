// Zero pages: a large run reads as zeros and costs the machine its one small file, on a kernel
// with a shared zero page or without one, made resident up front or read page by page.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "platform/memory.hpp"
#include "platform/zero_pages.hpp"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeasured = false;  // reads fault in shadow memory beside the run
#else
constexpr bool kResidentMemoryMeasured = true;
#endif

std::uint64_t private_now() { return platform::resident_memory()->private_bytes(); }

// Reads one byte a page; every byte must be zero, so any byte read whole would tell.
std::uint64_t read_pages(const volatile unsigned char* p, std::uint64_t size) {
  std::uint64_t sum = 0;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (std::uint64_t at = 0; at < size; at += page) sum += p[at];
  sum += p[size - 1];
  return sum;
}

// What this kernel does when untouched private anonymous memory is read: on some kernels every
// page read is a real page of its own. Said in the test's output, so a run tells which path
// the machine took.
TEST(ZeroPages, SaysWhetherThisKernelSharesAZeroPage) {
  constexpr std::uint64_t size = 64 * kMiB;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::uint64_t before = platform::resident_memory()->rss;
  EXPECT_EQ(read_pages(static_cast<const unsigned char*>(p), size), 0u);
  const std::uint64_t grew = platform::resident_memory()->rss - before;
  ::munmap(p, size);
  std::printf("reading 64 MiB of untouched private memory made %.1f MiB resident: this kernel %s\n",
              static_cast<double>(grew) / kMiB, grew > 32 * kMiB ? "has no shared zero page" : "shares a zero page");
}

TEST(ZeroPages, ARunReadsAsZerosAndCostsItsPieceAlone) {
  struct Case {
    std::uint64_t size;
    bool resident;
  };
  const Case cases[] = {{1, false},           {4096, true},          {64 * kMiB + 1, false},
                        {64 * kMiB + 1, true}, {600 * kMiB, false},   {600 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, resident first: " << c.resident);
    platform::ZeroPages::set_resident_for_testing(c.resident);
    const std::uint64_t before = private_now();
    {
      platform::ZeroPages zeros(c.size);
      ASSERT_NE(zeros.data(), nullptr);
      ASSERT_EQ(zeros.size(), c.size);
      EXPECT_EQ(read_pages(static_cast<const unsigned char*>(zeros.data()), c.size), 0u);
      const std::uint64_t after = private_now();
      if (kResidentMemoryMeasured) {
        // Page tables for the run (8 bytes a page) and noise; never the run itself.
        EXPECT_LT(after, before + c.size / 256 + 4 * kMiB)
            << "private resident memory grew by " << (after - before) / kMiB << " MiB";
      }
    }
    platform::ZeroPages::set_resident_for_testing(false);
  }
  platform::ZeroPages none(0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
