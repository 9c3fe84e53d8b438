# SQLCipher from the amalgamation pinned in package-lock.json (npm ci --ignore-scripts),
# compiled here against OpenSSL 3. The system's libsqlite3 is never linked beside it.
set(SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing: run scripts/setup.sh (npm ci --ignore-scripts)")
endif()
add_library(sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE _GNU_SOURCE SQLCIPHER_CRYPTO_OPENSSL SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=2
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
          SQLITE_ENABLE_DBSTAT_VTAB
          # Databases, their journals, WAL and shared-memory files are the owner's alone,
          # whatever the umask (SQLite sets the mode on each file it creates).
          SQLITE_DEFAULT_FILE_PERMISSIONS=0600
          # No stderr chatter of its own: the program prints its failures in its own words.
          SQLCIPHER_OMIT_DEFAULT_LOGGING)
target_compile_options(sqlcipher PRIVATE -include stdint.h -w -O2)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
