# GoogleTest for both builds, built from Debian's sources so that the mingw
# cross compiler gets its own copy.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  message(FATAL_ERROR "googletest sources missing: run scripts/setup.sh")
endif()

set(ZQ_TEST_TIMEOUT 300 CACHE STRING
    "Seconds after which CTest stops a test program and counts it as failed")

# zq_add_test(NAME source...): one test program, registered with CTest as one
# test (under Wine a process start costs far more than a test case, so the
# program runs all its cases in one go). Links zqcore, gtest and, on Windows,
# the string table resource. The fault double (zqfaultenv) is linked to
# every test program, never to the product.
function(zq_add_test name)
  add_executable(${name} ${ARGN}
    ${CMAKE_SOURCE_DIR}/platform/tests/zq_test_main.cc
    ${CMAKE_SOURCE_DIR}/platform/tests/zq_test_util.cc)
  target_link_libraries(${name} PRIVATE zqcore zqfaultenv gtest gmock)
  if(WIN32)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/support/zq_message_table.rc)
    set_target_properties(${name} PROPERTIES SUFFIX ".exe")
  endif()
  # Windows programs run through CMAKE_CROSSCOMPILING_EMULATOR (wine-run.sh).
  add_test(NAME ${name} COMMAND ${name})
  # A program that hangs is stopped and counted as failed.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ZQ_TEST_TIMEOUT})
endfunction()
