# The vector store: brute-force scan and multi-index hashing against plain loops, ingest into
# growing stores against raw upserts, index builds, and opening from the sidecar or the table.
tolv_bench(NAME vector SOURCES vector_bench.cpp DEPS VectorKit RurerivezOvidov DovizidirizOdi sqlcipher platform fmt::fmt)
target_include_directories(bench_vector PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/VectorKit/src)
