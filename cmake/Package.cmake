# Install rules and the Debian package (cpack -G DEB, or the "package" target): the program in
# bin, its desktop entry, icons and AppStream metainfo under share, all named by the application
# identifier, which is also the window's app id and X11 class.
include(GNUInstallDirs)

set(TSN_APP_ID com.tessarindo.app)
set(_linux ${PROJECT_SOURCE_DIR}/platform/desktop/linux)
set(_icons ${PROJECT_SOURCE_DIR}/platform/desktop/icons)
set(_generated ${PROJECT_BINARY_DIR}/package)

# Dates from SOURCE_DATE_EPOCH when it is set, so that a rebuild gives the same files.
string(TIMESTAMP TSN_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TSN_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(TSN_COPYRIGHT_MODEL "")
if(TSN_DEEPFILTER_MODEL_DIR)
  file(READ ${TSN_DEEPFILTER_MODEL_DIR}/LICENSE-MIT _mit)
  string(REGEX REPLACE "^[^\n]*\nCopyright \\(c\\) ([^\n]*)\n\n" "" _mit_terms "${_mit}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${_mit}")
  set(_model_holder ${CMAKE_MATCH_1})
  string(REGEX REPLACE "\n\n" "\n.\n" _mit_terms "${_mit_terms}")
  string(REGEX REPLACE "\n" "\n " _mit_terms "${_mit_terms}")
  string(STRIP "${_mit_terms}" _mit_terms)
  set(TSN_COPYRIGHT_MODEL "
Files: deepfilternet3/*
Copyright: ${_model_holder}
License: MIT or Apache-2.0
Comment: The DeepFilterNet3 model's weights, built into the program.

License: MIT
 ${_mit_terms}

License: Apache-2.0
 On Debian systems, the full text of the Apache License 2.0 is in
 /usr/share/common-licenses/Apache-2.0.")
endif()
configure_file(${_linux}/copyright.in ${_generated}/copyright @ONLY)
configure_file(${_linux}/changelog.in ${_generated}/changelog @ONLY)
configure_file(${_linux}/${TSN_APP_ID}.metainfo.xml.in ${_generated}/${TSN_APP_ID}.metainfo.xml @ONLY)
# Debian keeps the changelog compressed, without a name or time in the gzip header.
find_program(TSN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_generated}/changelog.gz
  COMMAND ${TSN_GZIP} -9nc ${_generated}/changelog > ${_generated}/changelog.gz
  DEPENDS ${_generated}/changelog)
add_custom_target(tsn_package_files ALL DEPENDS ${_generated}/changelog.gz)

# A program in its build folder is not updated by itself (application/updates/app_updater.hpp).
file(WRITE ${PROJECT_BINARY_DIR}/tessarindo.build-tree
  "This folder is a build of Tessarindo from ${PROJECT_SOURCE_DIR}: rebuild it to update the program.\n")

install(TARGETS tessarindo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_linux}/${TSN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_generated}/${TSN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(_size 16 24 32 48 64 128 256 512)
  install(FILES ${_icons}/${_size}x${_size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME ${TSN_APP_ID}.png)
endforeach()
install(FILES ${_icons}/${TSN_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_generated}/copyright ${_generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessarindo)
set(CPACK_PACKAGE_VENDOR "Tessarindo Team")
set(CPACK_PACKAGE_CONTACT "Tessarindo Team <team@tessarindo.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual microphone mixer with a soundboard")
set(CPACK_PACKAGE_DESCRIPTION "Tessarindo captures your microphone, cleans the voice (noise suppression,
echo cancellation, voice gate, low cut, presets) and mixes it with sound
clips fired from a soundboard of pads. The mix plays into a virtual audio
cable that chat, streaming and recording programs open as a microphone.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tessarindo.app)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the program's libraries; the programs it runs, the services it talks to and the
# font of the page's emoji are recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pipewire-pulse | pulseaudio, pulseaudio-utils, xdg-utils, gnome-keyring, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
