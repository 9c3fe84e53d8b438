#include "RazozuzAre/qid_closure.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "RazozuzAre/fdc_code.hpp"

namespace lattice {

bool qid_order_less(std::string_view a, std::string_view b) {
  auto ka = fdc_code::sort_key(a), kb = fdc_code::sort_key(b);
  if (ka != kb) return ka < kb;
  return a < b;
}

QidClosure::QidClosure(std::optional<GraphFile> graph) : graph_(std::move(graph)) {}

namespace {
template <class M>
auto lock_memo(M& memo) {
  try {
    return memo.lock();
  } catch (const platform::PoisonError&) {
    throw std::runtime_error("qid-closure memo poisoned");
  }
}
}  // namespace

std::vector<std::string> QidClosure::closure(std::string_view qid) const {
  if (qid.empty() || !graph_) return {};
  const auto& edges = graph_->edges;
  const std::string key(qid);
  auto start = edges.find(key);
  if (start == edges.end()) return {};  // same answer as a remembered empty list
  // Under the memo lock only a copy is made or one entry added, each leaving the memo as it was
  // when memory runs out; std::bad_alloc then travels on with the lock usable.
  {
    auto memo = lock_memo(memo_);
    auto remembered = memo.restoring_on_bad_alloc(
        [&]() -> std::optional<std::vector<std::string>> {
          if (auto it = memo->find(key); it != memo->end()) return it->second;
          return std::nullopt;
        },
        platform::left_unchanged);
    if (remembered) return std::move(*remembered);
  }
  std::vector<std::string_view> stack(start->second.rbegin(), start->second.rend());
  // Pushed in reverse so the first parent is popped first, as a stack seeded in graph order
  // would pop its last; the visited set is the same either way.
  std::unordered_set<std::string_view> visited;
  while (!stack.empty()) {
    std::string_view top = stack.back();
    stack.pop_back();
    if (top == qid || visited.contains(top)) continue;
    visited.insert(top);
    if (auto it = edges.find(std::string(top)); it != edges.end()) {
      for (const auto& p : it->second) stack.push_back(p);
    }
  }
  std::vector<std::string> result(visited.begin(), visited.end());
  std::sort(result.begin(), result.end(), qid_order_less);
  std::vector<std::string> kept = result;
  {
    auto memo = lock_memo(memo_);
    memo.restoring_on_bad_alloc([&] { memo->insert_or_assign(key, std::move(kept)); }, platform::left_unchanged);
  }
  return result;
}

std::size_t QidClosure::memo_size() const { return lock_memo(memo_)->size(); }

}  // namespace lattice
