# SPDX-License-Identifier: Apache-2.0
# The Debian package: `cpack -G DEB` in a build configured with the prefix
# /usr (the Makefile's `make package`). The RPM is built from
# the RPM recipe in packaging/ instead.
set(NORVA_MAINTAINER "NORVA developers <maintainers@norva.invalid>"
  CACHE STRING "Maintainer of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NORVA developers")
set(CPACK_PACKAGE_CONTACT ${NORVA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run and list a demonstration container with podman")
set(CPACK_PACKAGE_DESCRIPTION "norva prints its banner, prints podman's JSON listing of all
containers, or runs the demonstration container norva from the image
hello-world, passing podman's own words through untouched.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Adds the files only packages carry (copyright, changelog, lintian
# override) and drops the sections a package does not need. It runs last in
# the install that cpack makes into its stage, when build-package.sh names
# the generator in NORVA_PACKAGE: CMake before 3.19 has no hook of its own
# after staging.
install(CODE "
  if(DEFINED ENV{NORVA_PACKAGE})
    set(NORVA_PACKAGE \"\$ENV{NORVA_PACKAGE}\")
    set(NORVA_STAGE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(NORVA_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
    set(NORVA_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
    set(NORVA_OBJCOPY \"${CMAKE_OBJCOPY}\")
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/cpack-stage.cmake\")
  endif()")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NORVA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS podman)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
