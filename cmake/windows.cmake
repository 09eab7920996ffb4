# What the mingw-w64 cross build needs that Debian does not package for it:
# Boost from the machine's own headers (JSON and URL are compiled from their
# sources on every platform), GoogleTest built from Debian's googletest
# sources, and the list of unit tests that run under Wine.

# Only boost/ may be seen by the cross compiler: the rest of /usr/include
# belongs to the build machine's C library.
set(ZELMIO_BOOST_ROOT ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${ZELMIO_BOOST_ROOT})
file(CREATE_LINK /usr/include/boost ${ZELMIO_BOOST_ROOT}/boost SYMBOLIC)

add_library(zelmio_boost_headers INTERFACE)
target_include_directories(zelmio_boost_headers SYSTEM INTERFACE ${ZELMIO_BOOST_ROOT})
target_compile_definitions(zelmio_boost_headers INTERFACE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ALL_NO_LIB)
target_link_libraries(zelmio_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS zelmio_boost_headers)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ZELMIO_WINDOWS_DEPS})

# Coroutine-heavy sources pass the 32768-section limit of a plain COFF
# object (the assembler's "file too big").
add_compile_options(-Wa,-mbig-obj)

# The libraries link statically; their headers must know it. The POSIX
# re-entrant time functions (gmtime_r) come with mingw-w64's time.h.
add_compile_definitions(NGHTTP2_STATICLIB IDN2_STATIC _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

if(ZELMIO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Unit tests that need nothing of Linux and run as .exe under Wine. A plain
# variable, not a cached one: a build folder configured before a test joined
# the list would otherwise go on leaving it out.
set(ZELMIO_WINDOWS_TESTS
  base_url_test tls_test tls_msgs_test tls_crypto_test tls_connection_test crypto_test
  shadowsocks_cipher_test core_socks_messages_test obfs_http_test dns_test acl_test
  platform_windows_test platform_wintun_test control_frame_test core_relay_test)

# The programs link the toolchain's C++ runtime as DLLs (a fully static link
# collides with libstdc++.a over type_info). Windows looks for them beside the
# program, which is also where a service started by the service manager
# finds them: its environment is the system's, not the caller's.
function(zelmio_windows_runtime_dlls target)
  set(dlls)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "the toolchain has no ${dll}")
    endif()
    list(APPEND dlls "${path}")
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
