# The layers' check over the sources: every build runs it before it compiles a library
# (tessaro2_check_layers in Tessaro2.cmake), and the test layers.escapes tries each way
# round it on a copy of the tree.
#
# A target sees its own folder and the folders of the targets it links, and the headers
# of the engine, the session graph and the sound device refuse a target that does not
# link EngineSide. Both hold only while a file names a header of ours by its name alone
# and only the EngineSide target defines TESSARO2_ENGINE_SIDE. So this refuses, giving
# the file and line:
# - an include by an absolute path, by a path through "." or "..", or by a path with a
#   folder in it that names a file of src/ (a sub-folder's: "Forms/X.h");
# - an include whose file is not written out (a macro), which nothing can check;
# - a #define or #undef of TESSARO2_ENGINE_SIDE in src/, and the name in any CMake file
#   but Tessaro2.cmake, where EngineSide is made;
# - a symbolic link in src/, which can pass another folder's file for one of its own.
#
# cmake -DTESSARO2_ROOT=<source tree> [-DSTAMP=<file touched when all holds>] -P CheckLayers.cmake

if(NOT TESSARO2_ROOT)
  message(FATAL_ERROR "usage: cmake -DTESSARO2_ROOT=<source tree> [-DSTAMP=<file>] -P CheckLayers.cmake")
endif()
get_filename_component(root "${TESSARO2_ROOT}" ABSOLUTE)
set(src "${root}/src")
set(problems "")

# Appends "FILE:LINE: what" to `problems`, LINE being the one where the first of the
# `needles` found in `content` (the file as read) begins; 0 when none is there as written.
function(_layers_report content file what)
  set(line 0)
  foreach(needle IN LISTS ARGN)
    string(FIND "${content}" "${needle}" at)
    if(at GREATER -1)
      string(SUBSTRING "${content}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "\n${before}")
      list(LENGTH newlines line)
      break()
    endif()
  endforeach()
  file(RELATIVE_PATH shown "${root}" "${file}")
  set(problems "${problems}${shown}:${line}: ${what}\n" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${src}/*")
set(folders "${src}")
set(files "")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    file(RELATIVE_PATH shown "${root}" "${entry}")
    string(APPEND problems "${shown}: a symbolic link in src/ can pass another folder's file for one of its own\n")
  elseif(IS_DIRECTORY "${entry}")
    list(APPEND folders "${entry}")
  else()
    list(APPEND files "${entry}")
  endif()
endforeach()

# A directive as the compiler reads it: at a line's start, comments before and after
# its `#` (or the digraph `%:`), lines continued with a backslash joined.
set(gap "([ \t]|/\\*([^*]|\\*+[^*/])*\\*+/)*")
set(directive "\n([^\n]*\\*/)?${gap}(#|%:)${gap}(include_next|include|import|define|undef)([^\n]*)")

foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(name STREQUAL "CMakeLists.txt")
    continue()
  endif()
  file(READ "${file}" content)
  # List separators and brackets become harmless characters, so each match is one item.
  string(REPLACE ";" "," content "${content}")
  string(REPLACE "[" "(" content "${content}")
  string(REPLACE "]" ")" content "${content}")
  string(REPLACE "\\\n" "" joined "\n${content}")
  string(REPLACE "\\\r\n" "" joined "${joined}")
  string(REGEX MATCHALL "${directive}" matches "${joined}")
  foreach(match IN LISTS matches)
    string(REGEX MATCH "${directive}" match "${match}")
    set(kind "${CMAKE_MATCH_7}")
    string(STRIP "${CMAKE_MATCH_8}" operand)
    string(STRIP "${match}" shown)
    if(kind STREQUAL "define" OR kind STREQUAL "undef")
      if(operand MATCHES "^TESSARO2_ENGINE_SIDE([^A-Za-z0-9_]|$)")
        _layers_report("${content}" "${file}"
          "${shown}: only the EngineSide target sets the engine side; link it in CMake instead" "${shown}"
          "TESSARO2_ENGINE_SIDE")
      endif()
      continue()
    endif()
    if(NOT operand MATCHES "^(\"([^\"]*)\"|<([^>]*)>)")
      _layers_report("${content}" "${file}"
        "${shown}: the file included is not written out, so its path cannot be checked" "${shown}" "${operand}")
      continue()
    endif()
    set(written "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
    if(path MATCHES "^/" OR path MATCHES "\\\\")
      _layers_report("${content}" "${file}"
        "${shown}: an absolute path reaches any folder; include the header by its name" "${shown}"
        "${written}")
    elseif(path MATCHES "(^|/)\\.\\.?(/|$)")
      _layers_report("${content}" "${file}"
        "${shown}: a path through . or .. can leave the folders the target links; include the header by its name" "${shown}"
        "${written}")
    elseif(path MATCHES "/")
      foreach(folder IN LISTS folders)
        if(EXISTS "${folder}/${path}")
          file(RELATIVE_PATH found "${root}" "${folder}/${path}")
          _layers_report("${content}" "${file}"
            "${shown}: names ${found} by a folder path; include it by its name, through a target that links it"
            "${shown}" "${written}")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

# Only Tessaro2.cmake, where EngineSide is made, and this check name the engine side's macro.
file(GLOB_RECURSE cmake_files "${src}/CMakeLists.txt" "${root}/tests/CMakeLists.txt" "${root}/bench/CMakeLists.txt"
     "${root}/fuzz/CMakeLists.txt" "${root}/cmake/*.cmake")
list(APPEND cmake_files "${root}/CMakeLists.txt")
foreach(file IN LISTS cmake_files)
  get_filename_component(name "${file}" NAME)
  if(name STREQUAL "Tessaro2.cmake" OR name STREQUAL "CheckLayers.cmake" OR NOT EXISTS "${file}")
    continue()
  endif()
  file(READ "${file}" content)
  if(content MATCHES "TESSARO2_ENGINE_SIDE")
    _layers_report("${content}" "${file}"
      "TESSARO2_ENGINE_SIDE: only the EngineSide target (cmake/Tessaro2.cmake) sets it; link EngineSide instead"
      "TESSARO2_ENGINE_SIDE")
  endif()
endforeach()

if(problems)
  string(REGEX MATCHALL "\n" lines "${problems}")
  list(LENGTH lines count)
  # Unformatted, one problem a line, so that an editor can jump to each.
  message(NOTICE "${problems}")
  message(FATAL_ERROR "The layers do not hold: ${count} problem(s) above (cmake/CheckLayers.cmake says why)")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
