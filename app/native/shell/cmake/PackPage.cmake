# playvane_pack_page: embeds a folder of page files (index.html, its script, style sheet, fonts)
# in the program as a GResource bundle, with the SHA-256 of the page's script for its content
# security policy.
#
#   playvane_pack_page(<target>
#     DIR <folder>             folder whose files are served (all files, recursively)
#     SCRIPT <relative path>   the page's script, e.g. assets/index-C2xtlhaB.js (hashed)
#     FUNCTION <name>          C++ function playvane::shell::<name>() returning the PageBundle
#     [EXTRA <path=alias>...]  more files served under <alias> (e.g. the shell's bridge module)
#     [DEPENDS <files or targets>...])  what produces DIR when it is built (e.g. the Vite build)
#
# Creates the static library <target>; link it and include "<target>/page.h" for FUNCTION.
# The folder is listed and the script hashed at build time, so DIR may be the output of another
# build step. Text files are stored compressed; fonts and images as they are.
set(_PLAYVANE_PACK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/pack_page_step.cmake)

find_program(PLAYVANE_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(playvane_pack_page target)
  cmake_parse_arguments(PACK "" "DIR;SCRIPT;FUNCTION" "EXTRA;DEPENDS" ${ARGN})
  foreach(required DIR SCRIPT FUNCTION)
    if(NOT PACK_${required})
      message(FATAL_ERROR "playvane_pack_page(${target}): ${required} is required")
    endif()
  endforeach()
  get_filename_component(dir "${PACK_DIR}" ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  string(MAKE_C_IDENTIFIER "${target}" c_name)

  # Files already there at configure time are dependencies; a generated folder comes with DEPENDS
  # instead (its files' names may change from one build to the next).
  set(present "")
  if(NOT PACK_DEPENDS)
    file(GLOB_RECURSE present CONFIGURE_DEPENDS "${dir}/*")
  endif()
  set(extra_files "")
  foreach(entry ${PACK_EXTRA})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} source)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND extra_files "${source}")
  endforeach()
  string(REPLACE ";" "|" extra_arg "${PACK_EXTRA}")

  add_custom_command(
    OUTPUT ${out}/resources.c ${out}/bundle.cc ${out}/${target}/page.h
    COMMAND ${CMAKE_COMMAND}
      -DDIR=${dir} -DSCRIPT=${PACK_SCRIPT} -DOUT=${out} -DTARGET=${target} -DC_NAME=${c_name}
      -DFUNCTION=${PACK_FUNCTION} "-DEXTRA=${extra_arg}"
      -DCOMPILER=${PLAYVANE_GLIB_COMPILE_RESOURCES}
      -P ${_PLAYVANE_PACK_SCRIPT}
    DEPENDS ${present} ${extra_files} ${PACK_DEPENDS} ${_PLAYVANE_PACK_SCRIPT}
    COMMENT "Packing the page files of ${dir}"
    VERBATIM)

  add_library(${target} STATIC ${out}/resources.c ${out}/bundle.cc)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC playvane_shell)
endfunction()
