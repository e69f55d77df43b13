# What `cmake --install` puts where, and the Debian package CPack builds from
# it (scripts/package.sh). Paths are relative to the prefix, /usr in the
# package.
include(GNUInstallDirs)

set(_qm_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_qm_doc ${CMAKE_INSTALL_DATADIR}/doc/quillmere-tunnel)

if(TARGET udp-ui)
  install(TARGETS udp-ui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The menu entry and its icon in the icon theme's sizes and as SVG (all
  # drawn by scripts/icons.py); the window falls back to the same icon when
  # its working directory holds none.
  install(FILES ${_qm_pkg}/quillmere-tunnel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${_qm_pkg}/icons/quillmere-tunnel-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME quillmere-tunnel.png)
  endforeach()
  install(FILES ${_qm_pkg}/icons/quillmere-tunnel.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The headless command, its man page and its service unit come with it.
if(TARGET quillmere-tunnel)
  install(TARGETS quillmere-tunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${_qm_pkg}/quillmere-tunnel@.service DESTINATION lib/systemd/system)
endif()
# Man pages, compressed as Debian wants them.
set(_qm_man_pages)
if(TARGET udp-ui)
  list(APPEND _qm_man_pages ${_qm_pkg}/udp-ui.1)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/quillmere-tunnel/quillmere-tunnel.1)
  list(APPEND _qm_man_pages ${CMAKE_SOURCE_DIR}/quillmere-tunnel/quillmere-tunnel.1)
endif()
set(_qm_man_gzs)
foreach(page ${_qm_man_pages})
  get_filename_component(_qm_name ${page} NAME)
  set(_qm_gz ${CMAKE_BINARY_DIR}/packaging/${_qm_name}.gz)
  add_custom_command(OUTPUT ${_qm_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9 -n -c ${page} > ${_qm_gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND _qm_man_gzs ${_qm_gz})
endforeach()
if(_qm_man_gzs)
  add_custom_target(qm-man-pages ALL DEPENDS ${_qm_man_gzs})
  install(FILES ${_qm_man_gzs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Debian wants the changelog compressed, byte for byte the same each build.
set(_qm_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${_qm_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${_qm_pkg}/changelog > ${_qm_changelog_gz}
  DEPENDS ${_qm_pkg}/changelog VERBATIM)
add_custom_target(qm-changelog ALL DEPENDS ${_qm_changelog_gz})
install(FILES ${_qm_pkg}/copyright ${_qm_changelog_gz} DESTINATION ${_qm_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-tunnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Quillmere Tunnel developers <dev@quillmere.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP tunnel client: a local UDP server at a public address")
# The synopsis above is the Description's first line; this is the rest.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Makes a UDP server on this machine (a game, voice or DNS server) reachable\n"
  "at a public address on the Quillmere relay. udp-ui is the desktop window;\n"
  "quillmere-tunnel runs the same tunnel without a window, for servers, and\n"
  "comes with a systemd template unit.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts make (and on purge remove, when empty) the folder
# of the tunnels' token files, /etc/quillmere-tunnel.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_qm_pkg}/postinst ${_qm_pkg}/postrm)
set(CPACK_STRIP_FILES ON)
include(CPack)
