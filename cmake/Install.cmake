# `cmake --install`: the bundle under <prefix>/lib/tarsel-wallet, a link to the host in
# <prefix>/bin, and the desktop's files (data/). The host finds its bundle through
# /proc/self/exe, so the link needs nothing else.
include(GNUInstallDirs)

set(TARSEL_INSTALL_BUNDLE "lib/tarsel-wallet")

install(TARGETS tarsel-wallet derevo-zizuva-zuvara reveze-viziza
  RUNTIME DESTINATION "${TARSEL_INSTALL_BUNDLE}/Contents/MacOS")
install(TARGETS tarsel-page-bridge
  LIBRARY DESTINATION "${TARSEL_INSTALL_BUNDLE}/Contents/PlugIns")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/standin/ui/"
  DESTINATION "${TARSEL_INSTALL_BUNDLE}/Contents/Resources/ui")

install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarsel-wallet\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${TARSEL_INSTALL_BUNDLE}/Contents/MacOS/tarsel-wallet\" \"\${link}\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
")
