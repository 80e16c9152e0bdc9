# The .deb and the .rpm that `make package` builds: the RPM's requires, and the same files in both.

import argparse
import os
import shutil
import subprocess
import sys
import unittest

BUILD = WORKDIR = VERSION = None
REQUIRES = {"pciutils", "pciutils-libs", "libxml2", "systemd-libs"}


def output(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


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

    def test_rpm_requires_the_red_hat_family_packages_only(self):
        requires = set(line.strip() for line in output("rpm", "-qpR", self.rpm).splitlines())
        self.assertEqual(set(r for r in requires if not r.startswith("rpmlib(")), REQUIRES)
        for forbidden in ("libc6", "libpci3", "libstdc++6", ".so"):
            self.assertFalse([r for r in requires if forbidden in r], forbidden)

    def test_rpm_name_and_version(self):
        self.assertEqual(output("rpm", "-qp", "--qf", "%{NAME} %{VERSION}", self.rpm), "vorex " + VERSION)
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
        self.assertEqual(sorted(rpm_files), ["/usr/sbin/vorex", "/usr/share/man/man1/vorex.1",
                                             "/usr/share/vorex/discovery-report.xsd"])

    def test_rpm_owns_no_system_directory(self):
        listed = output("rpm", "-qpl", self.rpm).split()
        for directory in ("/usr", "/usr/sbin", "/usr/share", "/usr/share/man", "/usr/share/man/man1", "/usr/lib"):
            self.assertNotIn(directory, listed)
        self.assertFalse([name for name in listed if "/.build-id" in name])

    def test_deb_depends_on_pciutils_and_the_libraries(self):
        depends = [d.strip() for d in output("dpkg-deb", "-f", self.deb, "Depends").split(",")]
        self.assertIn("pciutils", depends)
        # Loaded at run time, so only the package build can name it.
        self.assertIn("libsystemd0 (>= 240)", depends)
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
