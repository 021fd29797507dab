# Test cases that mount (a player's folder inside a game's folder, a drive image) run once more
# where they can: in a mount namespace of their own (testing/in_own_mount_namespace.sh), skipped
# (77) where none can be made. The copies test discovery finds skip outside it.
#
#   playvane_test_in_own_mount_namespace(<name> <test target> <arguments>... [PROPERTIES <property> <value>...])
function(playvane_test_in_own_mount_namespace name target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES")
  add_test(NAME ${name}
    COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/testing/in_own_mount_namespace.sh
      $<TARGET_FILE:${target}> ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ${arg_PROPERTIES})
endfunction()
