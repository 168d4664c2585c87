# vorn_windows_defines(<target>...): the settings <windows.h> is read with, for
# the targets whose sources include it. Private, so that no header of ours comes
# to depend on them.
function(vorn_windows_defines)
    if(NOT WIN32)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
    endforeach()
endfunction()
