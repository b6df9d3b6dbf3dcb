# SPDX-License-Identifier: Apache-2.0
# Debian and RPM packages: `cpack -G DEB` or `cpack -G RPM` in a build
# configured with the prefix /usr (the Makefile's `make package`, `make rpm`).
set(NORVA_MAINTAINER "NORVA developers <maintainers@norva.invalid>"
  CACHE STRING "Maintainer of the Debian package, packager of the RPM")
set(NORVA_HOMEPAGE "https://norva.invalid/" CACHE STRING "The project's home page, for the RPM's URL")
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

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_SUMMARY "Run and list a demonstration container with podman")
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_URL ${NORVA_HOMEPAGE})
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${NORVA_MAINTAINER}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_REQUIRES podman)
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm-changelog)
# Folders that the system or the shells own; the package owns only its files.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1
  /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/share/zsh /usr/share/zsh/site-functions
  /usr/share/fish /usr/share/fish/vendor_completions.d
  /usr/share/licenses)
include(CPack)
