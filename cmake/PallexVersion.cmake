# The build number is the commit count of the checkout, so every build of a commit reports the same text.
find_package(Git QUIET)
set(PALLEX_BUILD "0")
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _pallex_count OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _pallex_git_result ERROR_QUIET)
    if(_pallex_git_result EQUAL 0 AND _pallex_count)
        set(PALLEX_BUILD "${_pallex_count}")
    endif()
endif()
set(PALLEX_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/src/PallexVersion.h.in ${CMAKE_BINARY_DIR}/generated/PallexVersion.h @ONLY)
