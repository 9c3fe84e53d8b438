# The locus store against raw SQLite statements and the bare substrate calls it builds on.
tolv_bench(NAME locus SOURCES locus_bench.cpp DEPS ZovivEde DovizidirizOdi DezaradudIrodo TimeText sqlcipher)
target_include_directories(bench_locus PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/ZovivEde/src)
