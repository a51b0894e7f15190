# The installed layout (FHS and freedesktop): programs in bin/, the login item and the capture program in
# libexec/pallex/, the desktop entry, icons, software-centre metadata, manual page and bash completion under
# share/, the udev rule under lib/udev/rules.d/. Relocatable: the programs find each other relative to their own
# directory.
include(GNUInstallDirs)

set(PALLEX_RESOURCES ${CMAKE_SOURCE_DIR}/resources)
set(PALLEX_ICONS ${CMAKE_SOURCE_DIR}/src/app/ui/icons)

install(TARGETS pallex pallex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pallex-helper pallex-capture RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pallex)

install(FILES ${PALLEX_RESOURCES}/com.quorvane.pallex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PALLEX_ICONS}/com.quorvane.pallex.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PALLEX_ICONS}/com.quorvane.pallex-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

configure_file(${PALLEX_RESOURCES}/com.quorvane.pallex.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/share/com.quorvane.pallex.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/com.quorvane.pallex.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The scripts run on remote sensors: the capture ("rcap") and the diagnosis ("rdiag").
install(FILES ${PALLEX_RESOURCES}/rcap.sh ${PALLEX_RESOURCES}/rdiag.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/pallex)
# Access for the logged-in user to the supported capture hardware. udev reads lib/udev/rules.d under /usr (and
# /lib); under another prefix the rule is installed but not read until it is copied to /etc/udev/rules.d.
install(FILES ${PALLEX_RESOURCES}/udev/70-pallex.rules DESTINATION lib/udev/rules.d)

install(FILES ${PALLEX_RESOURCES}/pallex-cli.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME pallex-cli)

# The manual page is pallex-cli's own --help, so it cannot drift from the program.
set(PALLEX_MANPAGE ${CMAKE_BINARY_DIR}/share/pallex-cli.1)
add_custom_command(
    OUTPUT ${PALLEX_MANPAGE}.gz
    # No keyring, no leak report from a sanitizer build: only the help text matters here.
    COMMAND ${CMAKE_COMMAND} -E env DBUS_SESSION_BUS_ADDRESS=disabled: ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:pallex-cli> -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${PALLEX_MANPAGE} -P ${CMAKE_SOURCE_DIR}/cmake/PallexManPage.cmake
    COMMAND gzip -9nf ${PALLEX_MANPAGE}
    DEPENDS pallex-cli ${CMAKE_SOURCE_DIR}/cmake/PallexManPage.cmake
    COMMENT "Writing the manual page of pallex-cli"
    VERBATIM)
add_custom_target(pallex-cli-manpage ALL DEPENDS ${PALLEX_MANPAGE}.gz)
install(FILES ${PALLEX_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Capture rights go to pallex-capture only. A root install into the live system sets them; a staged install
# (DESTDIR; cpack stages too, and the package's postinst sets them) or one by a user says how to.
install(CODE "set(PALLEX_CAPTURE_RELATIVE \"${CMAKE_INSTALL_LIBEXECDIR}/pallex/pallex-capture\")")
install(CODE [[
    if(IS_ABSOLUTE "${PALLEX_CAPTURE_RELATIVE}")
        set(_pallex_capture "${PALLEX_CAPTURE_RELATIVE}")
    else()
        set(_pallex_capture "${CMAKE_INSTALL_PREFIX}/${PALLEX_CAPTURE_RELATIVE}")
    endif()
    set(_pallex_setcap "setcap cap_net_raw,cap_net_admin=eip ${_pallex_capture}")
    execute_process(COMMAND id -u OUTPUT_VARIABLE _pallex_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if("$ENV{DESTDIR}" STREQUAL "" AND _pallex_uid STREQUAL "0")
        execute_process(COMMAND setcap cap_net_raw,cap_net_admin=eip "${_pallex_capture}"
                        RESULT_VARIABLE _pallex_setcap_result ERROR_VARIABLE _pallex_setcap_error)
        if(_pallex_setcap_result EQUAL 0)
            message(STATUS "Gave capture rights (CAP_NET_RAW, CAP_NET_ADMIN) to ${_pallex_capture}")
        else()
            message(WARNING "Could not give capture rights to ${_pallex_capture}: ${_pallex_setcap_error}"
                            "Wi-Fi captures need them; run: sudo ${_pallex_setcap}")
        endif()
    elseif(NOT "$ENV{DESTDIR}" STREQUAL "")
        message(STATUS "Staged into DESTDIR: Wi-Fi captures need capture rights once pallex-capture is in place; "
                       "run: sudo ${_pallex_setcap}")
    else()
        message(STATUS "Wi-Fi captures need capture rights on pallex-capture; run: sudo ${_pallex_setcap}")
    endif()
]])
