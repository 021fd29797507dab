# playvane_program_window_test(<target> [PROGRAM <path>]): makes <target> a test of the program in
# its real window: ProgramWindow (program_window.cc) and the shell tests' support code (X server,
# WebKitWebDriver, W3C session, process groups), with the paths they are compiled with. PROGRAM is
# the program the window runs (the built `playvane` unless given); screenshots go to the target's
# own build folder.
set(PLAYVANE_PROGRAM_WINDOW_DIR ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(PLAYVANE_WINDOW_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(CURL REQUIRED)
find_program(PLAYVANE_WEBKIT_WEBDRIVER WebKitWebDriver)
find_program(PLAYVANE_XVFB Xvfb)

# How the tests that run a whole program in its window are scheduled: each takes four of CTest's
# slots (PROCESSORS), because a sanitizer build of the program with its WebKit processes, the X
# server, the driver and the fake service keeps several cores busy while it starts; side by side
# by the dozen they starved each other past their waits. Under `ctest -j 8` two run at once,
# under `-j 16` four. TIMEOUT leaves room for the waits of program_window.h on a loaded machine.
set(PLAYVANE_PROGRAM_WINDOW_TEST_PROPERTIES PROCESSORS 4)

function(playvane_program_window_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM" "")
  if(NOT arg_PROGRAM)
    set(arg_PROGRAM "$<TARGET_FILE:playvane>")
    add_dependencies(${target} playvane)
  endif()
  set(support ${CMAKE_SOURCE_DIR}/app/native/shell/tests/support)
  target_sources(${target} PRIVATE
    ${PLAYVANE_PROGRAM_WINDOW_DIR}/program_window.cc
    ${support}/process_group.cc
    ${support}/webdriver.cc
    ${support}/x_server.cc
    ${support}/shell_window.cc
    ${support}/fake_browser.cc)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/app/native/shell/tests
    ${PLAYVANE_PROGRAM_WINDOW_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE PkgConfig::PLAYVANE_WINDOW_GLIB CURL::libcurl nlohmann_json::nlohmann_json)
  target_compile_definitions(${target} PRIVATE
    PLAYVANE_PROGRAM="${arg_PROGRAM}"
    # shell_window.cc's own window runs this program too (only TempDir and program_env are used).
    SHELL_TEST_APP="${arg_PROGRAM}"
    FAKE_SERVICE="$<TARGET_FILE:fake-service>"
    DEMO_GAMES_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/demo-games.sh"
    LSAN_SUPPRESSIONS="${PLAYVANE_PROGRAM_WINDOW_DIR}/lsan_suppressions.txt"
    WEBKIT_WEBDRIVER="${PLAYVANE_WEBKIT_WEBDRIVER}"
    XVFB="${PLAYVANE_XVFB}"
    PROGRAM_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(${target} fake-service)
endfunction()
