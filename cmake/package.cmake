# The Debian package, made by CPack's DEB generator from what `cmake
# --install` puts in place: `cpack -G DEB` in the build folder makes
# kivo_VERSION_amd64.deb. Its dependencies come from the binaries through
# dpkg-shlibdeps (libpulse0, the audio server's client library, among them).
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KIVO developers <kivo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice chat on Mumble servers")
set(CPACK_PACKAGE_DESCRIPTION "KIVO is a voice-chat client for Mumble servers: a list of servers, the
channels and the people on them, talking and listening through the default
microphone and speaker, mute, deafen and the server's echo test.
mumble:// links open its connect dialog filled in for their server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
