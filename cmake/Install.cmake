# What `cmake --install` lays out: one folder holding the three programs, so each finds what it
# loads beside itself, plus the desktop entry that starts `Postvine` and takes its "postvine:" URLs.
#
#   <prefix>/lib/postvine/Postvine               the application, its Info.plist and webext/
#   <prefix>/lib/postvine/Postvine Helper        with libdeskaid_pdf.so, libdeskaid_video.so and libdeskaid_keychain.so
#   <prefix>/lib/postvine/Postvine WhatsApp
#   <prefix>/bin/postvine                        a link to the application
#   <prefix>/share/applications/app.tolvex.postvine.desktop
#
# The entry's Exec line names the installed application by its absolute path, so it is written at
# install time, when the prefix (`--prefix` included) is known, quoted for the spaces a prefix may
# hold. A prefix that the entry cannot name is refused before anything is installed, so a refused
# install leaves no tree behind.
set(PV_INSTALL_DIR lib/postvine)

install(CODE [[
  # Inside the entry's quotes these would need two levels of escaping; no install place needs them.
  if(CMAKE_INSTALL_PREFIX MATCHES "[\"`$\\%\n\r\t]")
    message(FATAL_ERROR "install prefix with a quote, backquote, dollar, backslash, percent sign or control character: ${CMAKE_INSTALL_PREFIX}")
  endif()
]] ALL_COMPONENTS)

install(TARGETS Postvine deskaid_helper pvwa_main RUNTIME DESTINATION ${PV_INSTALL_DIR})
install(FILES "${PROJECT_BINARY_DIR}/apps/mac/Info.plist" DESTINATION ${PV_INSTALL_DIR})
install(FILES "${PROJECT_BINARY_DIR}/apps/mac/Resources/guide.html" DESTINATION ${PV_INSTALL_DIR}/Resources)
install(TARGETS postvine_webext LIBRARY DESTINATION ${PV_INSTALL_DIR}/webext)
install(TARGETS deskaid_pdf_module deskaid_video_module deskaid_keychain_module LIBRARY DESTINATION ${PV_INSTALL_DIR})
# The GUI test runs its probe from the installed folder (never part of a default install).
install(TARGETS postvine_probe RUNTIME DESTINATION ${PV_INSTALL_DIR} COMPONENT gui_test EXCLUDE_FROM_ALL)

install(CODE [[
  set(app "${CMAKE_INSTALL_PREFIX}/lib/postvine/Postvine")
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
  file(CREATE_LINK "../lib/postvine/Postvine" "${root}/bin/postvine" SYMBOLIC)
  file(WRITE "${root}/share/applications/app.tolvex.postvine.desktop"
"[Desktop Entry]
Type=Application
Name=Postvine
Comment=Your messages, gathered on one always-on computer
Exec=\"${app}\" %u
Terminal=false
Categories=Network;InstantMessaging;
MimeType=x-scheme-handler/postvine;
StartupNotify=false
")
  message(STATUS "Installing: ${root}/share/applications/app.tolvex.postvine.desktop")
]])
