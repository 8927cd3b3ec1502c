# The Debian package: cpack -G DEB in a build folder. It installs where the build was
# configured for (CMAKE_INSTALL_PREFIX, /usr for a system package), since the player names
# its card reader by that path; the polkit action goes to polkit's own folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME q58player)
set(CPACK_PACKAGE_VENDOR "Q58 player developers")
set(CPACK_PACKAGE_CONTACT "Q58 player developers <q58player@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Player for the recordings of the Q58 car dash camera")
set(CPACK_PACKAGE_DESCRIPTION
    "Lists the recordings of a Q58 dash camera card by time, plays both cameras with full\n"
    "transport and shows position, speed and heading on a map beside the picture.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Absolute destinations (polkit's actions folder) are staged like the rest.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no linked library names: the elevation of card reads and the page's .TS playback.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "pkexec, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav")
include(CPack)
