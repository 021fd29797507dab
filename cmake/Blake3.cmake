# BLAKE3 from the official C sources that Debian's librust-blake3-dev ships.
# The sources stay where the package puts them; we only compile them.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(REVERSE _blake3_dirs)
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding blake3.c (librust-blake3-dev)")
if(NOT BLAKE3_C_DIR)
  foreach(d ${_blake3_dirs})
    if(EXISTS ${d}/blake3.c)
      set(BLAKE3_C_DIR ${d} CACHE PATH "Folder holding blake3.c (librust-blake3-dev)" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/install-deps.sh)")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_C_DIR}")

add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The hand-written assembly is not instrumented; keep the C parts plain too.
target_compile_options(blake3 PRIVATE -fno-sanitize=all -O3)
