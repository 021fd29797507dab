# CPack: one Debian package, playvane_<version>_<arch>.deb, whose dependencies dpkg-shlibdeps
# reads off the libraries the program links against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME playvane)
set(CPACK_PACKAGE_VENDOR "Playvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Playvane desktop launcher")
set(CPACK_PACKAGE_DESCRIPTION
  "Installs games into library folders, keeps them updated, verifies and repairs them, and starts\n\
and stops them; developers publish builds and manage a studio from the same program.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Playvane developers")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A launcher update of an installed package goes through apt-get under pkexec, which asks for the
# password in the desktop's dialog.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1")
if(PLAYVANE_SANITIZE)
  # The test build's package: symbols kept for the sanitizers' reports, quick to compress.
  set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
else()
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()

include(CPack)
