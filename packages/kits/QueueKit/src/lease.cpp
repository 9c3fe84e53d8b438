// The drain lease file.
#include "QueueKit/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "CanonJson/number_text.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace queue_kit {

namespace {

// A lease file holds an owner text and one number; anything larger is not a lease.
constexpr std::uint64_t kMaxLeaseBytes = 64 * 1024;

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then "inf", "infinity" or "nan" in any letter case, or decimal digits with
// an optional point and exponent (at least one digit before the exponent).
std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(s, "nan")) return std::nan("");
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: round to infinity or zero as a decimal reader does.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// This owner's record with `now` in the lease's temporary; false (and no temporary) on failure.
bool write_temporary(const DrainLease& lease, double now) {
  const std::string text = lease.owner() + "\n" + canon_json::float_plain_text(now);
  const char* tmp = lease.tmp_path().c_str();
  // The temporary's name is predictable: remove whatever lies there (unlink does not follow a
  // link) and create it afresh, refusing to follow or reuse anything planted in between.
  (void)::unlink(tmp);
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) (void)::unlink(tmp);
  return ok;
}

// Replaces the lease file with this owner's record in one step: the name never stands free,
// so no reader finds it missing in between. Failures are swallowed; on a failed rename only our
// own temporary goes, whatever holds the name stays.
void replace_record(const DrainLease& lease, double now) {
  if (!write_temporary(lease, now)) return;
  const char* tmp = lease.tmp_path().c_str();
  if (::rename(tmp, lease.path().c_str()) != 0) (void)::unlink(tmp);
}

// Creates the lease file while the name is free. A hard link of the finished temporary fails
// when the name exists, so a drainer that does not take the takeover lock (an older build)
// and creates the lease at the same moment cannot be overwritten; without hard links, a
// rename, which the takeover lock makes safe among the drainers that take it.
void create_record(const DrainLease& lease, double now) {
  if (!write_temporary(lease, now)) return;
  const char* tmp = lease.tmp_path().c_str();
  if (::link(tmp, lease.path().c_str()) != 0) {
    const int e = errno;
    if (e == EPERM || e == ENOTSUP || e == ENOSYS) {
      if (::rename(tmp, lease.path().c_str()) == 0) return;
    }
  }
  (void)::unlink(tmp);
}

// How long a drainer waits for another's turn at the lease. A turn takes a few file
// operations; only a holder stopped in the middle of one (a debugger, SIGSTOP) keeps the lock
// longer, and then the lease is reported not held rather than the drain thread hanging.
constexpr auto kTakeoverLockWait = std::chrono::seconds(2);

// The takeover lock: an exclusive flock on ".{lease file name}.lock" beside the lease, held
// for the whole of one acquire (read, decide, write, read back) and of one release.
//
// Why: deciding from what the file says and then changing it are two steps, and no file
// operation does both at once. Without the lock, a taker that has judged a record stale can
// replace a fresh record another taker wrote in the meantime, or find the name free while a
// record is moved aside, and two drainers both read back their own record. With it, at most
// one drainer is between its read and its read-back at a time, so the record it reads is the
// record it replaces, and every later drainer reads the winner's fresh record and refuses.
// The lease file itself keeps its name, content and single-rename replacement (older
// drainers read it, and its inode changes with every refresh, so it cannot carry the lock).
//
// flock, not fcntl locks: an flock belongs to one open file description, so two leases in one
// process exclude each other too, and the kernel drops it when its holder dies, so a crash
// never leaves the lease locked. The lock file is never replaced; one removed while locked
// (an estate's files wiped) is detected after locking and the lock taken again on the new file.
class TakeoverLock {
 public:
  // `trouble` is reset, and set when the lock is not held: what was found at the name, or that
  // another holder kept it for the whole wait.
  TakeoverLock(const std::filesystem::path& path, std::optional<LeaseTrouble>& trouble) {
    trouble.reset();
    const auto deadline = std::chrono::steady_clock::now() + kTakeoverLockWait;
    auto pause = std::chrono::microseconds(10);
    while (true) {
      // Never waits in open and never goes through a link: anything but a regular file at the
      // name (a FIFO, a directory, a link) is refused and named.
      auto opened = platform::open_regular_file(path, O_RDONLY | O_CREAT, 0600);
      if (!opened) {
        const auto& e = opened.error();
        trouble = e.kind == platform::RegularFileError::Kind::NotRegular
                      ? LeaseTrouble{LeaseTrouble::Kind::NotRegular, fmt::format("{} {}", path.string(), e.text)}
                      : LeaseTrouble{LeaseTrouble::Kind::Os, fmt::format("{}: {}", path.string(), e.text)};
        return;
      }
      fd_ = std::move(*opened);
      bool busy = false;
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        struct stat locked {}, named {};
        if (::fstat(fd_.get(), &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
          held_ = true;
          return;
        }
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        busy = errno == EWOULDBLOCK;
      } else {
        trouble = LeaseTrouble{LeaseTrouble::Kind::Os,
                               fmt::format("{}: {}", path.string(), platform::os_error_text(errno))};
        fd_ = {};
        return;
      }
      fd_ = {};
      if (std::chrono::steady_clock::now() >= deadline) {
        if (busy) {
          trouble = LeaseTrouble{LeaseTrouble::Kind::Held,
                                 fmt::format("{} is locked by another process", path.string())};
        }
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
  }
  TakeoverLock(const TakeoverLock&) = delete;
  TakeoverLock& operator=(const TakeoverLock&) = delete;
  bool held() const noexcept { return held_; }

 private:
  platform::FileHandle fd_;
  bool held_ = false;
};

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::utf8::decode_one(text, i);
    const char32_t c = d.cp;
    const bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += d.len;
  }
  return out;
}

