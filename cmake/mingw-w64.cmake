# Cross-compiling for 64-bit Windows with MinGW-w64 (the POSIX-threads variant,
# which has std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW_TRIPLET}-windres)

# Libraries and headers come from the target's root only, never from the host's
# /usr/include; tools run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run without the MinGW runtime DLLs beside them (for example under wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run the Windows programs under wine, with a prefix and a home of their own
# inside the build tree, quiet, and without the desktop integration or the
# downloads a fresh prefix would otherwise start. tests/ starts and ends the
# session (cmake/wine-session.sh).
find_program(VORN_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(VORN_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VORN_WINE AND VORN_WINESERVER)
    set(VORN_WINE_ENV
        WINEPREFIX=${CMAKE_BINARY_DIR}/wine/prefix HOME=${CMAKE_BINARY_DIR}/wine/home
        WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${VORN_WINE_ENV} ${VORN_WINE})
endif()
