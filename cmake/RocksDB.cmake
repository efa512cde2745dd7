# RocksDB for the disk backend: the static release build that
# scripts/build-rocksdb makes once per machine (the Makefile runs it before
# configuring). Defines the imported target zindo::rocksdb.
#
# ZINDO_ROCKSDB_ROOT names another build of the same layout
# (include/rocksdb/db.h, lib/librocksdb.a); by default it is the folder the
# script reports for this machine.

set(ZINDO_ROCKSDB_ROOT "" CACHE PATH
    "RocksDB to link (default: the build scripts/build-rocksdb makes)")

set(_zindo_rocksdb_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-rocksdb")
cmake_path(NORMAL_PATH _zindo_rocksdb_script)
if(ZINDO_ROCKSDB_ROOT)
  set(_zindo_rocksdb_root "${ZINDO_ROCKSDB_ROOT}")
else()
  execute_process(
    COMMAND "${_zindo_rocksdb_script}" --prefix
    OUTPUT_VARIABLE _zindo_rocksdb_root
    ERROR_VARIABLE _zindo_rocksdb_error
    RESULT_VARIABLE _zindo_rocksdb_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _zindo_rocksdb_status EQUAL 0)
    message(FATAL_ERROR "Cannot tell where RocksDB is built: ${_zindo_rocksdb_error}")
  endif()
endif()

if(NOT EXISTS "${_zindo_rocksdb_root}/lib/librocksdb.a"
   OR NOT EXISTS "${_zindo_rocksdb_root}/include/rocksdb/db.h")
  message(FATAL_ERROR
    "RocksDB is not built in ${_zindo_rocksdb_root}. Run ${_zindo_rocksdb_script} "
    "once (make demo and make test do), or set ZINDO_ROCKSDB_ROOT to a static build.")
endif()
message(STATUS "RocksDB: ${_zindo_rocksdb_root}")

# The compression libraries the build enables, each from a Debian -dev
# package.
find_package(Threads REQUIRED)
set(_zindo_rocksdb_libs Threads::Threads)
foreach(_lib_package IN ITEMS snappy:libsnappy-dev lz4:liblz4-dev zstd:libzstd-dev
                              z:zlib1g-dev bz2:libbz2-dev)
  string(REPLACE ":" ";" _lib_package "${_lib_package}")
  list(GET _lib_package 0 _lib)
  list(GET _lib_package 1 _package)
  find_library(ZINDO_${_lib}_LIBRARY NAMES ${_lib})
  if(NOT ZINDO_${_lib}_LIBRARY)
    message(FATAL_ERROR "RocksDB needs lib${_lib}: install Debian's ${_package}")
  endif()
  list(PREPEND _zindo_rocksdb_libs "${ZINDO_${_lib}_LIBRARY}")
endforeach()

add_library(zindo::rocksdb STATIC IMPORTED GLOBAL)
set_target_properties(zindo::rocksdb PROPERTIES
  IMPORTED_LOCATION "${_zindo_rocksdb_root}/lib/librocksdb.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_zindo_rocksdb_root}/include"
  INTERFACE_LINK_LIBRARIES "${_zindo_rocksdb_libs}")

# Each test or benchmark that uses the disk backend links the library's
# objects in; gold does that in about half the time of the default linker,
# which keeps a warm rebuild as fast as with a shared RocksDB. The extension
# module keeps the default linker: gold lists the library's thread-local
# variables in its dynamic symbol table (as local symbols), where nothing but
# the entry point belongs.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold ZINDO_LINKER_GOLD)
if(ZINDO_LINKER_GOLD)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fuse-ld=gold>)
endif()
