// The drain lease file.
#include "QueueKit/lease.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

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

// Creates the lease file from the temporary only while the name is free.
void create_exclusive(const DrainLease& lease, double now) {
  if (!write_temporary(lease, now)) return;
  const char* tmp = lease.tmp_path().c_str();
  // A hard link to the finished temporary creates the lease name only when nothing holds it,
  // and never shows a half-written record: of two drainers that find no lease, one wins.
  if (::link(tmp, lease.path().c_str()) != 0) {
    const int e = errno;
    // A file system without hard links: replace as a plain rename does, the best it allows.
    if (e == EPERM || e == ENOTSUP || e == ENOSYS) {
      if (::rename(tmp, lease.path().c_str()) == 0) return;
    }
  }
  (void)::unlink(tmp);
}

// Moves the file judged stale (its text `seen`, none when unreadable) aside, then creates the
// lease afresh; puts back what it moved when that was not the file judged stale.
void take_over(const DrainLease& lease, const std::optional<std::string>& seen, double now) {
  const char* tmp = lease.tmp_path().c_str();
  // Only one taker can move a given file aside; the others find the name gone or holding a
  // newer record. The temporary's name serves as the place aside, so no other name is used.
  if (::rename(lease.path().c_str(), tmp) != 0) {
    // Someone else moved it first: race them for the free name.
    if (errno == ENOENT) create_exclusive(lease, now);
    return;
  }
  auto moved = platform::read_small_file(lease.tmp_path(), kMaxLeaseBytes);
  const std::optional<std::string> aside = moved ? std::optional<std::string>(std::move(*moved)) : std::nullopt;
  if (aside != seen) {
    // Not the record judged stale: another taker's fresh one landed in between. Put it back
    // unless a newer one has taken the name since, and leave the lease to its holder.
    (void)::link(tmp, lease.path().c_str());
    (void)::unlink(tmp);
    return;
  }
  (void)::unlink(tmp);
  create_exclusive(lease, now);
}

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
}

std::optional<LeaseRecord> DrainLease::read() const {
  auto text = platform::read_small_file(path_, kMaxLeaseBytes);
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
  if (!write_temporary(*this, now)) return;
  const char* tmp = tmp_path_.c_str();
  // The rename replaces the lease in one step. On failure only our own temporary goes: the
  // lease file may be another owner's fresh record.
  if (::rename(tmp, path_.c_str()) != 0) (void)::unlink(tmp);
}

bool DrainLease::acquire(double now) {
  auto text = platform::read_small_file(path_, kMaxLeaseBytes);
  if (!text && text.error().not_found()) {
    create_exclusive(*this, now);
  } else {
    const std::optional<std::string> seen = text ? std::optional<std::string>(*text) : std::nullopt;
    auto current = seen ? parse_lease_text(*seen) : std::nullopt;
    if (current && current->owner != owner_ && is_live(*current, now)) return false;
    if (current && current->owner == owner_ && is_live(*current, now)) {
      // Our own live record: no other drainer touches it, so replacing it in place is safe.
      write(now);
    } else if (std::error_code ec; !seen && std::filesystem::is_directory(std::filesystem::symlink_status(path_, ec))) {
      // A directory is nothing a drainer may move away; the lease cannot be had.
      return false;
    } else {
      take_over(*this, seen, now);
    }
  }
  // Held only when our own write is what the file says now: a failed refresh leaves our old
  // record behind, which must not count as held.
  auto back = read();
  return back && back->owner == owner_ && back->timestamp == now;
}

void DrainLease::release() {
  auto current = read();
  if (current && current->owner == owner_) (void)::unlink(path_.c_str());
}

}  // namespace queue_kit
