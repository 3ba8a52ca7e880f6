# The Debian package of upgrade-pack: `cpack -G DEB` (or the `package` target) in a host build.
# It holds what the install() rules install, that is the tool and its manual page only; the
# upgrader goes to the device inside its own image, never through a workstation package.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upgrade-pack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build, inspect and verify the device's upgrade containers")
# Wrapped as dpkg shows it; CPack indents each line.
set(CPACK_PACKAGE_DESCRIPTION
    "upgrade-pack writes the MD5-protected upgrade containers that the network
devices install, shows their headers and checks every digest, and runs the
device's own container reader over a file, so that a container it accepts is
one the device accepts.")
set(ORVEL_PACKAGE_MAINTAINER "Upgrader firmware team <firmware@example.invalid>" CACHE STRING
    "the Maintainer field of the upgrade-pack package")
set(CPACK_PACKAGE_CONTACT ${ORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The tool links the C++ runtime dynamically: dpkg-shlibdeps names the packages it needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
