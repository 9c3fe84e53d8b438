#pragma once
// The benchmarks' English corpus: texts a Debian machine ships, cut into producer-sized jobs.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench_english {

// Real English from the texts this machine ships: the common licences, the packages' copyright
// files, then their changelogs, each list in path order, so two runs read the same bytes.
// Bytes outside printable ASCII become spaces. Cut at white space into jobs of about
// 2,900 bytes, ten jobs per source.
inline std::vector<std::filesystem::path> english_files() {
  namespace fs = std::filesystem;
  std::vector<fs::path> lists[3];
  std::error_code ec;
  for (fs::directory_iterator it("/usr/share/common-licenses", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) lists[0].push_back(it->path());
  }
  for (fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name == "copyright") lists[1].push_back(it->path());
    if (name.starts_with("changelog") && name.ends_with(".gz")) lists[2].push_back(it->path());
  }
  std::vector<fs::path> out;
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

inline std::vector<std::pair<std::string, std::string>> english_jobs(std::size_t bytes_wanted) {
  constexpr std::size_t kJobBytes = 2900;
  std::vector<std::pair<std::string, std::string>> jobs;
  std::string text;
  std::size_t total = 0;
  auto flush = [&](bool all) {
    while (text.size() >= kJobBytes || (all && !text.empty())) {
      std::size_t cut = std::min(text.size(), kJobBytes);
      if (cut < text.size()) {
        const std::size_t space = text.rfind(' ', cut);
        if (space != std::string::npos && space > kJobBytes / 2) cut = space;
      }
      jobs.emplace_back("en-" + std::to_string(jobs.size() / 10), text.substr(0, cut));
      total += cut;
      text.erase(0, cut);
      while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    }
  };
  char buf[1 << 16];
  for (const auto& f : english_files()) {
    if (total >= bytes_wanted) break;
    gzFile gz = gzopen(f.c_str(), "rb");  // reads plain files as they are
    if (!gz) continue;
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) {
      for (int i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(buf[i]);
        const char k = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : ' ';
        if (k == ' ' && !text.empty() && text.back() == ' ') continue;  // runs of white space as one
        text.push_back(k);
      }
      flush(false);
      if (total >= bytes_wanted) break;
    }
    gzclose(gz);
    text.push_back(' ');
  }
  flush(true);
  return jobs;
}

}  // namespace bench_english
