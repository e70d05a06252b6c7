# The layers' check over the sources and their flags: every build runs it before it
# compiles a library (the target `layers` in Tessaro2.cmake), and the test layers.escapes
# tries each way round it on a copy of the tree.
#
# A target sees its own folder and the folders of the targets it links, and the headers
# of the engine, the session graph and the sound device refuse a target that does not
# link EngineSide. Both hold only while a file names a header of ours by its name alone,
# a source is given no include folder of ours but those its target sees, and only the
# EngineSide target defines TESSARO2_ENGINE_SIDE. So this refuses:
# - an include by an absolute path, by a path through "." or "..", or by a path with a
#   folder in it that names a file of src/ from a folder of src/ or one holding it
#   ("Forms/X.h", "src/Model/X.h"), giving the file and line;
# - an include whose file is not written out (a macro), which nothing can check;
# - a #define or #undef of TESSARO2_ENGINE_SIDE in src/;
# - a symbolic link in src/, which can pass another folder's file for one of its own;
# - from the compile commands of the build (TESSARO2_BUILD), a source of src/ given an
#   include folder (-I, -isystem, -iquote, -idirafter) of the source or build tree that
#   its target does not see, or one holding src/, and TESSARO2_ENGINE_SIDE (-D) given
#   to a target that does not link EngineSide, however the CMake files got it there;
#   these name the CMake file the target is made in, the target, the flag and the
#   sources given it.
#
# cmake -DTESSARO2_ROOT=<source tree> [-DTESSARO2_BUILD=<build tree>] [-DSTAMP=<file touched when all holds>]
#       -P CheckLayers.cmake

cmake_minimum_required(VERSION 3.25)
if(NOT TESSARO2_ROOT)
  message(FATAL_ERROR "usage: cmake -DTESSARO2_ROOT=<source tree> [-DTESSARO2_BUILD=<build tree>] [-DSTAMP=<file>] "
                      "-P CheckLayers.cmake")
endif()
get_filename_component(root "${TESSARO2_ROOT}" ABSOLUTE)
set(src "${root}/src")
set(problems "")
# The folders that hold src/: through any of them, a path with folders reaches every file
# of src/ ("src/Model/KRModel.h" from the root).
set(above "")
set(folder "${src}")
while(NOT folder STREQUAL "/")
  get_filename_component(folder "${folder}" DIRECTORY)
  list(APPEND above "${folder}")
endwhile()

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
      foreach(folder IN LISTS folders above)
        string(REGEX REPLACE "/$" "" folder "${folder}")
        string(FIND "${folder}/${path}" "${src}/" at)
        if(at EQUAL 0 AND EXISTS "${folder}/${path}")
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

