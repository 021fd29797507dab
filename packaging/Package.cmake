# CPack: one Debian package, playvane_<version>_<arch>.deb, whose dependencies dpkg-shlibdeps
# reads off the libraries the program links against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME playvane)
set(CPACK_PACKAGE_VENDOR "Playvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The summary does not repeat the package's name, and no line of the long description is wider
# than 80 columns with the space Debian puts before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop game launcher for Linux")
set(CPACK_PACKAGE_DESCRIPTION
  "Playvane installs games into library folders, keeps them updated, verifies\n\
and repairs them, and starts and stops them; developers publish builds and\n\
manage a studio from the same program. Builds travel as manifests of\n\
content-defined chunks, so installs and updates fetch only what is missing.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Playvane developers <developers@playvane.app>")
# Not "games": Debian keeps that section for packages with a game in /usr/games, and this one
# holds a launcher in /usr/bin.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A launcher update of an installed package goes through apt-get under pkexec, which asks for the
# password in the desktop's dialog.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1")
if(PLAYVANE_SANITIZE)
  # The test build's package: symbols kept for the sanitizers' reports (the one thing lintian
  # finds wrong with it; the package test lets that pass in this build only), quick to compress
  # in a form Debian's tools accept.
  set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
else()
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()

include(CPack)
