#pragma once
// A fresh private directory under the system's temporary directory, removed with everything
// in it when the object goes away. Tests and benchmarks use it for their stores and key files.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class TempDir {
 public:
  // Creates "<tmp>/<prefix>-XXXXXX" with mode 0700; throws when it cannot be created.
  explicit TempDir(std::string_view prefix = "tolv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace platform
