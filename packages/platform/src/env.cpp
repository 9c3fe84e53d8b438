/*
 * Reads the process environment and derives per-user directories from it. Both directory functions
 * take an optional snapshot: with one, only its entries count, and without one the live
 * environment is read. The data directory is merely computed, while the runtime directory is
 * checked, and in its fallback form created if need be, before its path is returned.
 */
#include "platform/env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files.hpp"

extern char** environ;

namespace platform {

EnvSnapshot env_snapshot() {
  EnvSnapshot out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> env_get(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path local_app_data_dir(const EnvSnapshot* env) {
  auto get = [&](const char* name) -> std::string {
    if (env) {
      auto it = env->find(name);
      return it == env->end() ? std::string() : it->second;
    }
    return env_get(name).value_or("");
  };
  // An empty variable counts as unset. With only HOME=/home/u the result is /home/u/.local/share;
  // with none of the four it is the current directory.
  if (auto v = get("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = get("USERPROFILE"); !v.empty()) return std::filesystem::path(v) / "AppData" / "Local";
  if (auto v = get("XDG_DATA_HOME"); !v.empty()) return v;
  if (auto v = get("HOME"); !v.empty()) return std::filesystem::path(v) / ".local" / "share";
  return ".";
}

std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view fallback_prefix,
                                                                      const EnvSnapshot* env) {
  std::string dir;
  if (env) {
    if (auto it = env->find("XDG_RUNTIME_DIR"); it != env->end()) dir = it->second;
  } else {
    dir = env_get("XDG_RUNTIME_DIR").value_or("");
  }
  const uid_t uid = ::getuid();
  if (dir.empty()) {
    dir = "/tmp/" + std::string(fallback_prefix) + std::to_string(uid);
    // The mode is exact: mkdir applies the umask, which may only narrow 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create the runtime directory " + dir + ": " + os_error_text(errno));
    }
  }
  struct stat st {};
  // An existing fallback directory (EEXIST above) may have been made by anyone, as /tmp is shared,
  // so it goes through the same checks as a configured one.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot use the runtime directory " + dir + ": " + os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the runtime directory " + dir + " is not a directory");
  if (st.st_uid != uid) {
    return std::unexpected("the runtime directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                           ", not to this user (" + std::to_string(uid) + ")");
  }
  // Any group or other bit refuses the directory: 0750 & 077 leaves 050.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("the runtime directory " + dir + " is open to other users (mode " + mode +
                           "); it must be 0700");
  }
  return std::filesystem::path(dir);
}

}  // namespace platform
