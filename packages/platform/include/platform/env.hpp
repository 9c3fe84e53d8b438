#pragma once
// The process environment and the directories derived from it.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Every variable of the process environment, name to value, taken once.
using EnvSnapshot = std::map<std::string, std::string>;
EnvSnapshot env_snapshot();

// Reads one variable from the live environment (not a snapshot).
std::optional<std::string> env_get(std::string_view name);

// The local application-data directory: LOCALAPPDATA, else USERPROFILE/AppData/Local,
// else XDG_DATA_HOME, else HOME/.local/share, else the current directory. Empty values
// count as unset. Reads `env` when given, else the live environment.
std::filesystem::path local_app_data_dir(const EnvSnapshot* env = nullptr);

// The user's private runtime directory, for sockets that only this user may reach:
// XDG_RUNTIME_DIR when set and non-empty, else "/tmp/{fallback_prefix}{uid}", created with
// mode 0700 when missing. Fails with a sentence naming the directory when it is not a
// directory (a link counts as not one), not owned by this user, or open to anyone else (any
// group or other permission bit): another user could then plant or take the sockets in it.
// Reads `env` when given, else the live environment.
std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view fallback_prefix,
                                                                      const EnvSnapshot* env = nullptr);

}  // namespace platform
