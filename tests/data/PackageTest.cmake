# Builds the Debian package of the build folder with CPack and checks that it holds the
# player, the extractor, the card reader with its polkit action in polkit's folder, the
# page files, the catalogs and the desktop files, and depends on the libraries found by
# dpkg-shlibdeps.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND cpack -G DEB -B "${OUT}" --config "${BUILD_DIR}/CPackConfig.cmake"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${output}")
endif()
file(GLOB packages "${OUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUT}, found: ${packages}")
endif()

execute_process(COMMAND dpkg-deb -c "${packages}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
set(share "${PREFIX}/share")
foreach(path
    "${PREFIX}/bin/q58player"
    "${share}/q58player/ffmpeg"
    "${share}/q58player/page1.html"
    "${share}/q58player/page3.html"
    "${share}/q58player/page3.js"
    "${share}/q58player/loading2.gif"
    "${share}/q58player/leaflet/leaflet.js"
    "${share}/locale/fr/LC_MESSAGES/q58player.mo"
    "${LIBEXEC}/q58-card-reader"
    "${POLKIT_ACTIONS}/com.myOrganization.myProduct.myRight1.policy"
    "${share}/applications/${APP_ID}.desktop"
    "${share}/icons/hicolor/scalable/apps/${APP_ID}.svg"
    "${share}/metainfo/${APP_ID}.metainfo.xml"
    "${share}/mime/packages/q58player.xml")
  string(FIND "${listing}" " .${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}; it holds:\n${listing}")
  endif()
endforeach()
# The card reader runs elevated: root's, and writable by root alone.
string(REGEX MATCH "[^\n]* \\.${LIBEXEC}/q58-card-reader\n" reader "${listing}")
if(NOT reader MATCHES "^-rwxr-xr-x root/root ")
  message(FATAL_ERROR "the card reader is not root's with mode 755: ${reader}")
endif()
# Nothing of the tests travels with the player.
if(listing MATCHES "q58-test-server|q58-fixtures|test_")
  message(FATAL_ERROR "test programs in the package:\n${listing}")
endif()

execute_process(COMMAND dpkg-deb -f "${packages}" Depends OUTPUT_VARIABLE depends)
foreach(dependency libgtk-3-0 libwebkit2gtk-4.1-0 libavcodec pkexec)
  string(FIND "${depends}" "${dependency}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Depends lacks ${dependency}: ${depends}")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