# What the build gives each source of src/: its command in compile_commands.json, held
# against what its target sees (layers-sight.cmake, written when configuring). A folder of
# the source or build tree out of that sight, or one holding src/, would let a source find
# headers its links do not give it; TESSARO2_ENGINE_SIDE defined for a target that does
# not link EngineSide would open the engine's headers to it.
#
# The problems of one command of `target` run in `directory`, each "FLAG FOLDER<sep>WHY".
function(_layers_flags_of target directory command out)
  string(ASCII 1 mark)
  string(ASCII 2 sep)
  string(REPLACE "\\\\" "${mark}" command "${command}")
  string(REPLACE "\\\"" "\"" command "${command}")
  string(REPLACE "${mark}" "\\" command "${command}")
  separate_arguments(words UNIX_COMMAND "${command}")
  set(sight "${_layers_sight_${target}}")
  set(found "")
  set(pending "")
  foreach(word IN LISTS words)
    if(pending)
      set(flag "${pending}")
      set(value "${word}")
      set(pending "")
    elseif(word MATCHES "^(-I|-isystem|-iquote|-idirafter|--include-directory|-D|--define-macro)$")
      set(pending "${word}")
      continue()
    elseif(word MATCHES "^(--include-directory|--define-macro)=(.*)$")
      set(flag "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
    elseif(word MATCHES "^(-I|-isystem|-iquote|-idirafter|-D)(.+)$")
      set(flag "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
    else()
      continue()
    endif()
    if(flag STREQUAL "-D" OR flag STREQUAL "--define-macro")
      string(REGEX REPLACE "=.*" "" name "${value}")
      if(name STREQUAL "TESSARO2_ENGINE_SIDE" AND NOT _layers_engine_side_${target})
        list(APPEND found "-D ${name}${sep}only a target that links EngineSide is on the engine side: link it instead")
      endif()
      continue()
    endif()
    if(flag STREQUAL "--include-directory")
      set(flag "-I")
    endif()
    get_filename_component(folder "${value}" REALPATH BASE_DIR "${directory}")
    string(REGEX REPLACE "/$" "" folder "${folder}")
    string(FIND "${folder}/" "${root_real}/" in_root)
    string(FIND "${folder}/" "${build_real}/" in_build)
    if(in_root EQUAL 0)
      file(RELATIVE_PATH shown "${root_real}" "${folder}")
      if(shown STREQUAL "")
        set(shown ".")
      endif()
    else()
      set(shown "${folder}/")
    endif()
    string(FIND "${src_real}/" "${folder}/" holds)
    if(holds EQUAL 0 OR folder STREQUAL "")
      list(APPEND found "${flag} ${shown}${sep}holds src/, so a path with folders through it reaches every layer")
    elseif((in_root EQUAL 0 OR in_build EQUAL 0) AND NOT folder IN_LIST sight)
      string(CONCAT why "a folder of the tree out of its sight: a target sees its own folder and those of the "
                        "targets it links, so link one instead")
      list(APPEND found "${flag} ${shown}${sep}${why}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(TESSARO2_BUILD)
  set(commands_file "${TESSARO2_BUILD}/compile_commands.json")
  set(sight_file "${TESSARO2_BUILD}/layers-sight.cmake")
  if(NOT EXISTS "${commands_file}" OR NOT EXISTS "${sight_file}")
    string(APPEND problems "${commands_file}: missing, or ${sight_file}, so the flags of src/ cannot be checked; "
                           "configure with CMAKE_EXPORT_COMPILE_COMMANDS on\n")
  else()
    include("${sight_file}")
    get_filename_component(src_real "${src}" REALPATH)
    get_filename_component(root_real "${root}" REALPATH)
    get_filename_component(build_real "${TESSARO2_BUILD}" REALPATH)
    file(READ "${commands_file}" json)
    # One item a line, as CMake writes the file: each field of an entry on a line of its
    # own. List separators and brackets become harmless characters; only folders and
    # macro names are read.
    string(REPLACE ";" "," json "${json}")
    string(REPLACE "[" "(" json "${json}")
    string(REPLACE "]" ")" json "${json}")
    string(REPLACE "\n" ";" lines "${json}")
    set(entry_file "")
    set(targets "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^ *\"(directory|command|file)\": \"(.*)\",?$")
        set(entry_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
        continue()
      elseif(NOT line MATCHES "^ *}" OR entry_file STREQUAL "")
        continue()
      endif()
      set(file "${entry_file}")
      set(entry_file "")
      string(FIND "${file}" "${src}/" at)
      string(FIND "${file}" "${src_real}/" at_real)
      if(NOT at EQUAL 0 AND NOT at_real EQUAL 0)
        continue()
      endif()
      file(RELATIVE_PATH shown_file "${root}" "${file}")
      # The object's path names the target: <folder>/CMakeFiles/<target>.dir/...
      if(NOT entry_command MATCHES " -o [^ ]*CMakeFiles/([^/ ]+)\\.dir/")
        string(APPEND problems "${shown_file}: compiled into an object whose target cannot be told, so its flags "
                               "cannot be checked\n")
        continue()
      endif()
      set(target "${CMAKE_MATCH_1}")
      if(NOT DEFINED "_layers_engine_side_${target}")
        string(APPEND problems "${shown_file}: compiled by ${target}, which ${sight_file} does not know; "
                               "configure again\n")
        continue()
      endif()
      list(APPEND targets "${target}")
      list(APPEND "_layers_sources_${target}" "${shown_file}")
      # A target's sources mostly share one command; each different one is read once.
      string(REPLACE "${file}" "" key "${entry_command}")
      string(REGEX REPLACE " -o [^ ]+" "" key "${key}")
      string(MD5 key "${target} ${entry_directory} ${key}")
      if(NOT DEFINED "_layers_found_${key}")
        _layers_flags_of("${target}" "${entry_directory}" "${entry_command}" "_layers_found_${key}")
      endif()
      foreach(found IN LISTS "_layers_found_${key}")
        string(MD5 id "${found}")
        set("_layers_text_${id}" "${found}")
        list(APPEND "_layers_ids_${target}" "${id}")
        list(APPEND "_layers_given_${target}_${id}" "${shown_file}")
      endforeach()
    endforeach()
    if(NOT targets)
      string(APPEND problems "${commands_file}: holds no source of src/, so their flags cannot be checked\n")
    endif()
    list(REMOVE_DUPLICATES targets)
    string(ASCII 2 sep)
    foreach(target IN LISTS targets)
      list(REMOVE_DUPLICATES "_layers_sources_${target}")
      list(LENGTH "_layers_sources_${target}" sources)
      set(ids "${_layers_ids_${target}}")
      list(REMOVE_DUPLICATES ids)
      file(RELATIVE_PATH made_in "${root}" "${_layers_made_in_${target}}")
      foreach(id IN LISTS ids)
        set(given "${_layers_given_${target}_${id}}")
        list(REMOVE_DUPLICATES given)
        list(LENGTH given count)
        if(count EQUAL sources)
          set(given "every source")
        else()
          list(SORT given)
          list(JOIN given ", " given)
        endif()
        string(REPLACE "${sep}" ";" parts "${_layers_text_${id}}")
        list(GET parts 0 what)
        list(GET parts 1 why)
        string(APPEND problems "${made_in}: ${target}: ${what}, given to ${given}: ${why}\n")
      endforeach()
    endforeach()
  endif()
endif()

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
