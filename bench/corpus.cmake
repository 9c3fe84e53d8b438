# The corpus: tokenizer, Merkle update, counts writes, end-to-end drains, import shards,
# idle cost and memory, and the import path on English text against SQLite's own full-text
# index (FTS5, from a second copy of the amalgamation), each against its anchor in the same binary.
# Changelogs and manual pages of the English corpus are gzip files.
find_package(ZLIB REQUIRED)
tolv_sqlcipher_fts5_anchor(bench_fts5_anchor ${CMAKE_CURRENT_SOURCE_DIR}/fts5_anchor.c)
tolv_bench(NAME corpus SOURCES corpus_bench.cpp
  DEPS CorpusKit CorpusProviders QueueKit VectorKit DovizidirizOdi DovizidirizOdi_test_support DadirivorER sqlcipher bench_fts5_anchor ZLIB::ZLIB Threads::Threads)
target_include_directories(bench_corpus PRIVATE ${CMAKE_SOURCE_DIR}/packages/kits/CorpusKit/tests)
