# The Windows build's libraries. With VL_WINDOWS_NETWORK on, the network, codec,
# compression and window libraries (GnuTLS with nettle, gmp and libtasn1; ngtcp2;
# ISA-L; libdeflate; libjpeg-turbo's TurboJPEG; SDL2) are static mingw-w64 builds of
# Debian's source packages made by scripts/windows-deps in a cache outside the
# tree, which prints their prefix (VL_WINDOWS_DEPS names another one). Each gets
# the PkgConfig:: name the Linux build's pkg_check_modules gives it, so the modules
# link the same names on both. The rest comes from what Debian ships for
# the build machine: {fmt} and nlohmann/json header-only from their headers,
# GoogleTest compiled from its sources.

if(VL_WINDOWS_NETWORK)
  set(VL_WINDOWS_DEPS "" CACHE PATH "prefix of the Windows network libraries (default: what scripts/windows-deps prints)")
  set(vl_deps_prefix "${VL_WINDOWS_DEPS}")
  if(NOT vl_deps_prefix)
    # Prints the prefix at once when its cache is complete; builds it (20 to 40
    # minutes on two cores, with their load) when not.
    message(STATUS "Windows libraries: scripts/windows-deps")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps
                    OUTPUT_VARIABLE vl_deps_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE vl_deps_rc)
    if(NOT vl_deps_rc EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps failed (${vl_deps_rc})")
    endif()
  endif()
  message(STATUS "Windows libraries: ${vl_deps_prefix}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/windows-deps)

  # pkg-config sees only the prefix's .pc files, never the build machine's.
  find_package(PkgConfig REQUIRED)
  set(ENV{PKG_CONFIG_LIBDIR} "${vl_deps_prefix}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

  # vl_static_package(NAME modules...): PkgConfig::NAME with the flags of a static
  # link, which pkg_check_modules' own imported targets leave out.
  function(vl_static_package name)
    pkg_check_modules(${name} REQUIRED ${ARGN})
    add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
    target_compile_options(PkgConfig::${name} INTERFACE ${${name}_STATIC_CFLAGS_OTHER})
    target_include_directories(PkgConfig::${name} SYSTEM INTERFACE ${${name}_STATIC_INCLUDE_DIRS})
    target_link_libraries(PkgConfig::${name} INTERFACE ${${name}_STATIC_LDFLAGS})
  endfunction()
  vl_static_package(NGTCP2 libngtcp2>=0.12 libngtcp2_crypto_gnutls>=0.12)
  vl_static_package(GNUTLS gnutls>=3.7)
  vl_static_package(DEFLATE libdeflate)
  vl_static_package(ISAL libisal)
  # Unlike ngtcp2's and GnuTLS's, this header needs no define for a static link:
  # turbojpeg.h (2.1) only ever adds dllexport, and only when building its DLL.
  vl_static_package(TURBOJPEG libturbojpeg)
  # vl-view's window: video, events and the Windows renderers only.
  vl_static_package(SDL2 sdl2>=2.0.18)
  # GnuTLS sets itself up in a constructor beside gnutls_global_init; a static link
  # keeps that object only when something names it.
  target_link_options(PkgConfig::GNUTLS INTERFACE -Wl,-u,gnutls_global_init)
  # ngtcp2_crypto_gnutls comes before GnuTLS on the link line and needs it.
  target_link_libraries(PkgConfig::NGTCP2 INTERFACE PkgConfig::GNUTLS)
endif()

# Only fmt's and nlohmann/json's own headers join the include path, never the rest
# of /usr/include.
set(vl_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${vl_host_include})
file(CREATE_LINK /usr/include/fmt ${vl_host_include}/fmt SYMBOLIC)
file(CREATE_LINK /usr/include/nlohmann ${vl_host_include}/nlohmann SYMBOLIC)
add_library(vl_fmt INTERFACE)
target_include_directories(vl_fmt SYSTEM INTERFACE ${vl_host_include})
target_compile_definitions(vl_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vl_fmt)
add_library(vl_nlohmann_json INTERFACE)
target_include_directories(vl_nlohmann_json SYSTEM INTERFACE ${vl_host_include})
add_library(nlohmann_json::nlohmann_json ALIAS vl_nlohmann_json)

if(VL_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its build defines the GTest:: names the modules link.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
