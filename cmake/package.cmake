# Packages of vorex: `make package` (cpack in build/) writes
# build/vorex_<version>_<arch>.deb and build/vorex-<version>-1.<arch>.rpm, each
# with the program in /usr/sbin, the manual page in /usr/share/man/man1, the
# report schema in /usr/share/vorex and the README, the licence and the
# Debian copyright file in /usr/share/doc/vorex. Red Hat-family builders
# build their own RPM from packaging/rpm/vorex.spec instead.

set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME "vorex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vorex developers")
# SPDX-License-Identifier of the packages: see LICENSE.
set(VOREX_LICENSE "Apache-2.0")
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
# versions of the libraries the program links (libc, libstdc++, libxml2,
# libpci) from the binary. Without it they are named by hand, libxml2 and
# libpci at the versions that brought the newest of the symbol versions
# vorex binds (xmlBufContent@LIBXML2_2.9.0, pci_fill_info@LIBPCI_3.8).
# lspci, which the card-type probe runs, comes from pciutils either way.
# libsystemd and libcrypto are not linked but loaded when first needed
# (dlopen), so no tool sees them in the binary: they are named here,
# libsystemd at the version that brought sd_bus_set_method_call_timeout,
# the newest of the sd-bus functions the shutdown lock uses, and libssl3,
# which holds the libcrypto.so.3 that the flash history's sums load
# (Debian 12's OpenSSL).
set(VOREX_DEBIAN_LOADED_LIBRARIES "libsystemd0 (>= 240), libssl3 (>= 3.0.0)")
find_program(VOREX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VOREX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VOREX_DEBIAN_LOADED_LIBRARIES}, pciutils")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libxml2 (>= 2.9.0), \
libpci3 (>= 1:3.8.0), ${VOREX_DEBIAN_LOADED_LIBRARIES}, pciutils")
endif()

# The RPM holds the program built on this machine. rpm's own requirements
# of it are on: the sonames it links with the symbol versions it needs
# (libstdc++.so.6(GLIBCXX_...), libc.so.6(GLIBC_...)), so that a server
# whose C or C++ library is older than this machine's refuses the package
# at install time instead of holding a program that cannot start. Named
# here are what vorex uses by name only, which rpm cannot see in the
# binary: lspci (pciutils), which the card-type probe runs, and
# libsystemd.so.0 (systemd-libs), which the shutdown lock loads (dlopen);
# systemd-libs is named without a version, since a systemd too old for the
# lock only leaves the lock not held (one warning per run), which must not
# keep vorex off such a server. libcrypto (openssl-libs), whose SHA-256
# the flash history takes, is loaded by name too. libxml2 and libpci are
# linked: rpm finds them.
set(CPACK_RPM_FILE_NAME "RPM-DEFAULT")
set(CPACK_RPM_PACKAGE_RELEASE "1")
set(CPACK_RPM_PACKAGE_LICENSE "${VOREX_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_REQUIRES "pciutils, systemd-libs, openssl-libs")
set(CPACK_RPM_PACKAGE_AUTOREQ "yes")
set(CPACK_RPM_PACKAGE_AUTOPROV "no")
# The files of the .deb and nothing else: no build-id links under /usr/lib,
# and no post-install step of the build machine's rpm (it would compress the
# manual page where Red Hat-family macros are installed).
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define __os_install_post %{nil}")
# Directories of the system's filesystem package stay its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/sbin /usr/share/man /usr/share/man/man1 /usr/share/doc)

include(CPack)
