# The job queue against the same statements through the raw SQLite C API, and the lease.
tolv_bench(NAME queue SOURCES queue_bench.cpp DEPS QueueKit DovizidirizOdi sqlcipher)
