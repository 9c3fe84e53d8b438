#pragma once
/* SQLite's own full-text index as a benchmark anchor. A second copy of the SQLCipher
   amalgamation, built with FTS5 into a shared library whose SQLite symbols stay hidden, so it
   lives beside the program's copy (which has no full-text search) in one benchmark binary.
   Only these calls are visible. */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct fts5_anchor fts5_anchor;

/* Opens (creating) `path` and runs `setup_sql` (key pragma, pragmas, tables); null on failure. */
fts5_anchor* fts5_anchor_open(const char* path, const char* setup_sql);
/* Runs a batch of statements; 0 on success. */
int fts5_anchor_exec(fts5_anchor* a, const char* sql);
/* INSERT INTO chunks_fts (id, text) VALUES (?1, ?2) through one prepared statement; 0 on success. */
int fts5_anchor_insert(fts5_anchor* a, const char* id, const char* text, int text_len);
/* The last error's text. */
const char* fts5_anchor_error(fts5_anchor* a);
void fts5_anchor_close(fts5_anchor* a);

#ifdef __cplusplus
}
#endif
