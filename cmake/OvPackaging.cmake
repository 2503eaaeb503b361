# The installed layout and the Debian package made from it.
#
#   bin/orvane, bin/orvane_app          the programs (their install rules sit beside them)
#   lib/orvane/                          the WebGPU library they load (libs/gpu)
#   share/orvane/                        official recipes and the packs catalog
#   share/applications, share/icons      the desktop entry and its icon
#   share/doc/orvane/                    README and the notices of what is bundled
#
# The programs find lib/orvane and share/orvane relative to their own executable, so the
# installed tree can be moved or copied as a whole; nothing in it refers to the checkout.
# Fixed folder names rather than GNUInstallDirs: the programs look for exactly these.

install(DIRECTORY ${PROJECT_SOURCE_DIR}/share/orvane/ DESTINATION share/orvane)
install(FILES ${PROJECT_SOURCE_DIR}/share/applications/orvane.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/share/icons/hicolor/scalable/apps/orvane.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/share/doc/orvane/THIRD-PARTY-NOTICES
        DESTINATION share/doc/orvane)
# Libraries compiled into the programs (a static library and header-only ones) carry their
# terms with them: their Debian copyright files, as the build machine has them.
foreach(pkg libimgui-dev nlohmann-json3-dev libcli11-dev)
  install(FILES /usr/share/doc/${pkg}/copyright DESTINATION share/doc/orvane/third_party
          RENAME ${pkg}.copyright)
endforeach()

# cpack installs through the install rules; it must not first build every test of the tree.
# scripts/package builds the two programs itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "studio for film, previs and VFX edited by a person and AI agents together")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvane developers")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the description's first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A project is a folder holding an SQLite database and media: timelines, a story canvas,
a media bin, AI generation jobs, review notes, a 3D previs scene and GPU effects.
orvane is the command-line program and MCP bridge for agents; orvane_app the desktop
program. Includes a build of Dawn (WebGPU) for GPU processing.")
# The shared libraries the programs link come from dpkg-shlibdeps; the list below is what they
# start or load at run time, which no linker records: the media programs (ffmpeg and
# ffprobe), curl for every HTTP request and its CA certificates, yad for file dialogs,
# secret-tool for the key store, the DejaVu fonts, and GL, GLFW and EGL with Mesa's drivers
# for the window and for the WebGPU library (headless through EGL's surfaceless platform).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, curl, ca-certificates, yad, libsecret-tools, fonts-dejavu-core, libglfw3, libgl1, libegl1, libegl-mesa0, libgles2, libgl1-mesa-dri")
# Without a Secret Service the account's tokens live only as long as the program runs; a letter
# DejaVu lacks is drawn from whichever installed font holds it (fontconfig, a linked library)
# and shows as a box when none does: the small Droid fallback covers Chinese and Japanese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, fonts-droid-fallback")
include(CPack)
