# Fails when a file of the library or of a program includes a module above its own. The modules
# build on each other in one order; an include may point down that order or sideways within a
# level (without a cycle), never up:
#   util -> crypto -> store, net -> insert, restore, registry, swap -> setup, node -> apps
# `net` (the peer link) builds on util and crypto only, never on the records; `node` (the daemon)
# builds on the link and the records.
# Run: cmake -DSOURCE_DIR=<checkout> -P check_module_order.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(level_util 0)
set(level_crypto 1)
set(level_store 2)
set(level_net 2)
set(only_net util crypto net)
set(level_insert 3)
set(level_restore 3)
set(level_registry 3)
set(level_swap 3)
set(level_setup 4)
set(level_node 4)
set(level_apps 5)

file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${SOURCE_DIR}/korvane/*.hpp" "${SOURCE_DIR}/korvane/*.cpp"
  "${SOURCE_DIR}/apps/*.hpp" "${SOURCE_DIR}/apps/*.cpp")
list(SORT files)

set(problems "")
set(edges "")
set(checked 0)
foreach(file IN LISTS files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
  if(rel MATCHES "^apps/")
    set(own apps)
  else()
    string(REGEX REPLACE "^korvane/([^/]+)/.*" "\\1" own "${rel}")
  endif()
  if(NOT DEFINED level_${own})
    string(APPEND problems "  ${rel}: module '${own}' has no place in the module order\n")
    continue()
  endif()
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]korvane/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]korvane/([^/\">]+)/.*" "\\1" target
      "${line}")
    math(EXPR checked "${checked} + 1")
    if(NOT DEFINED level_${target})
      string(APPEND problems "  ${rel}: ${line} (module '${target}' has no place in the order)\n")
    elseif(level_${target} GREATER level_${own})
      string(APPEND problems "  ${rel} (${own}) includes ${target}, above it: ${line}\n")
    elseif(DEFINED only_${own} AND NOT target IN_LIST only_${own})
      string(APPEND problems "  ${rel} (${own}) may not include ${target}: ${line}\n")
    elseif(NOT target STREQUAL own)
      list(APPEND edges "${own}>${target}")
    endif()
  endforeach()
endforeach()

# Modules of one level may build on each other in one direction only.
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" pair "${edge}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if("${to}>${from}" IN_LIST edges AND from STRLESS to)
    string(APPEND problems "  ${from} and ${to} include each other\n")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no korvane/ include found below ${SOURCE_DIR}; wrong SOURCE_DIR?")
endif()
if(problems)
  message(FATAL_ERROR "includes against the module order "
    "(util -> crypto -> store, net -> insert/restore/registry/swap -> setup -> apps):\n${problems}")
endif()
message(STATUS "module order holds (${checked} includes checked)")
