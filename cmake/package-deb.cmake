# What `cmake --install` puts where a Debian system expects it, and the Debian
# package CPack makes of it (scripts/package-deb): the three programs, a man page
# each, the user unit that shares the session's X display, the viewer's menu entry
# with its launcher, and the documents every Debian package carries.
include(GNUInstallDirs)

set(vl_pkg ${PROJECT_SOURCE_DIR}/packaging/linux)
set(vl_pkg_out ${PROJECT_BINARY_DIR}/packaging)

# Man pages and the changelog are installed compressed, with no name or time in
# the gzip header, so the package is the same from one build to the next.
set(vl_gz_files "")
function(vl_gzip src name)
  set(dst ${vl_pkg_out}/${name})
  add_custom_command(OUTPUT ${dst}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vl_pkg_out}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dst}
    COMMAND gzip -9nf ${dst}
    DEPENDS ${src} VERBATIM)
  set(vl_gz_files ${vl_gz_files} ${dst}.gz PARENT_SCOPE)
endfunction()
foreach(p vl-host vl-probe vl-view)
  vl_gzip(${vl_pkg}/${p}.1 ${p}.1)
endforeach()
# A package without a Debian revision is native: its one changelog is changelog.gz.
vl_gzip(${vl_pkg}/changelog changelog)
# Built with the programs by scripts/package-deb; a plain build leaves it out.
add_custom_target(vl-package-files DEPENDS ${vl_gz_files})

# Symbols resolved at start-up, so the relocations can be made read-only at once.
foreach(p vl-host vl-probe vl-view)
  target_link_options(${p} PRIVATE LINKER:-z,now)
endforeach()
install(TARGETS vl-host vl-probe vl-view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(p vl-host vl-probe vl-view)
  install(FILES ${vl_pkg_out}/${p}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${vl_pkg}/vl-host.service DESTINATION lib/systemd/user)
install(FILES ${vl_pkg}/vl-view.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(PROGRAMS ${vl_pkg}/vl-view-menu DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vorla)
set(vl_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorla)
install(FILES ${vl_pkg}/copyright DESTINATION ${vl_docdir})
install(FILES ${vl_pkg_out}/changelog.gz DESTINATION ${vl_docdir})
install(FILES ${vl_pkg}/vl-host.conf ${vl_pkg}/vl-view.conf DESTINATION ${vl_docdir}/examples)

# Installing must not build everything first (tests and benchmarks included):
# scripts/package-deb builds the programs and vl-package-files itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorla)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorla maintainers <maintainers@users.noreply.c-seed-c8d4cf17.example>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Whatever the umask of the machine that packs it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vorla_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"remote desktop: share an X display, watch and work it from elsewhere
vl-host shares one monitor of an X display (or a synthetic screen in test
mode) over QUIC with TLS 1.3; viewers are admitted by a six-digit pairing
code or as devices paired earlier, and both sides pin each other's
certificate. vl-view is the window a person watches and works the host in;
vl-probe checks a host end to end from a script.
.
A systemd user unit (vl-host.service) shares the logged-in user's display.")
include(CPack)
