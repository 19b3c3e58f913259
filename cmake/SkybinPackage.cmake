# Installation and the Debian package (`cpack -G DEB`, or scripts/package): the programs in bin/, the project's
# libraries in lib/skybin/ (found through RPATHs relative to each file, so an unpacked tree runs wherever it
# lies), the systemd user unit, the desktop files, the manual pages and skybinctl's bash completion.

set(SKYBIN_LIBDIR lib/skybin)
set(skybin_programs skybinctl skybind skybin-server)
# The desktop programs, once they are built.
foreach(program skybin skybin-monitor skybin-shell)
  if(TARGET ${program})
    list(APPEND skybin_programs ${program})
  endif()
endforeach()
set(skybin_libraries sbPlatform sbTools sbSMgr sbEngine SBNPFSD sbnp32)
# The desktop programs' own libraries, where they are built.
foreach(library sbToolsUi sbSMgrUi)
  if(TARGET ${library})
    list(APPEND skybin_libraries ${library})
  endif()
endforeach()

set_target_properties(${skybin_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${SKYBIN_LIBDIR}")
set_target_properties(${skybin_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${skybin_programs} RUNTIME DESTINATION bin)
install(TARGETS ${skybin_libraries} LIBRARY DESTINATION ${SKYBIN_LIBDIR})

# The user unit runs the installed skybind (the copy in system/ names ~/.local/bin for a hand installation).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/system/skybind.service)
file(READ ${PROJECT_SOURCE_DIR}/system/skybind.service skybin_unit)
string(REGEX REPLACE "^(#[^\n]*\n)+"
       "# skybind as a systemd user service, started with the session once enabled:\n#   systemctl --user enable --now skybind\n"
       skybin_unit "${skybin_unit}")
string(REPLACE "%h/.local/bin/skybind" "@SKYBIN_PREFIX@/bin/skybind" skybin_unit "${skybin_unit}")
file(WRITE ${PROJECT_BINARY_DIR}/skybind.service.in "${skybin_unit}")
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/skybind.service.in\" unit)
  string(REPLACE \"@SKYBIN_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" unit \"\${unit}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/skybind.service\")
  message(STATUS \"Installing: \${target}\")
  file(WRITE \"\${target}\" \"\${unit}\")
")

file(GLOB skybin_desktop_files ${PROJECT_SOURCE_DIR}/*/*.desktop)
if(skybin_desktop_files)
  install(FILES ${skybin_desktop_files} DESTINATION share/applications)
endif()

# Dolphin's service menu of skybin-shell, for every user (Nautilus and Thunar keep their hooks per user:
# scripts/setup --user).
if(TARGET skybin-shell)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/shell/filemanagers/skybin-dolphin.desktop DESTINATION share/kio/servicemenus)
endif()

# Manual pages, compressed as Debian keeps them.
set(skybin_man_pages)
foreach(page skybinctl.1 skybind.1 skybin-server.1 skybin-shell.1)
  set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${out}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
                     VERBATIM)
  list(APPEND skybin_man_pages ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${skybin_man_pages})
install(FILES ${skybin_man_pages} DESTINATION share/man/man1)

install(FILES ${PROJECT_SOURCE_DIR}/cli/skybinctl.bash-completion DESTINATION share/bash-completion/completions
        RENAME skybinctl)

set(CPACK_PACKAGE_NAME skybin)
set(CPACK_PACKAGE_VENDOR "Skybin, Inc.")
set(CPACK_PACKAGE_CONTACT "Skybin, Inc.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Skybin web storage as a drive, its command-line client and a reference service")
set(CPACK_PACKAGE_DESCRIPTION
    "The Skybin client connects an account on a Skybin service as a drive (a FUSE mount) that every program\n\
can use: skybind, the per-user system process; skybinctl, the command-line client; skybin-server, a\n\
reference service for one machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs load, as dpkg-shlibdeps finds them (libfuse3, libsqlite3, libsodium, the C++
# runtime, Qt for the desktop programs); fusermount3 unmounts the drives.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
# The desktop programs draw their icons from SVG through Qt's image plugin, which no library names.
if(TARGET skybin)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libqt6svg6")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_GENERATOR DEB)
include(CPack)
