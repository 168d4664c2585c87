# GoogleTest for a target that has no build of its own (the Windows cross build):
# compiled here from the distribution's source package, with its own include
# directories only, so no host header reaches the target's compilation.
set(VORN_GOOGLETEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources for a target without an installed GoogleTest")
if(NOT EXISTS ${VORN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${VORN_GOOGLETEST_SOURCE_DIR} "
                        "(Debian: the googletest package)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${VORN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
