# Cross toolchain for 64-bit Windows with Debian's mingw-w64 (posix threads,
# which std::thread and std::mutex need). Libraries the toolchain lacks come
# from scripts/windows-deps; ZELMIO_WINDOWS_DEPS names their prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELMIO_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZELMIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELMIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELMIO_MINGW_TRIPLE}-windres)

if(NOT ZELMIO_WINDOWS_DEPS)
  set(ZELMIO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
get_filename_component(ZELMIO_WINDOWS_DEPS "${ZELMIO_WINDOWS_DEPS}" ABSOLUTE)
set(ZELMIO_WINDOWS_DEPS "${ZELMIO_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${ZELMIO_MINGW_TRIPLE} ${ZELMIO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks at the cross prefixes alone, never at the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${ZELMIO_WINDOWS_DEPS}/lib/pkgconfig:${ZELMIO_WINDOWS_DEPS}/share/pkgconfig:/usr/${ZELMIO_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Programs the build or the tests run (the trust-anchor generator, the
# tests) run under Wine, in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
