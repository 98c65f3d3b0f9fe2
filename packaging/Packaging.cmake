# Installation (cmake --install) and the Debian packages (cpack -G DEB, see scripts/package.sh):
# tolvane, the desktop app, and tolvane-server, the self-hosted back end with its systemd unit.
include(GNUInstallDirs)

install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tolvane.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)

# The icon set is drawn at build time by the same code as the tray icon.
set(tolvane_icon_dir "${CMAKE_BINARY_DIR}/icons/hicolor")
add_custom_command(OUTPUT "${tolvane_icon_dir}/256x256/apps/tolvane.png"
    COMMAND app-icon "${tolvane_icon_dir}"
    DEPENDS app-icon
    COMMENT "Drawing the application icons")
add_custom_target(tolvane_icons ALL DEPENDS "${tolvane_icon_dir}/256x256/apps/tolvane.png")
install(DIRECTORY "${tolvane_icon_dir}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT app)

# The server, its unit, its system user and an example configuration.
set(TOLVANE_SERVER_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvane-server")
set(TOLVANE_SERVER_DOCDIR "${CMAKE_INSTALL_FULL_DATADIR}/doc/tolvane-server")
configure_file("${CMAKE_CURRENT_LIST_DIR}/tolvane-server.service.in" "${CMAKE_BINARY_DIR}/packaging/tolvane-server.service" @ONLY)
install(TARGETS tolvane-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES "${CMAKE_BINARY_DIR}/packaging/tolvane-server.service" DESTINATION lib/systemd/system COMPONENT server)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tolvane-server.sysusers" DESTINATION lib/sysusers.d RENAME tolvane-server.conf
        COMPONENT server)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tolvane-server.conf" DESTINATION "${TOLVANE_SERVER_CONFDIR}" COMPONENT server)
install(FILES "${PROJECT_SOURCE_DIR}/server/README.md" DESTINATION "${TOLVANE_SERVER_DOCDIR}" COMPONENT server)

set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane maintainers <maintainers@tolvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION "Hold the dictation key in any application, speak and let go: Tolvane records,
transcribes with an on-device Whisper model or a cloud engine, and pastes the text into the
focused application. It lives in the tray and keeps a history of recent results.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tolvane)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvane.app")
# Shared libraries are found by dpkg-shlibdeps; Qt's plugins for X11 and audio are not linked,
# and neither is OpenBLAS (the recognizer opens it at run time).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6multimedia6, libopenblas0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager, xdg-utils, pulseaudio | pipewire-pulse")
# wl-clipboard carries the clipboard on GNOME Wayland; gsettings adds the GNOME toggle shortcut.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wl-clipboard, libglib2.0-bin")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app server)
set(CPACK_DEBIAN_APP_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tolvane-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql, nginx")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Self-hosted back end for Tolvane dictation
Accounts, token renewal, cloud transcription with a Whisper model and translation through an
OpenAI-compatible endpoint, for a team or a household running Tolvane. Runs as the systemd service
tolvane-server.")
file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "${TOLVANE_SERVER_CONFDIR}/tolvane-server.conf\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/tolvane-server.postinst;${CMAKE_BINARY_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
