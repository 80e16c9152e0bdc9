# The RPM that `make package` builds with CPack from this build, read back:
# its requires, its files beside those of the Debian package, its licence
# and its header.

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import unittest

from package_layout import DEBIAN_NAMES, LICENSE, PAGE, PROGRAM, RPM_FILES, SCHEMA, SYSTEM_DIRECTORIES, \
    elf_requirements, extract_rpm, listed_files, output, rpm_modes, rpm_requires

BUILD = WORKDIR = DEB_DIR = VERSION = HOMEPAGE = None
# What vorex uses by name at run time (lspci; libsystemd and libcrypto
# loaded with dlopen), named with the Red Hat-family package names.
USED_BY_NAME = {"pciutils", "systemd-libs", "openssl-libs"}
# The library of each package above that vorex loads by name: once the
# program links one, rpm finds it and cmake/package.cmake names it no more.
LOADED_BY_NAME = {"systemd-libs": "libsystemd.so.", "openssl-libs": "libcrypto.so."}


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORKDIR, ignore_errors=True)
        os.makedirs(WORKDIR)
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", WORKDIR],
                       cwd=BUILD, check=True, stdout=subprocess.DEVNULL)
        names = os.listdir(WORKDIR)
        cls.rpm = os.path.join(WORKDIR, [n for n in names if n.endswith(".rpm")][0])
        cls.deb = os.path.join(DEB_DIR, [n for n in os.listdir(DEB_DIR)
                                         if n.startswith("vorex_") and n.endswith(".deb")][0])
        cls.extracted = os.path.join(WORKDIR, "extracted")
        extract_rpm(cls.rpm, cls.extracted)
        cls.deb_extracted = os.path.join(WORKDIR, "deb-extracted")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.deb_extracted], check=True)

    def test_cpack_makes_the_rpm_alone(self):
        self.assertEqual(sorted(n for n in os.listdir(WORKDIR) if n.endswith(".rpm") or n.endswith(".deb")),
                         ["vorex-%s-1.x86_64.rpm" % VERSION])

    def test_rpm_requires_what_the_program_links_and_what_it_uses_by_name(self):
        requires = rpm_requires(self.rpm)
        linked = elf_requirements(os.path.join(self.extracted, "usr/sbin/vorex"))
        # The C and C++ libraries at the symbol versions of this build: a
        # server with older ones refuses the package instead of the program
        # failing to start.
        self.assertTrue([r for r in linked if r.startswith("libc.so.6(GLIBC_")], linked)
        self.assertTrue([r for r in linked if r.startswith("libstdc++.so.6(GLIBCXX_")], linked)
        self.assertEqual(linked - requires, set())
        self.assertEqual(USED_BY_NAME - requires, set())
        for package, library in LOADED_BY_NAME.items():
            self.assertFalse([r for r in linked if r.startswith(library)], "linked, so %s need not be named" % package)
        self.assertEqual(requires - linked - USED_BY_NAME,
                         set(r for r in requires if r.startswith("rpmlib(") or r.startswith("rtld(")))
        for debian in DEBIAN_NAMES:
            self.assertFalse([r for r in requires if r.startswith(debian)], debian)

    def test_rpm_header(self):
        self.assertEqual(output("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{LICENSE}\n%{URL}\n%{SUMMARY}\n%{PREFIXES}",
                                self.rpm),
                         "vorex %s %s\n%s\nFirmware updater for Rarud Rede-Rezu (OPA) host fabric adapters\n(none)"
                         % (VERSION, LICENSE, HOMEPAGE))
        name = os.path.basename(self.rpm)
        self.assertTrue(name.startswith("vorex-%s-1." % VERSION) and name.endswith(".rpm"), name)

    def test_rpm_files_with_the_licence_as_license_and_the_page_compressed(self):
        self.assertEqual(listed_files(self.rpm), RPM_FILES)
        self.assertEqual(output("rpm", "-qpL", self.rpm).split(), ["/usr/share/licenses/vorex/LICENSE"])
        modes = rpm_modes(self.rpm)
        for name in RPM_FILES:
            self.assertEqual(modes[name], "-rwxr-xr-x" if name == PROGRAM else "-rw-r--r--", name)
        listed = output("rpm", "-qpl", self.rpm).split()
        for directory in SYSTEM_DIRECTORIES:
            self.assertNotIn(directory, listed)
        self.assertFalse([name for name in listed if "/.build-id" in name])

    def test_rpm_and_deb_hold_the_same_program_page_and_schema(self):
        for name in (PAGE, SCHEMA):
            with open(self.extracted + name, "rb") as rpm_file, open(self.deb_extracted + name, "rb") as deb_file:
                rpm_bytes, deb_bytes = rpm_file.read(), deb_file.read()
            if name == PAGE:
                rpm_bytes, deb_bytes = gzip.decompress(rpm_bytes), gzip.decompress(deb_bytes)
            self.assertEqual(rpm_bytes, deb_bytes, name)
        # Built apart, each with its family's flags: programs that link the same libraries.
        needed = [re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", output("readelf", "-dW", root + PROGRAM))
                  for root in (self.extracted, self.deb_extracted)]
        self.assertEqual(needed[0], needed[1])
        self.assertIn("libpci.so.3", needed[0])

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--deb-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--homepage", required=True)
    args, rest = parser.parse_known_args()
    BUILD, WORKDIR, DEB_DIR = os.path.abspath(args.build_dir), os.path.abspath(args.workdir), os.path.abspath(args.deb_dir)
    VERSION, HOMEPAGE = args.version, args.homepage
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
