# The locus store against raw SQLite statements and the bare substrate calls it builds on.
tolv_bench(NAME locus SOURCES locus_bench.cpp DEPS ZovivEde DovizidirizOdi DezaradudIrodo TimeText sqlcipher)
target_include_directories(bench_locus PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/ZovivEde/src)
# Its drawer listings, fingerprint bit series and recall-trace count against their raw SELECTs.
tolv_bench(NAME locus_links SOURCES locus_links_bench.cpp DEPS ZovivEde DovizidirizOdi DezaradudIrodo TimeText sqlcipher)
target_include_directories(bench_locus_links PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/ZovivEde/src)
