# One static library per source folder, built from every .cpp in it except the tests, and one
# test executable per `name_test.cpp`, registered with CTest as `folder/name`.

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

# stravelle_folder_tests(<folder> <library>)
function(stravelle_folder_tests folder library)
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
    add_test(NAME ${folder}/${short_name} COMMAND ${target}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${folder}/${short_name} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
