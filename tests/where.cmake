# What each test is and what it needs of the machine, as ctest labels, so that
# `ctest -N -L LABEL` answers what runs where; and the one line that says why
# a test is left out of this build.

# What a test checks: exactly one of these.
set(MODBUS_TEST_KINDS wire unit interop container emulated deploy fault stress)
# What it needs of the machine running it: any of these.
set(MODBUS_TEST_NEEDS root port502 netns node qemu)

# A build for another machine runs every test it registers under qemu-user.
if(CMAKE_CROSSCOMPILING)
  set_property(DIRECTORY PROPERTY LABELS qemu)
endif()

# modbus_labels(KIND [NEED...] TESTS name...)
function(modbus_labels kind)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TESTS")
  modbus_label_list(labels ${kind} ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(${arg_TESTS} PROPERTIES LABELS "${labels}")
  # Each test on port 502 takes /tmp/port502.lock, but one started under a
  # caller's lock (`flock /tmp/port502.lock ctest -j2`) takes that lock as its
  # own, as do its siblings: within one run, the label keeps them apart too.
  if(port502 IN_LIST labels)
    set_tests_properties(${arg_TESTS} PROPERTIES RESOURCE_LOCK port502)
  endif()
endfunction()

# Sets ${out} to the labels of KIND [NEED...], refusing any outside the lists above.
function(modbus_label_list out kind)
  if(NOT kind IN_LIST MODBUS_TEST_KINDS)
    message(FATAL_ERROR "test kind '${kind}' is not one of: ${MODBUS_TEST_KINDS}")
  endif()
  set(labels ${kind})
  foreach(need IN LISTS ARGN)
    if(NOT need IN_LIST MODBUS_TEST_NEEDS)
      message(FATAL_ERROR "test need '${need}' is not one of: ${MODBUS_TEST_NEEDS}")
    endif()
    list(APPEND labels ${need})
  endforeach()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# modbus_left_out(WHY TESTS name...): one line saying which tests this build
# leaves out and why, where they could never run (a sanitizer, another machine).
function(modbus_left_out why)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TESTS")
  list(JOIN arg_TESTS ", " tests)
  message(STATUS "${why}: ${tests} left out")
endfunction()

# modbus_tools_found(VAR TOOLS tool... TESTS name...): VAR is true when every
# tool is installed (on PATH, or in /usr/sbin and /sbin where Debian puts the
# daemons); otherwise one line names the tools missing and the tests left
# out. CI asks for every test (MODBUS_REQUIRE_CONTAINER_TESTS=1 in the
# environment): there a missing tool stops the configuration instead, so
# that no test vanishes from its run unseen.
function(modbus_tools_found var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TOOLS;TESTS")
  set(missing "")
  foreach(tool IN LISTS arg_TOOLS)
    string(MAKE_C_IDENTIFIER "MODBUS_TOOL_${tool}" found)
    find_program(${found} ${tool} PATHS /usr/sbin /sbin)
    mark_as_advanced(${found})
    if(NOT ${found})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    modbus_missing("${missing}" TESTS ${arg_TESTS})
    set(${var} FALSE PARENT_SCOPE)
  else()
    set(${var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# modbus_python_module_found(VAR MODULE PACKAGE TEST...): VAR is true when
# MODULE imports in Debian's python3 (INTEROP_PYTHON3); otherwise one line
# names PACKAGE and the tests left out, as for a tool.
function(modbus_python_module_found var module package)
  set(${var} FALSE PARENT_SCOPE)
  if(INTEROP_PYTHON3)
    execute_process(COMMAND ${INTEROP_PYTHON3} -c "import ${module}" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(NOT missing)
      set(${var} TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  modbus_missing(${package} TESTS ${ARGN})
endfunction()

# modbus_missing(WHAT TESTS name...): WHAT, a tool or a module, is not
# installed; scripts/deps installs every one.
function(modbus_missing what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TESTS")
  list(JOIN what ", " what)
  list(JOIN arg_TESTS ", " tests)
  if("$ENV{MODBUS_REQUIRE_CONTAINER_TESTS}" STREQUAL "1")
    message(FATAL_ERROR "not installed: ${what} (scripts/deps installs it); ${tests} would be left out, "
                        "and MODBUS_REQUIRE_CONTAINER_TESTS=1 asks for every test")
  endif()
  message(STATUS "not installed: ${what} (scripts/deps installs it): ${tests} left out")
endfunction()
