# The corpus: tokenizer, Merkle update, counts writes, end-to-end drains, import shards,
# idle cost and memory, each against its anchor in the same binary.
tolv_bench(NAME corpus SOURCES corpus_bench.cpp
  DEPS CorpusKit QueueKit VectorKit DovizidirizOdi DadirivorER sqlcipher Threads::Threads)
target_include_directories(bench_corpus PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/CorpusKit/tests)
