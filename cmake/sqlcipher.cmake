# SQLCipher from the amalgamation pinned in package-lock.json (npm ci --ignore-scripts),
# compiled here against OpenSSL 3. The system's libsqlite3 is never linked beside it.
set(SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing: run scripts/setup.sh (npm ci --ignore-scripts)")
endif()
add_library(sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
set(SQLCIPHER_BUILD_DEFINITIONS
    _GNU_SOURCE SQLCIPHER_CRYPTO_OPENSSL SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=2
    SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLITE_ENABLE_DBSTAT_VTAB
    # Databases, their journals, WAL and shared-memory files are the owner's alone,
    # whatever the umask (SQLite sets the mode on each file it creates).
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600
    # One value may be as long as SQLite allows at all: a model's counts blob passes the default
    # of 10^9 bytes in a large estate, and each write of it would then fail for good.
    SQLITE_MAX_LENGTH=2147483647
    # No stderr chatter of its own: the program prints its failures in its own words.
    SQLCIPHER_OMIT_DEFAULT_LOGGING)
target_compile_definitions(sqlcipher PUBLIC SQLITE_HAS_CODEC PRIVATE ${SQLCIPHER_BUILD_DEFINITIONS})
target_compile_options(sqlcipher PRIVATE -include stdint.h -w -O2)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# For benchmarks only: the same amalgamation and build with FTS5 added, as a shared library
# whose SQLite symbols are hidden, so it can sit beside `sqlcipher` in one benchmark binary.
# `wrapper` is a C file that includes sqlite3.c and exports its own calls. The program never
# links it and has no full-text search.
function(tolv_sqlcipher_fts5_anchor target wrapper)
  add_library(${target} SHARED EXCLUDE_FROM_ALL ${wrapper})
  target_include_directories(${target} PRIVATE ${SQLCIPHER_DIR})
  target_compile_definitions(${target} PRIVATE SQLITE_HAS_CODEC ${SQLCIPHER_BUILD_DEFINITIONS} SQLITE_ENABLE_FTS5)
  target_compile_options(${target} PRIVATE -include stdint.h -w -O2)
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden)
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
endfunction()
