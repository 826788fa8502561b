# Installed layout, for `cmake --install` and the Debian package:
#
#   <prefix>/libexec/vistrel/        vistrel, vistrel-tool and shaders/ (the
#                                    programs read "<their dir>/shaders")
#   <prefix>/bin/vistrel, vistrel-tool   symbolic links to the programs (the
#                                    programs' own directory is found through
#                                    the link, so the shaders still resolve)
#   <prefix>/share/applications/vistrel.desktop
#   <prefix>/share/mime/packages/vistrel.xml    the .vsx type
#   <prefix>/share/icons/hicolor/256x256/apps/vistrel.png
#   <prefix>/share/vistrel/examples/demo/       the demo dataset
include(GNUInstallDirs)
set(VISTREL_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vistrel)

# vistrel_install_program(<target>)
#   Installs the program into the private program folder and links it from
#   the binary folder.
function(vistrel_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${VISTREL_INSTALL_PROGRAM_DIR})
  file(RELATIVE_PATH link_target /${CMAKE_INSTALL_BINDIR} /${VISTREL_INSTALL_PROGRAM_DIR}/${target})
  install(CODE "
    set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${bindir}\")
    file(REMOVE \"\${bindir}/${target}\")
    file(CREATE_LINK \"${link_target}\" \"\${bindir}/${target}\" SYMBOLIC)
    message(STATUS \"Linking: \${bindir}/${target} -> ${link_target}\")")
endfunction()

# Desktop integration and the demo dataset; called once from the top level.
function(vistrel_install_data)
  set(res ${PROJECT_SOURCE_DIR}/resources)
  install(FILES ${res}/desktop/vistrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${res}/desktop/vistrel-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME vistrel.xml)
  install(FILES ${res}/images/vistrel.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/demo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vistrel/examples)
endfunction()

# The Debian package: `cpack -G DEB` in the build folder. Library
# dependencies are found by dpkg-shlibdeps; what the programs load at run
# time without linking it (the X11 platform plugin, the GL drivers, the
# fonts the pictures assume) is declared by hand.
function(vistrel_package)
  set(CPACK_PACKAGE_NAME vistrel)
  set(CPACK_PACKAGE_VENDOR "The Vistrel developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Viewer for 3D models with registered photographs")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
      "Vistrel opens a dataset that pairs a 3D model (PLY, STL, OFF, OBJ, VMI or a streamed\n"
      "multiresolution model) with photographs registered to it, lets the user fly around the\n"
      "model, browse the photographs and see each one projected onto the model.")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "The Vistrel developers <vistrel@localhost>")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY vistrel)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libgl1-mesa-dri | libgl1, fonts-dejavu-core")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, desktop-file-utils")
  include(CPack)
endfunction()
