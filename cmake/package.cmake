# The RPM of `make package`: cpack in build/ writes
# build/vorex-<version>-1.<arch>.rpm with the program in /usr/sbin, the
# manual page in /usr/share/man/man8 (compressed), the report schema in
# /usr/share/vorex, the README in /usr/share/doc/vorex and the licence in
# /usr/share/licenses/vorex. The Debian package is built from debian/ by
# dpkg-buildpackage (scripts/make-deb); Red Hat-family builders build their
# own RPM from packaging/rpm/vorex.spec.

set(CPACK_GENERATOR "RPM")
set(CPACK_PACKAGE_NAME "vorex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vorex developers")
# SPDX-License-Identifier of the package: see LICENSE.
set(VOREX_LICENSE "Apache-2.0")
set(CPACK_PACKAGE_CONTACT "vorex developers <vorex-dev@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Firmware updater for Rarud Rede-Rezu (OPA) host fabric adapters")
set(CPACK_PACKAGE_DESCRIPTION
    "vorex finds the Rarud Rede-Rezu host fabric adapters of a server, compares
the firmware they run with a firmware package and flashes them, interactively
or silently. It also shows the installed firmware and writes an XML discovery
report that a later run, or an orchestration program, acts on.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Where the RPM's files go differs from `cmake --install`: the manual page
# compressed, the licence in the licence directory (cmake/package-files.cmake,
# run on the staged files before they are packaged).
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-files.cmake")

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
# Not relocatable: the files stay in /usr, with no Prefix tag (CPack makes
# a package relocatable when either of these is on, and the first is by
# default).
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_REQUIRES "pciutils, systemd-libs, openssl-libs")
set(CPACK_RPM_PACKAGE_AUTOREQ "yes")
set(CPACK_RPM_PACKAGE_AUTOPROV "no")
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/vorex/LICENSE")
# The files of the staging directory and nothing else: no build-id links
# under /usr/lib, and no post-install step of the build machine's rpm (the
# page is compressed already).
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define __os_install_post %{nil}
%define packager ${CPACK_PACKAGE_CONTACT}")
# Directories of the system's filesystem package stay its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/sbin /usr/share/man /usr/share/man/man8 /usr/share/doc /usr/share/licenses)

include(CPack)
