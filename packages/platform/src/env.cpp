#include "platform/env.hpp"

#include <cstdlib>

extern char** environ;

namespace platform {

EnvSnapshot env_snapshot() {
  EnvSnapshot out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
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
  if (auto v = get("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = get("USERPROFILE"); !v.empty()) return std::filesystem::path(v) / "AppData" / "Local";
  if (auto v = get("XDG_DATA_HOME"); !v.empty()) return v;
  if (auto v = get("HOME"); !v.empty()) return std::filesystem::path(v) / ".local" / "share";
  return ".";
}

}  // namespace platform
