// libFuzzer target: an arbitrary snapshot text through the reader and, when it reads, through
// every level of the graph build and the payload writer. Nothing may crash or trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/builder.hpp"

namespace {

class OneSnapshot : public tolv_mgr::GraphSource {
 public:
  explicit OneSnapshot(std::string text) : text_(std::move(text)) {}
  std::expected<std::vector<tolv_mgr::GraphEvent>, std::string> recent_events() override {
    // A few rows so that the activity lists are walked too.
    return std::vector<tolv_mgr::GraphEvent>{{"d", "a"}, {"d", "b"}, {"d", "0"}};
  }
  std::expected<std::vector<tolv_mgr::GraphMetricSample>, std::string> metric_samples(
      std::span<const std::string>, const std::string&, std::size_t) override {
    return std::vector<tolv_mgr::GraphMetricSample>{};
  }
  std::expected<std::optional<std::string>, std::string> latest_topology_payload(
      const std::optional<std::string>&) override {
    return std::optional<std::string>(text_);
  }

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = tolv_mgr::StoredGraphPayload::from_json(text);
  if (!parsed) {
    (void)parsed.error().text();
    return 0;
  }
  OneSnapshot source(text);
  tolv_mgr::GraphCache cache;
  tolv_mgr::GraphBuildOptions options;
  options.view_limits.local_nodes = 3;  // small limits reach the cuts with small inputs
  options.view_limits.local_edges = 2;
  options.view_limits.full_nodes = 5;
  options.view_limits.full_edges = 4;
  struct Ask {
    const char* level;
    const char* focus;
  } asks[] = {{"full", nullptr}, {"estate", nullptr}, {"local", "a"}, {"community", "a"},
              {"local", "__other__:slice:0"}, {"community", "__other__"}, {"estate", nullptr}};
  for (const auto& ask : asks) {
    tolv_mgr::GraphRequest req;
    req.now = 1.0;
    req.level = ask.level;
    if (ask.focus) req.focus = ask.focus;
    auto payload = tolv_mgr::build_graph_payload(&source, cache, req, options);
    if (payload) (void)payload->to_json();
  }
  return 0;
}
