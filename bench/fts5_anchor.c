/* The FTS5 anchor (see fts5_anchor.h). The amalgamation is compiled into this unit with hidden
   visibility; only the calls below are exported. */
#include "sqlite3.c"

#include "fts5_anchor.h"

#define ANCHOR_API __attribute__((visibility("default")))

struct fts5_anchor {
  sqlite3* db;
  sqlite3_stmt* insert;
};

ANCHOR_API fts5_anchor* fts5_anchor_open(const char* path, const char* setup_sql) {
  fts5_anchor* a = (fts5_anchor*)sqlite3_malloc(sizeof(fts5_anchor));
  if (!a) return 0;
  a->db = 0;
  a->insert = 0;
  /* Both fields are null by now, so fts5_anchor_close can clean up from whichever step failed:
     finalizing or closing a null pointer does nothing, and a failed open may still leave a handle
     to release. */
  if (sqlite3_open_v2(path, &a->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 0) != SQLITE_OK ||
      sqlite3_exec(a->db, setup_sql, 0, 0, 0) != SQLITE_OK ||
      sqlite3_prepare_v2(a->db, "INSERT INTO chunks_fts (id, text) VALUES (?1, ?2)", -1, &a->insert, 0) != SQLITE_OK) {
    fts5_anchor_close(a);
    return 0;
  }
  return a;
}

ANCHOR_API int fts5_anchor_exec(fts5_anchor* a, const char* sql) {
  return sqlite3_exec(a->db, sql, 0, 0, 0) == SQLITE_OK ? 0 : 1;
}

ANCHOR_API int fts5_anchor_insert(fts5_anchor* a, const char* id, const char* text, int text_len) {
  /* SQLITE_STATIC binds without copying, so id and text must stay valid until the step is done;
     text_len counts bytes. */
  sqlite3_bind_text(a->insert, 1, id, -1, SQLITE_STATIC);
  sqlite3_bind_text(a->insert, 2, text, text_len, SQLITE_STATIC);
  const int rc = sqlite3_step(a->insert);
  /* Runs after a failed step too, since a statement must be reset before it can be bound again. */
  sqlite3_reset(a->insert);
  return rc == SQLITE_DONE ? 0 : 1;
}

ANCHOR_API const char* fts5_anchor_error(fts5_anchor* a) { return a && a->db ? sqlite3_errmsg(a->db) : "out of memory"; }

ANCHOR_API void fts5_anchor_close(fts5_anchor* a) {
  if (!a) return;
  sqlite3_finalize(a->insert);
  sqlite3_close_v2(a->db);
  sqlite3_free(a);
}
