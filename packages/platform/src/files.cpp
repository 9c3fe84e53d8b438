/*
 * Reads, writes and replaces files through raw descriptors. Replacing and exclusive publishing
 * share one path: the bytes go to a flushed temporary file beside the target, which is then
 * renamed over the target or linked to its name, so a reader of that name does not meet
 * half-written content. Temporaries left by a writer that stopped midway are recognised later by
 * their name pattern. Opening a regular file checks its type both before and after the open,
 * because the name can change in between. The file functions return failures as values, while the
 * temporary directory's constructor throws.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/random.hpp"
#include "platform/temp_dir.hpp"

namespace platform {
namespace fs = std::filesystem;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// A write may take only part of the bytes, so each round goes on from `done`: if 4 of 10 bytes
// were taken, the next call offers 6 from offset 4. After an error, some bytes may already be in
// the file.
std::expected<void, std::string> write_all_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // A write that accepts nothing would otherwise be retried for ever.
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Length of the random part of a temporary name, two hex digits for each of 8 random bytes. Naming
// and recognition both use it: after a change, remove_stale_temporaries no longer matches files
// named with the old length.
constexpr std::size_t kTempSuffixHex = 16;

// A fresh name beside `target`: ".<file>.<16 hex digits>.tmp". Without random bytes there is
// no fresh name: a fixed suffix would make two writers share (and trip over) one file.
std::expected<fs::path, std::string> temp_name_beside(const fs::path& target) {
  std::array<std::uint8_t, kTempSuffixHex / 2> r{};
  if (auto ok = random_bytes(r); !ok) return std::unexpected("cannot name a temporary file: " + ok.error());
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  for (auto b : r) {
    suffix += hex[b >> 4];
    suffix += hex[b & 15];
  }
  // The temporary file shares the target's directory because rename and link cannot cross file
  // systems. A bare file name has no parent and gives a bare temporary name, in the current
  // directory.
  fs::path dir = target.parent_path();
  std::string name = "." + target.filename().string() + "." + suffix + ".tmp";
  return dir.empty() ? fs::path(name) : dir / name;
}

// Whether `name` is one of the temporary names temp_name_beside gives for a file named `file`.
bool is_temp_name_of(std::string_view name, std::string_view file) {
  const std::string prefix = "." + std::string(file) + ".";
  constexpr std::string_view kTail = ".tmp";
  // For the file "a.txt" the length must be 7 + 16 + 4 = 27. With the length fixed, the substr
  // below is exactly the random part, and a longer name with the same start and end does not
  // match.
  if (name.size() != prefix.size() + kTempSuffixHex + kTail.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTail)) return false;
  const std::string_view suffix = name.substr(prefix.size(), kTempSuffixHex);
  return suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Writes `bytes` to a new temporary file beside `target`, flushed to disk.
std::expected<fs::path, std::string> write_temp(const fs::path& target, std::string_view bytes, unsigned mode) {
  auto named = temp_name_beside(target);
  if (!named) return std::unexpected(named.error());
  const fs::path tmp = std::move(*named);
  // O_EXCL fails on a file or link already at the name, so the unlinks below remove only what was
  // created here.
  FileHandle f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!f) return std::unexpected(os_error_text(errno));
  if (::fchmod(f.get(), mode) != 0) {  // the umask must not widen or narrow what was asked
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  }
  if (auto w = write_all_fd(f.get(), bytes); !w) {
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  // The data must reach the disk before the caller gives the file its final name; otherwise a
  // crash could leave that name on empty or partial content.
  if (::fsync(f.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  }
  // The descriptor closes here but the file stays: the caller has to rename or unlink it.
  return tmp;
}

// Flushes the directory entry that a rename or link has just changed, which fsync on the file
// itself does not promise to cover. A failure is not reported, since the new file is already in
// place.
void sync_dir(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace

// Reads until the end instead of relying on a reported size, so files under /proc, which report 0,
// come back whole. Unlike read_small_file it has no size cap and does not check the file's kind.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string file_kind_text(unsigned st_mode) {
  switch (st_mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    default: return "not a regular file";
  }
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and end up holding -1.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, RegularFileError> open_regular_file(const fs::path& path, int flags, unsigned mode) {
  auto os_fail = [](int e) { return std::unexpected(RegularFileError{RegularFileError::Kind::Os, e, {}, os_error_text(e)}); };
  auto not_regular = [](unsigned st_mode) {
    std::string found = file_kind_text(st_mode);
    std::string text = "is " + found + ", not a regular file";
    return std::unexpected(RegularFileError{RegularFileError::Kind::NotRegular, 0, std::move(found), std::move(text)});
  };
  struct stat named {};
  // Looked at first, so that a device or FIFO seen at the name is never opened at all.
  if (::lstat(path.c_str(), &named) == 0) {
    if (!S_ISREG(named.st_mode)) return not_regular(named.st_mode);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return os_fail(errno);
  }
  // O_NONBLOCK: a FIFO put at the name in between opens at once instead of waiting for a peer;
  // O_NOFOLLOW: a link put there fails (ELOOP) instead of being followed.
  FileHandle f(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!f) {
    const int e = errno;
    // The open may have failed because of what stands at the name now, such as a link (ELOOP) or a
    // socket. A second look reports that as NotRegular; `e` keeps the open's own error for the
    // other cases.
    if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return not_regular(named.st_mode);
    return os_fail(e);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return os_fail(errno);
  // This check on the open descriptor is the one that binds: the name may have been given to
  // another file since the first lstat, but the descriptor cannot change its file.
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  // O_NONBLOCK served the open alone. It is cleared, even if the caller's flags contained it, so
  // the returned handle blocks as usual.
  const int fl = ::fcntl(f.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return os_fail(errno);
  return f;
}

std::expected<std::string, SmallFileError> read_small_file(const fs::path& path, std::uint64_t max_bytes,
                                                           Links links) {
  auto os_fail = [](int e) {
    SmallFileError err;
    err.kind = SmallFileError::Kind::Os;
    err.errno_value = e;
    err.text = os_error_text(e);
    return std::unexpected(std::move(err));
  };
  auto not_regular = [](std::uint64_t size) {
    SmallFileError err;
    err.kind = SmallFileError::Kind::NotRegular;
    err.size = size;
    err.text = "not a regular file";
    return std::unexpected(std::move(err));
  };
  FileHandle f;
  // Refusing links goes through open_regular_file. Otherwise links are followed, and the type is
  // checked only on the opened descriptor below.
  if (links == Links::Refuse) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) {
      if (opened.error().kind == RegularFileError::Kind::Os) return os_fail(opened.error().errno_value);
      struct stat named {};
      // Looked up again just for the size to report, which is 0 when the name has gone.
      return not_regular(::lstat(path.c_str(), &named) == 0 ? static_cast<std::uint64_t>(named.st_size) : 0);
    }
    f = std::move(*opened);
  } else {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    f = FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f) return os_fail(errno);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(static_cast<std::uint64_t>(st.st_size));
  auto too_large = [&](std::uint64_t size) {
    SmallFileError err;
    err.kind = SmallFileError::Kind::TooLarge;
    err.size = size;
    err.text = "file is " + std::to_string(size) + " bytes, at most " + std::to_string(max_bytes) + " allowed";
    return std::unexpected(std::move(err));
  };
  // Refusing on the reported size comes before the reserve, so the memory set aside up front stays
  // within max_bytes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<std::uint64_t>(st.st_size));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  // The file may grow between fstat and read: never take more than one byte past the cap.
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size reported here is what has been read so far, which may be less than the file now
    // holds.
    if (out.size() > max_bytes) return too_large(out.size());
  }
  return out;
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto tmp = write_temp(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // The rename swaps the name in one step: a reader opens either the old file or the new one, and
  // a reader that has the old one open keeps it. A symbolic link at `path` is itself replaced, not
  // the file it points to, and the result has `mode`, whatever the old file had.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(os_error_text(e));
  }
  sync_dir(path);
  return {};
}

std::expected<bool, std::string> publish_file_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto tmp = write_temp(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // Unlike rename, link fails when the name exists. Of several writers racing for one name, one
  // gets true and the others get false, and the winner's bytes stay untouched.
  int rc = ::link(tmp->c_str(), path.c_str());
  // Taken before the unlink, which runs on success too: the file then has two names, and only the
  // temporary one goes.
  int e = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (e == EEXIST) return false;
    return std::unexpected(os_error_text(e));
  }
  sync_dir(path);
  return true;
}

std::expected<void, FreshFileError> write_fresh_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto fail = [](FreshFileError::Stage stage, int e) {
    return std::unexpected(FreshFileError{stage, os_error_text(e)});
  };
  // This writes at the final name itself, without a temporary file or a flush, so a reader can see
  // the file while it is growing. The old file goes first, and a later failure does not bring it
  // back.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(FreshFileError::Stage::Create, errno);
  FileHandle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!f) return fail(FreshFileError::Stage::Create, errno);
  if (::fchmod(f.get(), mode) != 0) {  // the umask must not widen or narrow what was asked
    int e = errno;
    ::unlink(path.c_str());
    return fail(FreshFileError::Stage::Create, e);
  }
  if (auto w = write_all_fd(f.get(), bytes); !w) {
    ::unlink(path.c_str());
    return std::unexpected(FreshFileError{FreshFileError::Stage::Write, w.error()});
  }
  // Closed by hand to see the result of close. The handle gives the descriptor up first, so that
  // its destructor does not close the same number again, which another thread may have been given
  // by then.
  const int fd = f.release();
  if (::close(fd) != 0) {  // a deferred write error (NFS, quota) surfaces here
    int e = errno;
    ::unlink(path.c_str());
    return fail(FreshFileError::Stage::Write, e);
  }
  return {};
}

std::size_t remove_stale_temporaries(const fs::path& path, std::chrono::seconds min_age) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string file = path.filename().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be listed, or does not exist, counts as nothing removed.
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temp_name_of(name, file)) continue;
    std::error_code stat_ec;
    // Only plain files: a link or directory under such a name was not made by replace_file.
    if (!it->is_regular_file(stat_ec) || it->is_symlink(stat_ec)) continue;
    // Age counts from the last write: with a min_age of 60 s, a file written 10 s ago stays.
    const auto written = it->last_write_time(stat_ec);
    if (stat_ec || now - written < min_age) continue;  // a writer may still be working on it
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, std::string> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::vector<fs::path> missing;
  // Climbs to the nearest existing ancestor, noting missing directories deepest first; the loop
  // below creates them in reverse. If only /a exists, /a/b/c notes c, then b, and makes b, then c.
  // Directories already there keep their mode. A trailing slash notes the same directory twice,
  // and the second mkdir ends in the EEXIST case.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));
    missing.push_back(p);
    // The root is its own parent, so `p` would never become empty there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // another creator was first; it keeps its mode
      return std::unexpected(os_error_text(errno));
    }
    // mkdir applies the umask, which could leave the owner without access; the mode is exact.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  }
  return {};
}

bool is_symlink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- temporary directories ----

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so the template has to be a writable string; afterwards
  // it holds the real path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory: " + os_error_text(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error-code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace platform
