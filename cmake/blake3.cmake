# BLAKE3 comes from the reference C sources that Debian ships with its Rust
# crate; we compile them into a static library rather than vendoring a copy.
file(GLOB _blake3_dirs "/usr/share/cargo/registry/blake3-*/c")
find_path(BLAKE3_SOURCE_DIR blake3.h HINTS ${_blake3_dirs} ${BLAKE3_ROOT}
          DOC "Folder with the BLAKE3 reference C sources")
if(NOT BLAKE3_SOURCE_DIR)
  message(FATAL_ERROR "BLAKE3 reference sources not found (apt-get install librust-blake3-dev)")
endif()
set(_b3 ${BLAKE3_SOURCE_DIR})
add_library(korvanedb_blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(korvanedb_blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(korvanedb_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
