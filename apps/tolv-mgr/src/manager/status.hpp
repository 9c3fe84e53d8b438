#pragma once
// The status report: the figures of the stats store gathered into one record, and its text.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "manager/stats_store.hpp"

namespace tolv_mgr {

struct StatusCountRow {
  std::string name;
  std::int64_t metrics = 0;
  std::int64_t events = 0;
};

struct StatusSurface {
  StoreHealth health;
  std::vector<StatusCountRow> by_dropbox;  // ascending byte order of the id
  std::vector<StatusCountRow> by_estate;   // ascending byte order; metrics are 0
  std::vector<EventSample> recent;         // newest first
  std::int64_t total_metrics = 0;
  std::int64_t total_events = 0;
  bool monitoring = false;
};

// The report's lines joined by line feeds, without one after the last line.
std::string render_status_report(const StatusSurface& surface);

// The last `n` of `ascending` (all when shorter), newest first.
std::vector<EventSample> keep_newest_first(std::vector<EventSample> ascending, std::size_t n);

// keep_newest_first over events that stream past in ascending order, holding only `n` of them.
class NewestEvents {
 public:
  explicit NewestEvents(std::size_t n) : limit_(n) {}
  void add(EventSample&& e);
  // The kept events, newest first.
  std::vector<EventSample> newest_first() &&;

 private:
  std::size_t limit_;
  std::deque<EventSample> kept_;
};

}  // namespace tolv_mgr
