#pragma once
// The process's heap, what it reserves of its address space, and what it holds resident.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// Hands the allocator's free memory back to the system (every arena, pages inside the heaps
// included). The allocator keeps what the program frees for reuse, and keeps it resident: a
// busy period's batches, or a failed step that must find the memory again on its next try.
void return_free_heap();

// The malloc arenas the process may have, and the stack each new thread reserves.
inline constexpr int kMallocArenas = 2;
// The deepest stack any thread of `serve` touched under load was 36 KiB (the pages resident in
// its stack mappings).
inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

// Bounds what the process reserves of its address space beyond what it uses, once, before
// its first thread starts. glibc gives each thread that allocates an arena of its own (64 MiB
// reserved) up to eight per CPU, and each thread a stack of the stack limit (8 MiB here): under
// an address-space limit (`prlimit --as`, a container's) those reservations, not the data, were
// what filled it, and even a small job then ran out of memory. An arena count the operator set
// (MALLOC_ARENA_MAX, or glibc's tunables) is kept when it is a positive number; a setting that
// is empty or anything else is ignored, and one line is returned for each, to be printed.
std::vector<std::string> bound_reservations();

// Address space the process holds and uses for nothing, set aside for work that must not fail
// for want of it. Under an address-space limit the process's mappings can fill the limit while
// its heaps hold plenty of free memory (what the allocator frees stays mapped), and then any step
// that needs a mapping of its own fails however much memory is free: a fresh SQLite connection to
// a database in WAL mode maps the database's shared-memory file, and a destroy's scrub opens one.
// A reserve is a mapping with no access and no memory behind it, taken before memory runs short;
// a `Released` scope gives its address space back for the work inside it and takes it again at
// its end, when it can (what the work still holds may keep it from that: each kind of work keeps
// a reserve of its own, so that one that loses its reserve costs no other its own).
class AddressSpaceReserve {
 public:
  explicit AddressSpaceReserve(std::size_t bytes);
  ~AddressSpaceReserve();
  AddressSpaceReserve(const AddressSpaceReserve&) = delete;
  AddressSpaceReserve& operator=(const AddressSpaceReserve&) = delete;
  // The bytes it holds now (0 while released, or while it could not be taken).
  std::size_t held() const;

  class Released {
   public:
    explicit Released(AddressSpaceReserve& reserve);
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    AddressSpaceReserve& reserve_;
  };

 private:
  void take();
  void give_back();
  mutable std::mutex mu_;
  void* at_ = nullptr;
  std::size_t held_ = 0;
  const std::size_t wanted_;
  int releases_ = 0;
};

// The operator's arena settings, from the values of MALLOC_ARENA_MAX and GLIBC_TUNABLES (null:
// unset).
struct ArenaSettings {
  bool kept = false;                 // a positive count was set: it stands instead of the bound
  std::vector<std::string> ignored;  // each setting that is not one, named with its value
};
ArenaSettings arena_settings(const char* malloc_arena_max, const char* glibc_tunables);

// A process's resident memory as /proc/<pid>/status tells it, in bytes. VmRSS counts a page
// of shared memory once for every mapping of it (a file mapped again and again side by side
// counts as often as it is mapped): `private_bytes` leaves shared memory out, and is what the
// machine pays for the process beyond its files.
struct ResidentMemory {
  std::uint64_t rss = 0;    // VmRSS
  std::uint64_t shmem = 0;  // RssShmem
  std::uint64_t peak = 0;   // VmHWM
  std::uint64_t private_bytes() const { return rss > shmem ? rss - shmem : 0; }
};
// Of process `pid`, 0 for this one; none once the process is gone.
std::optional<ResidentMemory> resident_memory(pid_t pid = 0);

// The highest `private_bytes` of a process while the sampler lives, sampled every `every`:
// the kernel keeps a peak of VmRSS only (VmHWM), shared memory included.
class PrivatePeakSampler {
 public:
  explicit PrivatePeakSampler(pid_t pid = 0, std::chrono::microseconds every = std::chrono::microseconds(500));
  PrivatePeakSampler(const PrivatePeakSampler&) = delete;
  PrivatePeakSampler& operator=(const PrivatePeakSampler&) = delete;
  ~PrivatePeakSampler();
  std::uint64_t peak() const { return peak_.load(); }
  // Starts a new peak from the present value.
  void reset();

 private:
  void sample();
  pid_t pid_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform
