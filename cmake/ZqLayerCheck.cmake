# Fails when a product source includes a header of a layer above its own.
# Run at every build (target zq_layer_check): cmake -DZQ_SOURCE_DIR=... -P.
#
# The layers, bottom up, and what each may include besides itself:
#   platform   (the only door to the operating system)
#   mailer     platform
#   support    mailer platform
#   storage    support mailer platform
#   engine     storage support mailer platform
#   automation engine and below (Windows: the COM classes)
#   module     automation and below (Windows: the DLL boundary)
# The public headers (include/zq/) include only each other. Folders that are
# not listed here sit on top of the engine (the public API, tools); they may
# include any layer but automation and module. Tests, benchmarks and
# examples are not checked: a test may reach into any layer it tests.
#
# A quoted include names its layer by its first path component
# ("engine/zq_connection.h"); includes without a folder are system or
# generated headers and are not checked.

cmake_minimum_required(VERSION 3.20)

set(ZQ_LAYERS platform mailer support storage engine automation module)

# Includes that still run upward, each with the reason it stays.
# Platform: the POSIX string table compiles in the message list, a data file
# that the support layer also hands to the resource compiler on Windows.
set(ZQ_LAYER_EXCEPTIONS
  "platform/env_posix.cc:support/zq_message_table.inc"
)

# Every top folder of the tree but build folders and hidden ones.
file(GLOB ZQ_TOPS RELATIVE ${ZQ_SOURCE_DIR} LIST_DIRECTORIES true
     ${ZQ_SOURCE_DIR}/*)
set(ZQ_CHECKED "")
foreach(top IN LISTS ZQ_TOPS)
  if(NOT IS_DIRECTORY ${ZQ_SOURCE_DIR}/${top} OR top MATCHES "^(build|\\.)" OR
     top MATCHES "^(benchmarks|examples|cmake|scripts)$")
    continue()
  endif()
  file(GLOB_RECURSE found RELATIVE ${ZQ_SOURCE_DIR}
       ${ZQ_SOURCE_DIR}/${top}/*.h ${ZQ_SOURCE_DIR}/${top}/*.cc
       ${ZQ_SOURCE_DIR}/${top}/*.c)
  list(APPEND ZQ_CHECKED ${found})
endforeach()
set(ZQ_VIOLATIONS "")
foreach(file IN LISTS ZQ_CHECKED)
  if(file MATCHES "(^|/)tests/")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" own "${file}")
  if(own STREQUAL file)
    continue()  # a file at the top of the tree
  endif()
  list(FIND ZQ_LAYERS ${own} own_rank)
  file(STRINGS ${ZQ_SOURCE_DIR}/${file} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1"
           header "${line}")
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(target STREQUAL own)
      continue()
    endif()
    list(FIND ZQ_LAYERS ${target} target_rank)
    set(bad FALSE)
    if(own STREQUAL "include")
      if(NOT target STREQUAL "zq")
        set(bad TRUE)  # public headers include only each other
      endif()
    elseif(own_rank GREATER_EQUAL 0)
      # A layer: only layers below it.
      if(target_rank LESS 0 OR target_rank GREATER own_rank)
        set(bad TRUE)
      endif()
    else()
      # On top of the engine: anything but the COM layer.
      if(target STREQUAL "automation" OR target STREQUAL "module")
        set(bad TRUE)
      endif()
    endif()
    if(bad AND NOT "${file}:${header}" IN_LIST ZQ_LAYER_EXCEPTIONS)
      list(APPEND ZQ_VIOLATIONS "  ${file} includes ${header}")
    endif()
  endforeach()
endforeach()

if(ZQ_VIOLATIONS)
  string(REPLACE ";" "\n" ZQ_VIOLATIONS "${ZQ_VIOLATIONS}")
  message(FATAL_ERROR
    "A layer includes a layer above it (order in cmake/ZqLayerCheck.cmake):\n"
    "${ZQ_VIOLATIONS}")
endif()
