#pragma once
// Runs the built `tolv-mgr serve` as a child process on a temporary directory and talks to it
// over real sockets: raw HTTP on 127.0.0.1 and the control pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/net.hpp>
#include "platform/temp_dir.hpp"

namespace host_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* kToken = "test-token-0123456789abcdef";

// How long a test waits for something `serve` is to do before it counts it as never done. Every
// such wait ends as soon as its condition holds, so on a quiet machine the length costs nothing;
// in a whole parallel ctest on a loaded machine the same work takes many times longer than alone
// (a job done within 2 s alone was still not done after 60 s at a load of 30 on 8 cores).
inline constexpr std::chrono::seconds kPatience = 300s;

// A fresh directory under the system's temporary directory, removed at the end.
using TempDir = platform::TempDir;

inline std::string tolv_mgr_bin() {
  const char* bin = std::getenv("TOLV_MGR_BIN");
  return bin ? bin : "";
}

class ServeProcess {
 public:
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Starts `tolv-mgr serve` with exactly `env` (plus PATH).
  static std::unique_ptr<ServeProcess> spawn(std::map<std::string, std::string> env,
                                             std::vector<std::string> args = {"serve"}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = tolv_mgr_bin();
    std::vector<std::string> argv_text{bin};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    return std::unique_ptr<ServeProcess>(new ServeProcess(pid, fds[0]));
  }

  ~ServeProcess() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  const std::string& stderr_text() const { return err_; }

  // Reads standard error until `needle` shows up, the stream ends or the time is up.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = kPatience) {
    return read_stderr_until([&] { return err_.find(needle) != std::string::npos; }, timeout);
  }

  // The port of the serving line (a line that starts with its text, not a name that holds
  // it), once the whole line appeared.
  std::optional<std::uint16_t> wait_serving() {
    static constexpr std::string_view kServing = "tolv-mgr: resident host serving (HTTP :";
    std::size_t at = std::string::npos;
    auto complete = [&] {
      // Searched with a line break in front, so that the first line counts too.
      const std::size_t line = ("\n" + err_).find("\n" + std::string(kServing));
      if (line == std::string::npos) return false;
      at = line + kServing.size();
      return err_.find(")\n", at) != std::string::npos;
    };
    if (!read_stderr_until(complete, kPatience)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(err_.substr(at, err_.find(')', at) - at)));
  }

  // The exit code once the process ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        wait_for_stderr("\x01", 200ms);  // collect the rest of standard error
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  ServeProcess(pid_t pid, int err_fd) : pid_(pid), err_fd_(err_fd) {}
  bool read_stderr_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) return done();
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  pid_t pid_;
  int err_fd_;
  std::string err_;
  std::optional<int> exit_code_;
};

// ---- raw HTTP -------------------------------------------------------------------------------------

struct RawReply {
  std::string raw;  // every byte received until the server closed
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

inline RawReply parse_raw(std::string raw) {
  RawReply r;
  r.raw = std::move(raw);
  const std::size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string_view head(r.raw.data(), end);
  r.body = r.raw.substr(end + 4);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() >= 12 && status_line.starts_with("HTTP/1.1 ")) {
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    r.reason = std::string(status_line.substr(13));
  }
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos)
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return r;
}

// Reads until the peer closes (or resets) or the time is up.
inline std::string read_to_end(platform::Socket& s, std::chrono::milliseconds timeout = kPatience) {
  std::string out;
  const auto deadline = platform::deadline_in(timeout);
  char buf[16384];
  for (;;) {
    auto n = s.read_some(buf, sizeof buf, deadline);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

inline std::optional<platform::Socket> connect_http(std::uint16_t port) {
  auto s = platform::tcp_connect("127.0.0.1", port, 5s);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Sends `request` whole and returns the reply read to the end.
inline RawReply http_exchange(std::uint16_t port, std::string_view request) {
  auto s = connect_http(port);
  if (!s) return {};
  (void)s->write_all(request, platform::deadline_in(10s));
  return parse_raw(read_to_end(*s));
}

inline std::string request_text(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

inline std::string control_post(std::string_view path, std::string_view body, std::string_view token = kToken,
                                std::vector<std::string> extra = {}) {
  extra.push_back("Authorization: Bearer " + std::string(token));
  extra.push_back("Content-Length: " + std::to_string(body.size()));
  return request_text("POST", path, extra, body);
}

// ---- control pipe ---------------------------------------------------------------------------------

inline std::string pipe_name_of(std::string_view socket_path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : socket_path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("tolvane-mgr-") + hex + ".sock";
}

// Sends `bytes` on a new pipe connection (half-closing when asked) and reads the reply.
inline std::optional<std::string> pipe_exchange(const std::string& endpoint, std::string_view bytes,
                                                bool half_close = false) {
  auto s = platform::local_connect(endpoint, 5s);
  if (!s) return std::nullopt;
  (void)s->write_all(bytes, platform::deadline_in(10s));
  if (half_close) s->shutdown_write();
  return read_to_end(*s);
}

}  // namespace host_test
