# The Debian package (cpack -G DEB, or scripts/package): the installed layout under /usr, its library
# dependencies computed by dpkg-shlibdeps, and a postinst that gives pallex-capture its capture rights.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pallex)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <pallex@quorvane.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Capture Wi-Fi and other network traffic from the system tray")
set(CPACK_PACKAGE_DESCRIPTION
    "Pallex lives in the system tray and records frames from the Wi-Fi adapter, USB sniffers and remote
sensors into pcapng or pcap files, then saves or uploads them. pallex-cli runs the same captures without a
desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quorvane.com/pallex)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: setcap for the postinst; Qt's SVG plugin draws the icons.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/resources/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
