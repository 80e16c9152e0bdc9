# Debian package of vorex: `make package` (cpack -G DEB in build/) writes
# build/vorex_<version>_<arch>.deb with the program in /usr/sbin, the manual
# page in /usr/share/man/man1 and the report schema in /usr/share/vorex.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vorex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vorex developers")
set(CPACK_PACKAGE_CONTACT "vorex developers <vorex-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware updater for Rarud Rede-Rezu (OPA) host fabric adapters")
set(CPACK_PACKAGE_DESCRIPTION
    "vorex finds the Rarud Rede-Rezu host fabric adapters of a server, compares
the firmware they run with a firmware package and flashes them, interactively
or silently. It also shows the installed firmware and writes an XML discovery
report that a later run, or an orchestration program, acts on.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

# Runtime libraries: dpkg-shlibdeps (from dpkg-dev) derives the exact
# versions from the binary. Without it the libraries the program links
# are named by hand. lspci, which the card-type probe runs, comes from
# pciutils either way.
find_program(VOREX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VOREX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "pciutils")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libpci3, libxml2, libsystemd0, pciutils")
endif()

include(CPack)
