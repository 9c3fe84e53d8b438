# The codec and SQLite benchmarks measure the storage kit's private value codec directly.
foreach(_b bench_storage_codec bench_storage_sqlite)
  target_include_directories(${_b} PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/DovizidirizOdi/src)
endforeach()
