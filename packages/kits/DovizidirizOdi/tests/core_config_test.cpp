/*
 * Tests how a queue's configuration is derived from an estate's, and two small helpers: the limits
 * on row cache settings and the projection of a row onto named columns. The derivation is checked
 * per backend: SQLite gets a sibling file, in-memory stays in-memory, and PostgreSQL is refused.
 */
#include <gtest/gtest.h>

#include "DovizidirizOdi/storage.hpp"

namespace dovizidiriz_odi {
namespace {

// The timeout and the enabled cache are set so that the tests can see them carried over to the
// queue.
BackendConfiguration sqlite_config(std::string path) {
  BackendConfiguration c;
  c.backend = SqliteBackendKind{std::move(path), 5.0};
  c.instance_id = uuid::Uuid::new_v4();
  c.row_cache = RowCacheConfig::make(true, 1024, 2);
  return c;
}

// The queue's name takes the place of the last extension only, so d/a.b.sqlite keeps its a.b. A
// path without an extension, like :memory:, has the name appended, and an empty one becomes the
// name alone.
TEST(QueueConfig, PathsBesideTheEstate) {
  struct Case {
    const char* name;
    const char* estate;
    const char* queue;
  } cases[] = {
      {"directory and file", "D/ab.sqlite", "D/ab.queue.sqlite"},
      {"bare file", "ab.sqlite", "ab.queue.sqlite"},
      {"memory", ":memory:", ":memory:.queue.sqlite"},
      {"empty", "", "queue.sqlite"},
      {"absolute", "/x/y/0123.sqlite", "/x/y/0123.queue.sqlite"},
      {"two dots", "d/a.b.sqlite", "d/a.b.queue.sqlite"},
  };
  for (const auto& c : cases) {
    auto q = queue_config_for_backend(sqlite_config(c.estate), "queue.sqlite");
    ASSERT_TRUE(q) << c.name;
    auto* s = std::get_if<SqliteBackendKind>(&q->backend);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->path, c.queue) << c.name;
    EXPECT_EQ(s->busy_timeout_secs, 5.0) << c.name;
    EXPECT_TRUE(q->row_cache.enabled) << c.name;
  }
}

// The id is combined with the name's bytes by XOR, so applying the same name twice restores it.
TEST(QueueConfig, InstanceIdXorIsItsOwnInverse) {
  auto base = sqlite_config("d/e.sqlite");
  auto once = queue_config_for_backend(base, "queue.sqlite");
  ASSERT_TRUE(once);
  EXPECT_NE(once->instance_id, base.instance_id);
  auto twice = queue_config_for_backend(*once, "queue.sqlite");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->instance_id, base.instance_id);

  BackendConfiguration mem;
  mem.backend = InMemoryBackendKind{};
  auto q = queue_config_for_backend(mem, "queue.sqlite");
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::holds_alternative<InMemoryBackendKind>(q->backend));
  // "queue.sqlite" is 12 bytes: bytes 0..11 of a nil id become the name's bytes.
  EXPECT_EQ(q->instance_id.bytes()[0], 'q');
  EXPECT_EQ(q->instance_id.bytes()[11], 'e');
  // Bytes past the end of the name are left as they were.
  EXPECT_EQ(q->instance_id.bytes()[12], 0);
}

// The message wraps the feature text in a fixed sentence, which is why a full stop sits before "is
// not yet enabled".
TEST(QueueConfig, PostgresIsGated) {
  BackendConfiguration pg;
  pg.backend = PostgresBackendKind{"postgres://"};
  auto q = queue_config_for_backend(pg, "queue.sqlite");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(),
            "feature gated: queue_sibling for PostgreSQL backend is deferred. Use SQLite or InMemory estates for "
            "per-estate queue configuration. is not yet enabled");
}

// Only a negative size is raised to 0; a sensitivity of -1 passes unchanged.
TEST(RowCacheConfigTest, Clamps) {
  struct Case {
    std::int64_t bytes;
    std::int32_t sens;
    std::int64_t want_bytes;
    std::int32_t want_sens;
  } cases[] = {{0, 2, 0, 2}, {-5, 3, 0, 2}, {64, -1, 64, -1}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    auto r = RowCacheConfig::make(false, c.bytes, c.sens);
    EXPECT_EQ(r.max_bytes, c.want_bytes);
    EXPECT_EQ(r.max_sensitivity, c.want_sens);
    EXPECT_FALSE(r.enabled);
  }
}

// An empty column list means the whole row, and a name the row lacks is dropped instead of
// yielding Null.
TEST(ProjectRow, KeepsNamedColumnsItHolds) {
  Row r{{"a", Value::Int(1)}, {"b", Value::Int(2)}};
  EXPECT_EQ(project_row(r, {}), r);
  EXPECT_EQ(project_row(r, {"b", "zz"}), (Row{{"b", Value::Int(2)}}));
}

}  // namespace
}  // namespace dovizidiriz_odi
