# The BLAKE3 reference C implementation, as shipped by Debian's librust-blake3-dev
# (the crate's c/ folder), built as a static library with the x86-64 assembly
# units and the library's own runtime SIMD dispatch.
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding blake3.c and blake3.h (found under /usr/share/cargo/registry when empty)")
if(NOT BLAKE3_C_DIR)
  file(GLOB _blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  foreach(_dir IN LISTS _blake3_candidates)
    if(EXISTS ${_dir}/blake3.c AND EXISTS ${_dir}/blake3.h)
      set(BLAKE3_C_DIR ${_dir} CACHE PATH "" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup.sh) or set BLAKE3_C_DIR")
endif()
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")

set(_blake3_sources ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
  set(_blake3_defs)
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3_c STATIC ${_blake3_sources})
target_include_directories(blake3_c SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_definitions(blake3_c PUBLIC ${_blake3_defs})
set_target_properties(blake3_c PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3_c PRIVATE -w)
