# The codec and SQLite benchmarks measure the storage kit's private value codec directly; the
# cache benchmark sizes its budget with the cache's private row-size estimate.
foreach(_b bench_storage_codec bench_storage_sqlite bench_storage_cache)
  target_include_directories(${_b} PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/DovizidirizOdi/src)
endforeach()
# The in-memory backend's upsert as its table grows.
tolv_bench(NAME storage_inmemory SOURCES storage_inmemory_bench.cpp DEPS DovizidirizOdi)
