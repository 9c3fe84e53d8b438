# The codec and SQLite benchmarks measure the storage kit's private value codec directly.
foreach(_b bench_storage_codec bench_storage_sqlite)
  target_include_directories(${_b} PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/DovizidirizOdi/src)
endforeach()
# The in-memory backend's upsert as its table grows.
tolv_bench(NAME storage_inmemory SOURCES storage_inmemory_bench.cpp DEPS DovizidirizOdi)
