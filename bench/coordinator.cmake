# The estate coordinator: provisioning against plain SQL, the admin plane under load, destroy of a
# large estate, idle cost and memory, and the corpus end to end through a real `serve`.
# The English end to end reads the changelogs, which are gzip files.
find_package(ZLIB REQUIRED)
tolv_bench(NAME coordinator SOURCES coordinator_bench.cpp
  DEPS tolvmgr_host CanonJson DezaradudIrodo DovizidirizOdi sqlcipher platform fmt::fmt ZLIB::ZLIB Threads::Threads)
target_include_directories(bench_coordinator PRIVATE ${CMAKE_SOURCE_DIR}/apps/tolv-mgr/tests/host)
target_compile_definitions(bench_coordinator PRIVATE TOLV_MGR_BIN_PATH="$<TARGET_FILE:tolv-mgr>")
add_dependencies(bench_coordinator tolv-mgr)
