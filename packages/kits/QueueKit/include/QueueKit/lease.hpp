#pragma once
// The drain lease: a small file naming the one drainer of a stream and the time of its last
// refresh. Advisory: drainers agree to drain only while they hold it. The holder refreshes
// it; another drainer may take it over once it is more than the TTL old. Each acquire and
// release runs under an flock on a sibling file, ".{lease file name}.lock", so deciding from
// the record and replacing it happen as one step among drainers (see lease.cpp); the record
// itself is written under a per-owner temporary name and renamed over the lease file (a free
// name is taken by a hard link where the file system has them), and the acquire is decided by
// reading the file back.
//
// File: the owner, a line feed, the refresh time in seconds since the epoch in plain
// positional form ("pid-7-0x1f\n1700000000.5"), no final line feed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace queue_kit {

inline constexpr double kLeaseTtlSecs = 15.0;

// ASCII letters, digits, "-" and "_" stay; every other character (Unicode scalar value, or
// invalid byte) becomes one "_".
std::string sanitize_path_component(std::string_view text);

// The wall clock in seconds since the epoch; 0.0 before 1970.
double unix_now_secs();

struct LeaseRecord {
  std::string owner;
  double timestamp = 0.0;
};

// Parses a lease file's text; none when it is not UTF-8, has no line feed, or what follows
// the first line feed (trimmed of white space) is not one number.
std::optional<LeaseRecord> parse_lease_text(std::string_view text);

// Why the last acquire, write or release could not take the takeover lock (or the lease's
// name holds a directory): something other than a regular file at a name (NotRegular), a lock
// another process kept for the whole wait (Held), or an OS error. `text` names the file and what
// was found ("/e/.x.encode.drain.lease.lock is a FIFO, not a regular file").
struct LeaseTrouble {
  enum class Kind { NotRegular, Held, Os } kind = Kind::Os;
  std::string text;
};

class DrainLease {
 public:
  // "{stream}.drain.lease" in `dir`, TTL 15 s.
  DrainLease(const std::filesystem::path& dir, std::string_view name, std::string owner)
      : DrainLease(dir, std::string_view{}, name, std::move(owner), kLeaseTtlSecs) {}
  static DrainLease with_ttl(const std::filesystem::path& dir, std::string_view name, std::string owner,
                             double ttl_secs) {
    return DrainLease(dir, std::string_view{}, name, std::move(owner), ttl_secs);
  }
  // "{scope}.{stream}.drain.lease": estates that share a directory keep apart leases.
  static DrainLease scoped(const std::filesystem::path& dir, std::string_view scope, std::string_view name,
                           std::string owner, double ttl_secs = kLeaseTtlSecs) {
    return DrainLease(dir, scope, name, std::move(owner), ttl_secs);
  }

  // Takes or refreshes the lease: refuses (touching nothing) while another owner's record is
  // live; otherwise writes this owner's record with `now_secs` and is true exactly when the
  // file read back names this owner with that time. Cheap enough for a heartbeat.
  bool acquire(double now_secs);
  std::optional<LeaseRecord> read() const;
  // Replaces the lease file with this owner's record (under the takeover lock); failures are
  // swallowed.
  void write(double now_secs);
  // Deletes the lease file when it names this owner.
  void release();
  // Whether a record would hold against another owner at `now_secs`: not more than the TTL
  // old and not more than the TTL ahead; a time that is not finite never holds.
  bool is_live(const LeaseRecord& record, double now_secs) const;
  // Set by the last acquire, write or release that found the lease unusable; none after one
  // that could decide. An acquire refused by another owner's live record is no trouble.
  const std::optional<LeaseTrouble>& trouble() const noexcept { return trouble_; }

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& tmp_path() const noexcept { return tmp_path_; }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }
  const std::string& owner() const noexcept { return owner_; }
  double ttl_secs() const noexcept { return ttl_secs_; }

 private:
  DrainLease(const std::filesystem::path& dir, std::string_view scope, std::string_view name, std::string owner,
             double ttl_secs);

  std::filesystem::path path_;
  std::filesystem::path tmp_path_;
  std::filesystem::path lock_path_;
  std::string owner_;
  double ttl_secs_;
  std::optional<LeaseTrouble> trouble_;
};

}  // namespace queue_kit
