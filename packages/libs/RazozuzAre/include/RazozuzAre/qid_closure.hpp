#pragma once
// Every QID above a QID in the QID parent graph, in numeric QID order, remembered per QID.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <platform/sync.hpp>

#include "RazozuzAre/documents.hpp"

namespace lattice {

// Ascending numeric key (fdc_code::sort_key), ties by bytes.
bool qid_order_less(std::string_view a, std::string_view b);

class QidClosure {
 public:
  // No graph (the document did not read): every closure is empty and nothing is remembered.
  explicit QidClosure(std::optional<GraphFile> graph);

  // Thread-safe. The memo lock is held only to look up and to store, never during the walk.
  // Only QIDs that are keys of the graph are remembered: any other answers empty without
  // growing the memo, so peers cannot make it grow without bound. Memory running out throws
  // std::bad_alloc and leaves the memo usable; a memo lock poisoned otherwise throws
  // std::runtime_error("qid-closure memo poisoned").
  std::vector<std::string> closure(std::string_view qid) const;

  std::size_t memo_size() const;
  bool has_graph() const { return graph_.has_value(); }

 private:
  std::optional<GraphFile> graph_;
  mutable platform::PoisonableMutex<std::unordered_map<std::string, std::vector<std::string>>> memo_;
};

}  // namespace lattice
