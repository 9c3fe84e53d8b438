/*
 * Answers parent, child and edge questions about an estate's node tree, with ids as text. Every
 * call reads the shared node store afresh, and a failed read gives an empty answer instead of an
 * error.
 */
#include <deque>
#include <set>

#include "ZaderoDorodUza/coordinator.hpp"

namespace zadero_dorod_uza {
namespace {

class NodeView final : public EstateNodeView {
 public:
  explicit NodeView(std::shared_ptr<zoviv_ede::NodeStore> nodes) : nodes_(std::move(nodes)) {}

  // A malformed id, a failed read, an unknown node and a root all give nullopt.
  std::optional<std::string> parent_of(std::string_view node_id) override {
    auto id = uuid::Uuid::parse(node_id);
    if (!id) return std::nullopt;
    auto node = nodes_->get(*id);
    if (!node || !*node || !(*node)->parent_id) return std::nullopt;
    return (*node)->parent_id->to_string();
  }

  std::vector<std::string> children_of(std::string_view node_id) override {
    auto id = uuid::Uuid::parse(node_id);
    if (!id) return {};
    auto kids = nodes_->children(*id);
    if (!kids) return {};
    std::vector<std::string> out;
    for (const auto& k : *kids) out.push_back(k.id.to_string());
    return out;
  }

  // Walks breadth first from the root, giving (parent, child) pairs. No visited set is kept, so
  // the walk ends only if the nodes form a tree.
  std::vector<std::pair<std::string, std::string>> edges(
      const std::optional<std::vector<std::string>>& filter) override {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto root = nodes_->root();
    if (root && *root) {
      std::deque<uuid::Uuid> queue{(*root)->id};
      while (!queue.empty()) {
        const auto parent = queue.front();
        queue.pop_front();
        auto kids = nodes_->children(parent);
        if (!kids) continue;  // that node contributes nothing; the walk goes on
        for (const auto& k : *kids) {
          pairs.emplace_back(parent.to_string(), k.id.to_string());
          queue.push_back(k.id);
        }
      }
    }
    // Filtering follows the full walk, so an edge counts even when its ancestors are not listed:
    // with R-A, R-B and A-C, the filter {A, C} keeps A-C. An empty list keeps nothing, unlike
    // nullopt. Ids are compared as text and must be spelled as to_string() writes them.
    if (!filter) return pairs;
    const std::set<std::string> keep(filter->begin(), filter->end());
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& p : pairs) {
      if (keep.contains(p.first) && keep.contains(p.second)) kept.push_back(std::move(p));
    }
    return kept;
  }

 private:
  std::shared_ptr<zoviv_ede::NodeStore> nodes_;
};

}  // namespace

std::shared_ptr<EstateNodeView> make_node_view(std::shared_ptr<zoviv_ede::NodeStore> nodes) {
  return std::make_shared<NodeView>(std::move(nodes));
}

}  // namespace zadero_dorod_uza
