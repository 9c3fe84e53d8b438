# Memory of the status report and the read views at large stores, and /api/config latency while
# a retention pass runs. Large fixtures: kept out of ctest, run by hand.
tolv_bench(NAME observer_scale SOURCES observer_scale_bench.cpp DEPS tolvmgr_manager tolvmgr_views sqlcipher)
