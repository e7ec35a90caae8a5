# Every outside library the server links, found once for all packages.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url system)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Vendor stream events, parsed at memory speed.
find_package(simdjson REQUIRED)
find_package(date REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
# Data-source drivers and tunnels.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# PostgreSQL's own parser and deparser; its parse trees cross as protobuf
# messages, read and built with the protobuf C++ library.
find_package(Protobuf REQUIRED)
find_path(PG_QUERY_INCLUDE_DIR pg_query.h REQUIRED)
find_file(PG_QUERY_PROTO pg_query/pg_query.proto PATHS ${PG_QUERY_INCLUDE_DIR} REQUIRED NO_DEFAULT_PATH)
find_library(PG_QUERY_LIBRARY pg_query REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
# Archives (documents, skill packages), XML token streams, YAML front matter.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(EXPAT REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
# App icons given as pictures.
find_package(PNG REQUIRED)
# The bridge to the main loop of the desktop program (GTK runs on GLib's).
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# bcrypt password hashes (crypt_rn, crypt_gensalt_rn).
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
# App folders: RE2 patterns of the source rules, and the app's own version
# history, kept without the git program so that no hook or filter of an
# app's .git runs.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
# RE2's -pthread is the threads every target links already; left in, it
# would keep its users from the shared precompiled header.
get_target_property(_re2_options PkgConfig::RE2 INTERFACE_COMPILE_OPTIONS)
if(_re2_options)
  list(REMOVE_ITEM _re2_options -pthread)
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_COMPILE_OPTIONS "${_re2_options}")
endif()
# Mail messages in MIME form.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# Its -D_LARGEFILE64_SOURCE means nothing on a 64-bit build and -pthread is
# the threads every target links already; a define of
# its own would keep every user from the shared precompiled header.
get_target_property(_gmime_options PkgConfig::GMIME INTERFACE_COMPILE_OPTIONS)
if(_gmime_options)
  list(REMOVE_ITEM _gmime_options -D_LARGEFILE64_SOURCE -pthread)
  set_target_properties(PkgConfig::GMIME PROPERTIES INTERFACE_COMPILE_OPTIONS "${_gmime_options}")
endif()
# Benchmarks are built wherever Google Benchmark is installed (release
# preset included), so that they keep compiling with the code they measure.
find_package(benchmark QUIET)
if(KUV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)