double unix_now_secs() { return platform::unix_now_seconds(); }

std::optional<LeaseRecord> parse_lease_text(std::string_view text) {
  if (!platform::utf8::valid(text)) return std::nullopt;
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  auto ts = parse_f64(platform::utf8::trim_white_space(text.substr(lf + 1)));
  if (!ts) return std::nullopt;
  return LeaseRecord{std::string(text.substr(0, lf)), *ts};
}

DrainLease::DrainLease(const std::filesystem::path& dir, std::string_view scope, std::string_view name,
                       std::string owner, double ttl_secs)
    : owner_(std::move(owner)), ttl_secs_(ttl_secs) {
  std::string base = sanitize_path_component(name) + ".drain.lease";
  if (!scope.empty()) base = sanitize_path_component(scope) + "." + base;
  path_ = dir / base;
  tmp_path_ = dir / ("." + base + ".tmp." + sanitize_path_component(owner_));
  lock_path_ = dir / ("." + base + ".lock");
}

std::optional<LeaseRecord> DrainLease::read() const {
  auto text = platform::read_small_file(path_, kMaxLeaseBytes, platform::Links::Refuse);
  if (!text) return std::nullopt;
  return parse_lease_text(*text);
}

bool DrainLease::is_live(const LeaseRecord& record, double now) const {
  // A time that is not finite, or far ahead of the clock (a writer whose clock ran ahead),
  // would otherwise hold the lease for ever.
  return std::isfinite(record.timestamp) && now - record.timestamp <= ttl_secs_ &&
         record.timestamp - now <= ttl_secs_;
}

void DrainLease::write(double now) {
  const TakeoverLock lock(lock_path_, trouble_);
  if (lock.held()) replace_record(*this, now);
}

bool DrainLease::acquire(double now) {
  const TakeoverLock lock(lock_path_, trouble_);
  if (!lock.held()) return false;
  // A link at the lease's name is never read through (it could name any file, another
  // estate's live lease among them): it reads as no lease and is replaced by the rename.
  auto text = platform::read_small_file(path_, kMaxLeaseBytes, platform::Links::Refuse);
  if (!text && text.error().not_found()) {
    create_record(*this, now);
  } else {
    auto current = text ? parse_lease_text(*text) : std::nullopt;
    if (current && current->owner != owner_ && is_live(*current, now)) return false;
    if (std::error_code ec; !text && std::filesystem::is_directory(std::filesystem::symlink_status(path_, ec))) {
      // A directory is nothing a drainer may replace; the lease cannot be had.
      trouble_ = LeaseTrouble{LeaseTrouble::Kind::NotRegular,
                              fmt::format("{} is a directory, not a regular file", path_.string())};
      return false;
    }
    // Our own record, another owner's stale one, or a file that reads as no lease: the lock
    // keeps every other drainer from changing it until our read-back.
    replace_record(*this, now);
  }
  // Held only when our own write is what the file says now: a failed refresh leaves our old
  // record behind, which must not count as held.
  auto back = read();
  return back && back->owner == owner_ && back->timestamp == now;
}

void DrainLease::release() {
  // Under the lock: a record judged ours cannot be taken over before it is removed.
  const TakeoverLock lock(lock_path_, trouble_);
  if (!lock.held()) return;
  auto current = read();
  if (current && current->owner == owner_) (void)::unlink(path_.c_str());
}

}  // namespace queue_kit
