# The .deb and the .rpm that `make package` builds: the RPM's requires, the same files in both, the licence.

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from package_layout import DEBIAN_NAMES, FILES, LICENSE, elf_requirements, extract_rpm, listed_files, output, \
    rpm_requires

BUILD = WORKDIR = VERSION = None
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
        cls.deb = os.path.join(WORKDIR, [n for n in names if n.endswith(".deb")][0])

    def test_rpm_requires_what_the_program_links_and_what_it_uses_by_name(self):
        requires = rpm_requires(self.rpm)
        extracted = os.path.join(WORKDIR, "extracted")
        extract_rpm(self.rpm, extracted)
        linked = elf_requirements(os.path.join(extracted, "usr/sbin/vorex"))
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

    def test_rpm_name_version_and_licence(self):
        self.assertEqual(output("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{LICENSE}", self.rpm),
                         "vorex %s %s" % (VERSION, LICENSE))
        name = os.path.basename(self.rpm)
        self.assertTrue(name.startswith("vorex-%s-1." % VERSION) and name.endswith(".rpm"), name)

    def test_rpm_and_deb_hold_the_same_files(self):
        rpm_files = {}
        for line in output("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\\n]", self.rpm).splitlines():
            perms, name = line.split(" ", 1)
            if not perms.startswith("d"):
                rpm_files[name] = perms
        deb_files = {}
        for line in output("dpkg-deb", "-c", self.deb).splitlines():
            fields = line.split()
            if not fields[0].startswith("d"):
                deb_files[fields[-1].lstrip(".")] = fields[0]
        self.assertEqual(rpm_files, deb_files)
        self.assertEqual(listed_files(self.rpm), FILES)

    def test_deb_names_its_licence_in_its_copyright_file(self):
        copyright = output("sh", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/share/doc/vorex/copyright',
                           "sh", self.deb)
        self.assertIn("\nLicense: %s\n" % LICENSE, copyright)

    def test_rpm_owns_no_system_directory(self):
        listed = output("rpm", "-qpl", self.rpm).split()
        for directory in ("/usr", "/usr/sbin", "/usr/share", "/usr/share/man", "/usr/share/man/man1", "/usr/share/doc",
                          "/usr/lib"):
            self.assertNotIn(directory, listed)
        self.assertFalse([name for name in listed if "/.build-id" in name])

    def test_deb_depends_on_pciutils_and_the_libraries(self):
        depends = [d.strip() for d in output("dpkg-deb", "-f", self.deb, "Depends").split(",")]
        self.assertIn("pciutils", depends)
        # Loaded at run time, so only the package build can name them.
        for loaded in ("libsystemd0 (>= 240)", "libssl3 (>= 3.0.0)"):
            self.assertIn(loaded, depends)
        # Linked: named with the versions the binary needs.
        for linked in ("libc6", "libxml2", "libpci3"):
            self.assertTrue([d for d in depends if d.split()[0] == linked], (linked, depends))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    BUILD, WORKDIR, VERSION = os.path.abspath(args.build_dir), os.path.abspath(args.workdir), args.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
