# One static library per source folder, built from every .cpp in it except the tests, and one
# test executable per `name_test.cpp`, registered with CTest as `folder/name`.

include(GoogleTest)

# stravelle_folder_library(<name> [DEPS <targets>...])
function(stravelle_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$|_main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${OpenCV_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${OpenCV_LIBS})
  endif()
  target_include_directories(${name} SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
endfunction()

# stravelle_folder_tests(<folder> <library> [EACH_CASE <name>...])
# The tests named after EACH_CASE (short names, `name` of `name_test.cpp`) are long runs of
# independent cases: each of their cases becomes a CTest entry of its own,
# `folder/name/<suite>.<test>[/<case>]`, so that ctest -j spreads them over the cores.
function(stravelle_folder_tests folder library)
  cmake_parse_arguments(ARG "" "" "EACH_CASE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    string(REGEX REPLACE "_test$" "" short_name ${test_name})
    set(target ${folder}_${test_name})
    add_executable(${target} ${test_source})
    target_link_libraries(${target} PRIVATE ${library} stravelle_test_main)
    target_compile_definitions(${target} PRIVATE
        STRAVELLE_DATA_DIR="${STRAVELLE_DATA_DIR}"
        STRAVELLE_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
    if(short_name IN_LIST ARG_EACH_CASE)
      # The cases are listed by running the built executable once after each build; a busy
      # machine or a sanitizer build can take well over CMake's default 5 s to start it.
      gtest_discover_tests(${target} TEST_PREFIX "${folder}/${short_name}/" NO_PRETTY_VALUES
                           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                           DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 600)
    else()
      add_test(NAME ${folder}/${short_name} COMMAND ${target}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${folder}/${short_name} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()
