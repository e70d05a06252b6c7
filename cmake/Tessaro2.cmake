# One library target per src/ folder. Sources are globbed so that adding a class
# is adding its two files.
#
# The build holds the layers: a target sees its own folder and the folders of the
# targets it links, and only a PUBLIC link passes those on to whoever links the target
# (tessaro2_check_include_folders fails the configure step for a target given any other
# folder of src/). A header of a folder out of a target's sight is not found there. A
# target links PUBLIC what its headers include and PRIVATE what only its sources use; a
# header that includes what its target links PRIVATE compiles in the target and fails
# in whoever includes it without seeing that layer.
# The engine's headers, the session graph's and those of the sound device in Platform
# (AudioDevice, AudioSession, JACK, the sound server) begin with a check that fails a
# target not linking EngineSide, so no path reaches them from a screen: not the include
# folders, not "../../VornakAE/...", not an absolute path. The engine links it for
# whoever links the engine (the model's sources, the session graph, the launch, tests,
# benchmarks); Platform only for its own sources.
add_library(EngineSide INTERFACE)
target_compile_definitions(EngineSide INTERFACE TESSARO2_ENGINE_SIDE=1)

# Both hold only while a file of src/ names our headers by their names alone and nothing
# but EngineSide defines TESSARO2_ENGINE_SIDE: "../Model/KRModel.h", an absolute path or
# a #define would reach past any target's folders. CheckLayers.cmake refuses those, with
# the file and line, before any library compiles; it runs again whenever a file of src/
# or a CMake file changes (the test layers.escapes tries each way round it).
file(GLOB_RECURSE _tessaro2_layer_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*)
file(GLOB _tessaro2_layer_cmake CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/*.cmake)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/layers.checked
  COMMAND ${CMAKE_COMMAND} -DTESSARO2_ROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${PROJECT_BINARY_DIR}/layers.checked
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake
  DEPENDS ${_tessaro2_layer_inputs} ${_tessaro2_layer_cmake} ${PROJECT_SOURCE_DIR}/CMakeLists.txt
          ${PROJECT_SOURCE_DIR}/tests/CMakeLists.txt ${PROJECT_SOURCE_DIR}/bench/CMakeLists.txt
          ${PROJECT_SOURCE_DIR}/fuzz/CMakeLists.txt
  COMMENT "Checking that the includes of src/ keep to the layers"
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

# Fails the configure step when a target of src/ has an include folder in src/ other than
# a folder of its own sources: the folders a target sees are its own and those its links
# pass on, and nothing else widens them.
function(tessaro2_check_include_folders)
  set(src ${PROJECT_SOURCE_DIR}/src)
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    string(FIND "${folder}/" "${src}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      set(own ${folder})
      foreach(source IN LISTS sources)
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
        get_filename_component(source ${source} DIRECTORY)
        list(APPEND own ${source})
      endforeach()
      foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(includes ${target} ${property})
        foreach(include IN LISTS includes)
          string(FIND "${include}/" "${src}/" at)
          if(include MATCHES "^\\$<")
            message(FATAL_ERROR "${target} (${folder}): name the include folder ${include} plainly, so that "
                                "tessaro2_check_include_folders can read it")
          elseif(at EQUAL 0 AND NOT include IN_LIST own)
            message(FATAL_ERROR "${target} (${folder}) has the include folder ${include}, which holds none of its "
                                "sources: a target sees its own folder and those of the targets it links")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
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
