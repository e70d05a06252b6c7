# One library target per src/ folder. Sources are globbed so that adding a class
# is adding its two files.
#
# The build holds the layers: a target sees its own folder and the folders of the
# targets it links, and only a PUBLIC link passes those on to whoever links the target.
# A header of a folder out of a target's sight is not found there. A target links PUBLIC
# what its headers include and PRIVATE what only its sources use; a header that includes
# what its target links PRIVATE compiles in the target and fails in whoever includes it
# without seeing that layer.
# The engine's headers, the session graph's and those of the sound device in Platform
# (AudioDevice, AudioSession, JACK, the sound server) begin with a check that fails a
# target not linking EngineSide, so no path reaches them from a screen: not the include
# folders, not "../../VornakAE/...", not an absolute path. The engine links it for
# whoever links the engine (the model's sources, the session graph, the launch, tests,
# benchmarks); Platform only for its own sources.
add_library(EngineSide INTERFACE)
target_compile_definitions(EngineSide INTERFACE TESSARO2_ENGINE_SIDE=1)

# Both hold only while a file of src/ names our headers by their names alone, a source is
# given no include folder but those of its target's sight, and nothing but EngineSide
# defines TESSARO2_ENGINE_SIDE: "../Model/KRModel.h", an -I of the model's folder in a
# target's options or a #define would reach past any target's folders. CheckLayers.cmake
# refuses those before any library compiles, in two steps: it reads the files of src/
# (again whenever one changes), and it asks the compiler, run with each distinct command
# CMake gives a source of src/ (compile_commands.json), the target's launchers and the
# build's environment, which folders it will search, which headers it reads before the
# source and which macros it defines, holding them against the sight written by
# tessaro2_write_layer_sight (again whenever the commands, the links or the environment
# change). The test layers.escapes tries each way round it.
file(GLOB_RECURSE _tessaro2_layer_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*)
file(GLOB _tessaro2_layer_cmake CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/*.cmake)
set(_tessaro2_layers_check ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake)
# The environment's digest (never its text, which may hold a secret), rewritten only when
# it changes: a variable the compiler reads (CPATH, CPLUS_INCLUDE_PATH and whatever a
# compiler or launcher reads) can change between two builds with nothing else changing.
# What the shell keeps for itself and no compiler searches by is left out, so that
# building from another folder asks nothing again. Run on every build, so in the shell's
# few small programs rather than a second CMake.
string(CONCAT _tessaro2_digest_environment
       [=[env | LC_ALL=C grep -Ev '^(_|PWD|OLDPWD|SHLVL)=' | LC_ALL=C sort | sha256sum >"$1.new" && ]=]
       [=[cmp -s "$1.new" "$1" && rm -f "$1.new" || mv -f "$1.new" "$1"]=])
add_custom_target(
  layers-environment
  COMMAND /bin/sh -c ${_tessaro2_digest_environment} sh ${PROJECT_BINARY_DIR}/layers-environment.digest
  BYPRODUCTS ${PROJECT_BINARY_DIR}/layers-environment.digest
  COMMENT "Reading the build's environment for the layers' check"
  VERBATIM)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/layers-sources.checked
  COMMAND ${CMAKE_COMMAND} -DTESSARO2_ROOT=${PROJECT_SOURCE_DIR} -DPART=sources
          -DSTAMP=${PROJECT_BINARY_DIR}/layers-sources.checked -P ${_tessaro2_layers_check}
  DEPENDS ${_tessaro2_layer_inputs} ${_tessaro2_layer_cmake}
  COMMENT "Checking that the files of src/ keep to the layers"
  VERBATIM)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/layers-flags.checked
  COMMAND ${CMAKE_COMMAND} -DTESSARO2_ROOT=${PROJECT_SOURCE_DIR} -DTESSARO2_BUILD=${PROJECT_BINARY_DIR} -DPART=flags
          -DSTAMP=${PROJECT_BINARY_DIR}/layers-flags.checked -P ${_tessaro2_layers_check}
  DEPENDS ${_tessaro2_layer_cmake} ${PROJECT_BINARY_DIR}/compile_commands.json ${PROJECT_BINARY_DIR}/layers-sight.cmake
          ${PROJECT_BINARY_DIR}/layers-environment.digest
  COMMENT "Checking that what the compiler is given for src/ keeps to the layers"
  VERBATIM)
add_custom_target(layers DEPENDS ${PROJECT_BINARY_DIR}/layers-sources.checked
                                  ${PROJECT_BINARY_DIR}/layers-flags.checked)
add_dependencies(layers layers-environment)

function(tessaro2_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    add_dependencies(${name} layers)
  else()
    # A folder with no classes yet still exists as a target its dependents link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  endif()
endfunction()

# The targets whose usage (include folders, definitions) reaches a target through
# `links`, its LINK_LIBRARIES: each one named, then what each passes on. What is only
# linked ($<LINK_ONLY:...>, a PRIVATE link of a static library), any other generator
# expression and a plain library name give no folder or definition of ours: passed over,
# so a target they would hand one to is refused rather than let through.
function(_tessaro2_usage_targets links out)
  set(found "")
  while(NOT links STREQUAL "")
    list(POP_FRONT links item)
    if(item MATCHES "^(::@|\\$<)" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(NOT item IN_LIST found)
      list(APPEND found ${item})
      get_target_property(passed ${item} INTERFACE_LINK_LIBRARIES)
      if(passed)
        list(APPEND links ${passed})
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes, for CheckLayers.cmake, what it needs to know of each target of the project:
# the targets whose usage reaches it through its links, the folders moc and uic write its
# generated headers to, the folder an interface library of src/ is made in (a folder with
# no classes yet), whether it links EngineSide, the CMake file it is made in, its sources
# as the build lists them (its own and those its links pass on) and the launchers its
# compiles run under. The check takes the folders of the sources a target compiles from
# compile_commands.json, so that a header listed as a source (compiled by nothing) widens
# nothing, and holds the rest against the sight made of those: a link is the one way to
# widen what a target sees. Called once every target is made; the file is written when
# generating, with the generator expressions of the sources and launchers evaluated as
# the build evaluates them, and only when it changes, so that a configure that changes
# nothing leaves the check done.
function(tessaro2_write_layer_sight)
  set(directories ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(made DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${made})
    list(APPEND directories ${below})
  endwhile()
  set(content "# Written by tessaro2_write_layer_sight (cmake/Tessaro2.cmake) for CheckLayers.cmake.\n")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    if(NOT links)
      set(links "")
    endif()
    _tessaro2_usage_targets("${links}" reached)
    get_target_property(base ${target} SOURCE_DIR)
    set(home "")
    string(FIND "${base}/" "${PROJECT_SOURCE_DIR}/src/" at)
    if(type STREQUAL "INTERFACE_LIBRARY" AND at EQUAL 0)
      get_filename_component(home "${base}" REALPATH)
    endif()
    set(generated "")
    get_target_property(automoc ${target} AUTOMOC)
    get_target_property(autouic ${target} AUTOUIC)
    if(automoc OR autouic)
      get_target_property(autogen ${target} AUTOGEN_BUILD_DIR)
      if(NOT autogen)
        get_target_property(binary ${target} BINARY_DIR)
        set(autogen ${binary}/${target}_autogen)
      endif()
      get_filename_component(autogen ${autogen} REALPATH)
      list(APPEND generated ${autogen}/include)
      foreach(configuration IN LISTS CMAKE_CONFIGURATION_TYPES)
        list(APPEND generated ${autogen}/include_${configuration})
      endforeach()
    endif()
    set(engine_side FALSE)
    if("EngineSide" IN_LIST reached)
      set(engine_side TRUE)
    endif()
    string(APPEND content "set(\"_layers_reach_${target}\" \"${reached}\")\n"
           "set(\"_layers_home_${target}\" \"${home}\")\n"
           "set(\"_layers_generated_${target}\" \"${generated}\")\n"
           "set(\"_layers_engine_side_${target}\" ${engine_side})\n"
           "set(\"_layers_made_in_${target}\" \"${base}/CMakeLists.txt\")\n"
           "set(\"_layers_base_${target}\" \"${base}\")\n")
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(listed "$<TARGET_PROPERTY:${target},SOURCES>")
    foreach(other IN LISTS reached)
      get_target_property(imported ${other} IMPORTED)
      if(NOT imported)
        string(APPEND listed ";$<TARGET_PROPERTY:${other},INTERFACE_SOURCES>")
      endif()
    endforeach()
    # The rule's launcher is shell text, written into the command as it is; a compiler
    # launcher is a list of words.
    get_property(rule_launcher TARGET ${target} PROPERTY RULE_LAUNCH_COMPILE)
    string(APPEND content "set(\"_layers_listed_${target}\" [==[$<TARGET_GENEX_EVAL:${target},${listed}>]==])\n"
           "set(\"_layers_launcher_${target}\" [==[${rule_launcher}]==])\n")
    foreach(language C CXX)
      string(APPEND content "set(\"_layers_launcher_${target}_${language}\" [==[$<TARGET_GENEX_EVAL:${target},"
             "$<TARGET_PROPERTY:${target},${language}_COMPILER_LAUNCHER>>]==])\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layers-sight.cmake CONTENT "${content}")
endfunction()

# Fails the configure step when a core target reaches Qt through any of its links.
function(_tessaro2_collect_links target out)
  get_property(visited GLOBAL PROPERTY _T2_VISITED)
  if(target IN_LIST visited)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _T2_VISITED ${target})
  set(found "")
  if(TARGET ${target})
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      set(target ${aliased})
    endif()
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    foreach(l IN LISTS links)
      if(l AND NOT l MATCHES "^\\$<")
        list(APPEND found ${l})
        _tessaro2_collect_links(${l} sub)
        list(APPEND found ${sub})
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tessaro2_check_core_has_no_qt)
  foreach(t IN LISTS ARGN)
    set_property(GLOBAL PROPERTY _T2_VISITED "")
    _tessaro2_collect_links(${t} links)
    foreach(l IN LISTS links)
      if(l MATCHES "^Qt[0-9]*::" OR l MATCHES "Qt6?(Core|Gui|Widgets)")
        message(FATAL_ERROR "Core target ${t} links ${l}: the core must not depend on Qt")
      endif()
    endforeach()
  endforeach()
endfunction()

# One GoogleTest executable per tests/ folder, each test registered with CTest.
# DISPLAY runs the whole executable as one test under an X server of its own.
# JACK makes the tests wait for the jackd fixture and run alone: their checks are
# sample-exact against a clock that other tests' load would make miss cycles. One
# that hangs (a close that never returns on a lost server) ends after 300 s, not
# after the suite's own timeout.
# The test environment (TESSARO2_HOME, the JACK server name, Qt's platform) is
# set by the shared test main, so nothing here depends on CTest's environment.
function(tessaro2_tests folder)
  cmake_parse_arguments(ARG "DISPLAY;JACK" "" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  string(REPLACE "/" "" exe "test${folder}")
  if(ARG_DISPLAY)
    set(exe "${exe}Display")
  endif()
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${ARG_LINK} TestSupport)
  set_property(GLOBAL APPEND PROPERTY TESSARO2_TEST_TARGETS ${exe})
  if(ARG_DISPLAY)
    target_compile_definitions(${exe} PRIVATE TESSARO2_DISPLAY_TESTS=1)
    add_test(NAME ${exe} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb $<TARGET_FILE:${exe}>)
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600)
  elseif(ARG_JACK)
    target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/Support/JackFixtureTests.cpp)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES FIXTURES_REQUIRED jackd RESOURCE_LOCK jackd RUN_SERIAL TRUE LABELS jack
                                    TIMEOUT 300)
  else()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
