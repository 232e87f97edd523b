# Installation and the Debian package of the desktop program. Included by the
# host's CMakeLists.txt once the `orvanel` executable exists.
#
#   cmake --install <build> --prefix <dir>      the program, menu entry, icons, metadata
#   cpack -G DEB --config <build>/CPackConfig.cmake
#                                               orvanel_<version>_<arch>.deb
include(GNUInstallDirs)

file(READ ${PROJECT_SOURCE_DIR}/product.json _pkg_product)
string(JSON ORVANEL_PRODUCT_NAME GET "${_pkg_product}" name)
string(JSON ORVANEL_PRODUCT_MAKER GET "${_pkg_product}" maker)
string(JSON ORVANEL_PRODUCT_ID GET "${_pkg_product}" identifier)
string(JSON ORVANEL_PRODUCT_VERSION GET "${_pkg_product}" version)
string(JSON ORVANEL_PRODUCT_PAGE GET "${_pkg_product}" latestVersionUrl)
string(JSON ORVANEL_MAKER_SITE GET "${_pkg_product}" makerSite)
string(TOLOWER "${ORVANEL_PRODUCT_NAME}" ORVANEL_EXECUTABLE)

# The release date in the metadata; SOURCE_DATE_EPOCH makes it reproducible.
string(TIMESTAMP _today "%Y-%m-%d" UTC)
set(ORVANEL_RELEASE_DATE "${_today}" CACHE STRING "Release date written into the AppStream metadata")
set(ORVANEL_PACKAGE_MAINTAINER "${ORVANEL_PRODUCT_MAKER} <support@${ORVANEL_MAKER_SITE}>"
    CACHE STRING "Maintainer field of the Debian package")

set(ORVANEL_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
set(ORVANEL_DESKTOP_FILE ${ORVANEL_PACKAGING_DIR}/${ORVANEL_PRODUCT_ID}.desktop)
set(ORVANEL_METAINFO_FILE ${ORVANEL_PACKAGING_DIR}/${ORVANEL_PRODUCT_ID}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/packaging/orvanel.desktop.in ${ORVANEL_DESKTOP_FILE} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/metainfo.xml.in ${ORVANEL_METAINFO_FILE} @ONLY)

# The installed program never lets WebDriver in: a build with automation
# (for its tests) installs a second build of the program made without it.
if(ORVANEL_AUTOMATION)
  add_executable(orvanel-package ${PROJECT_SOURCE_DIR}/host/main.cc)
  target_link_libraries(orvanel-package PRIVATE orvanel_host_shell orvanel_app
                                                orvanel_host_notifications orvanel_host_sound)
  target_compile_definitions(orvanel-package PRIVATE ORVANEL_AUTOMATION=0)
  install(PROGRAMS $<TARGET_FILE:orvanel-package> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ${ORVANEL_EXECUTABLE} COMPONENT app)
else()
  install(TARGETS orvanel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
endif()
# The helper that installs an update as root, where the program and the
# polkit action look for it (/usr/lib/orvanel/orvanel-install-update), and
# that action, which gives pkexec its message.
install(PROGRAMS $<TARGET_FILE:orvanel-install-update>
        DESTINATION lib/${ORVANEL_EXECUTABLE} COMPONENT app)
install(FILES ${ORVANEL_INSTALL_HELPER_POLICY}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions COMPONENT app)
install(FILES ${ORVANEL_DESKTOP_FILE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
install(FILES ${ORVANEL_METAINFO_FILE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
# The icon at every rendered size (tools/make-icons.sh); the ICO and ICNS forms
# serve the page and other systems' packages, not the desktop's icon theme.
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icon/orvanel-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${ORVANEL_PRODUCT_ID}.png COMPONENT app)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/icon/orvanel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ORVANEL_PRODUCT_ID}.svg COMPONENT app)

# The Debian package holds the app component only.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORVANEL_EXECUTABLE})
set(CPACK_PACKAGE_VERSION ${ORVANEL_PRODUCT_VERSION})
set(CPACK_PACKAGE_VENDOR ${ORVANEL_PRODUCT_MAKER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private messages for a small circle of people")
set(CPACK_PACKAGE_DESCRIPTION
    "${ORVANEL_PRODUCT_NAME} is a private messenger without accounts or names: people pair by a \
single-use invite code and exchange end-to-end encrypted, disappearing messages through public \
Nostr relays.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${ORVANEL_PRODUCT_PAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL app)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${ORVANEL_EXECUTABLE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries found by dpkg-shlibdeps get their versions; the list names every
# run-time need explicitly, including those loaded as modules (TLS through
# glib-networking, the GStreamer elements that play the sounds), the emoji font
# of the safety codes, and the web process's sandbox (bubblewrap and
# xdg-dbus-proxy, which WebKit starts).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0, libgtk-3-0, libsoup-3.0-0, libsecp256k1-1, libssl3, libbrotli1, \
glib-networking, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, fonts-noto-color-emoji, \
bubblewrap, xdg-dbus-proxy")
# pkexec asks for the administrator's authorisation when an update installs
# (it runs the helper above).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
# A notification service shows the optional desktop notifications; desktops
# bring their own, and without one nothing is shown and nothing fails.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "notification-daemon")
include(CPack)

# Tells the packaging checks (tests/packaging) that these rules exist.
set_property(GLOBAL PROPERTY ORVANEL_PACKAGING ON)
