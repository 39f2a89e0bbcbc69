# The Windows build's libraries, made from what Debian ships for the build machine:
# {fmt} header-only from its headers, GoogleTest compiled from its sources.

# Only fmt's own headers join the include path, never the rest of /usr/include.
set(vl_fmt_include ${CMAKE_BINARY_DIR}/fmt-include)
file(MAKE_DIRECTORY ${vl_fmt_include})
file(CREATE_LINK /usr/include/fmt ${vl_fmt_include}/fmt SYMBOLIC)
add_library(vl_fmt INTERFACE)
target_include_directories(vl_fmt SYSTEM INTERFACE ${vl_fmt_include})
target_compile_definitions(vl_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vl_fmt)

if(VL_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its build defines the GTest:: names the modules link.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
