# A header-only library for a cross build, taken from the build host: only its
# own directory is put on the include path (through a directory holding just a
# link to it), so no other host header can reach the target's compilation.
#   vorn_host_header_only(<imported target> <directory below the include root> <header>)
function(vorn_host_header_only target directory header)
    if(TARGET ${target})
        return()
    endif()
    find_path(VORN_HOST_${directory}_ROOT ${directory}/${header} NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(link_root ${CMAKE_BINARY_DIR}/host-headers/${directory})
    file(MAKE_DIRECTORY ${link_root})
    file(CREATE_LINK ${VORN_HOST_${directory}_ROOT}/${directory} ${link_root}/${directory} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    target_include_directories(${target} SYSTEM INTERFACE ${link_root})
endfunction()
