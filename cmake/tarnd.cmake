# Helpers shared by every component's CMakeLists.txt.
#
# A component is one folder under src/ that builds as one static library
# named after the folder. Its sources are every .cpp under the folder except
# *_test.cpp; its unit tests are every *_test.cpp under the folder, built
# into one test binary "<component>_tests". Globbing keeps new files from
# needing edits to shared build files.

# tarnd_component(<name> [DEPS <libs...>])
function(tarnd_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_srcs "")
  set(_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${f}")
    else()
      list(APPEND _srcs "${f}")
    endif()
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(_tests AND TARGET test_main)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                          test_main)
    target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES LABELS "unit")
    add_dependencies(unit_tests ${name}_tests)
  endif()
endfunction()
