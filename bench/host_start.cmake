# The resident host's start: the report of destroys cut short over an estates directory with
# thousands of records, against one read of the same directory.
tolv_bench(NAME host_start SOURCES host_start_bench.cpp DEPS tolvmgr_host CanonJson platform fmt::fmt)
