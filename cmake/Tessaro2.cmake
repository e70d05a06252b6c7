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
# refuses those before any library compiles, reading the sources and the flags CMake
# gives each of them (compile_commands.json, against the sight written by
# tessaro2_write_layer_sight); it runs again whenever a file of src/, the flags or the
# links change (the test layers.escapes tries each way round it).
file(GLOB_RECURSE _tessaro2_layer_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*)
file(GLOB _tessaro2_layer_cmake CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/*.cmake)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/layers.checked
  COMMAND ${CMAKE_COMMAND} -DTESSARO2_ROOT=${PROJECT_SOURCE_DIR} -DTESSARO2_BUILD=${PROJECT_BINARY_DIR}
          -DSTAMP=${PROJECT_BINARY_DIR}/layers.checked -P ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake
  DEPENDS ${_tessaro2_layer_inputs} ${_tessaro2_layer_cmake} ${PROJECT_BINARY_DIR}/compile_commands.json
          ${PROJECT_BINARY_DIR}/layers-sight.cmake
  COMMENT "Checking that the includes and the flags of src/ keep to the layers"
  VERBATIM)
add_custom_target(layers DEPENDS ${PROJECT_BINARY_DIR}/layers.checked)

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

# The folders of a target's own sources, and for an interface library of src/ (a folder
# with no classes yet) the folder it is made in; an imported target has none.
function(_tessaro2_own_folders target out)
  set(own "")
  get_target_property(imported ${target} IMPORTED)
  if(NOT imported)
    get_target_property(base ${target} SOURCE_DIR)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    string(FIND "${base}/" "${PROJECT_SOURCE_DIR}/src/" at)
    if(type STREQUAL "INTERFACE_LIBRARY" AND at EQUAL 0)
      get_filename_component(base_real "${base}" REALPATH)
      list(APPEND own "${base_real}")
    endif()
    foreach(source IN LISTS sources)
      if(source AND NOT source MATCHES "^\\$<")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${base}")
        get_filename_component(folder "${source}" DIRECTORY)
        get_filename_component(folder "${folder}" REALPATH)
        list(APPEND own "${folder}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES own)
  set(${out} ${own} PARENT_SCOPE)
endfunction()

# Writes, for CheckLayers.cmake, what each target of the project sees: the folders of its
# own sources and of those of every target whose usage reaches it through its links, the
# folder moc and uic write its generated headers to, and whether it links EngineSide.
# The check holds the flags of compile_commands.json against it, so whatever gives a
# source more (an -I among a target's options, a source's own INCLUDE_DIRECTORIES, a
# folder holding src/, TESSARO2_ENGINE_SIDE defined however it is named) is refused,
# while a link is the one way to widen a target's sight. Called once every target is made.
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
    _tessaro2_own_folders(${target} sight)
    foreach(other IN LISTS reached)
      _tessaro2_own_folders(${other} folders)
      list(APPEND sight ${folders})
    endforeach()
    get_target_property(automoc ${target} AUTOMOC)
    get_target_property(autouic ${target} AUTOUIC)
    if(automoc OR autouic)
      get_target_property(generated ${target} AUTOGEN_BUILD_DIR)
      if(NOT generated)
        get_target_property(binary ${target} BINARY_DIR)
        set(generated ${binary}/${target}_autogen)
      endif()
      get_filename_component(generated ${generated} REALPATH)
      list(APPEND sight ${generated}/include)
      foreach(configuration IN LISTS CMAKE_CONFIGURATION_TYPES)
        list(APPEND sight ${generated}/include_${configuration})
      endforeach()
    endif()
    list(REMOVE_DUPLICATES sight)
    set(engine_side FALSE)
    if("EngineSide" IN_LIST reached)
      set(engine_side TRUE)
    endif()
    get_target_property(base ${target} SOURCE_DIR)
    string(APPEND content "set(\"_layers_sight_${target}\" \"${sight}\")\n"
           "set(\"_layers_engine_side_${target}\" ${engine_side})\n"
           "set(\"_layers_made_in_${target}\" \"${base}/CMakeLists.txt\")\n")
  endforeach()
  # Rewritten only when it changes, so that a configure that changes nothing leaves the
  # check done.
  set(file ${PROJECT_BINARY_DIR}/layers-sight.cmake)
  set(before "")
  if(EXISTS ${file})
    file(READ ${file} before)
  endif()
  if(NOT before STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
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
