#pragma once
// The process environment and the directories derived from it.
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

}  // namespace platform
