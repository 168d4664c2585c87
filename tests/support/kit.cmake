# The tests' kit (support/kit.hpp), free of any test framework: the test programs,
# the benchmarks and the fuzz targets share it, and whichever is configured first
# defines it.
if(NOT TARGET vorn_test_kit)
    add_library(vorn_test_kit STATIC ${CMAKE_CURRENT_LIST_DIR}/kit.cpp)
    target_include_directories(vorn_test_kit PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
    target_link_libraries(vorn_test_kit PUBLIC vorn::common PRIVATE vorn::warnings)
    vorn_windows_defines(vorn_test_kit)
endif()
