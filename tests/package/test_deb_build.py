# The Debian packages of debian/, built by dpkg-buildpackage (scripts/make-deb)
# from the `make dist` tarball of the checkout as it is, in a work directory
# of their own: the source package, the binary package read back (files,
# control data, Debian's build flags in the program) and its program run on
# a simulated server. lint_packages.py runs lintian on them.

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import unittest

from package_layout import DEB_FILES, LICENSE, PAGE, PROGRAM, flash_a_simulated_server, output, run_logged, \
    working_tree

SOURCE = WORKDIR = VERSION = HOMEPAGE = None
# Jobs of the build; the ctest test reserves as many processors.
JOBS = 4


def deb_member(deb, name):
    return subprocess.run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar -xOf - ".$2"', "sh", deb, name],
                          check=True, stdout=subprocess.PIPE).stdout


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORKDIR, ignore_errors=True)
        os.makedirs(WORKDIR)
        # The tests are left out (nocheck, and the build profile that drops
        # their build requirements): this suite runs them.
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=%d" % JOBS, DEB_BUILD_PROFILES="nocheck")
        run_logged([os.path.join(SOURCE, "scripts", "make-deb"), WORKDIR, working_tree(SOURCE, WORKDIR),
                    "-us", "-uc"], os.path.join(WORKDIR, "dpkg-buildpackage.log"), env=env)
        arch = output("dpkg", "--print-architecture").strip()
        cls.deb = os.path.join(WORKDIR, "vorex_%s_%s.deb" % (VERSION, arch))
        cls.dsc = os.path.join(WORKDIR, "vorex_%s.dsc" % VERSION)
        cls.extracted = os.path.join(WORKDIR, "extracted")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.extracted], check=True)

    def test_source_package_is_native_and_holds_the_sources_alone(self):
        with open(self.dsc) as dsc_file:
            dsc = dsc_file.read()
        for field in ("Format: 3.0 (native)", "Version: %s" % VERSION, "Homepage: %s" % HOMEPAGE):
            self.assertIn(field, dsc.splitlines())
        names = output("tar", "-tJf", os.path.join(WORKDIR, "vorex_%s.tar.xz" % VERSION)).split()
        for name in ("debian/rules", "debian/control", "debian/copyright", "CMakeLists.txt", "docs/vorex.8"):
            self.assertIn("vorex-%s/%s" % (VERSION, name), names)
        # Nothing of a build: no build tree, no debhelper state.
        self.assertFalse([n for n in names if re.match(r"vorex-[^/]+/(obj-|build|debian/(vorex|\.debhelper|tmp)/)", n)])

    def test_files_and_their_modes(self):
        listing = {}
        for line in output("dpkg-deb", "-c", self.deb).splitlines():
            fields = line.split()
            if not fields[0].startswith("d"):
                listing[fields[-1].lstrip(".")] = (fields[0], fields[1])
        self.assertEqual(sorted(listing), DEB_FILES)
        for name, (mode, owner) in listing.items():
            self.assertEqual(owner, "root/root", name)
            self.assertEqual(mode, "-rwxr-xr-x" if name == PROGRAM else "-rw-r--r--", name)
        with open(os.path.join(SOURCE, "docs/vorex.8"), "rb") as page:
            self.assertEqual(gzip.decompress(deb_member(self.deb, PAGE)), page.read())

    def test_control_data_names_the_run_time_libraries(self):
        fields = output("dpkg-deb", "-f", self.deb, "Package", "Version", "Section", "Homepage")
        self.assertEqual(fields, "Package: vorex\nVersion: %s\nSection: admin\nHomepage: %s\n" % (VERSION, HOMEPAGE))
        depends = [d.strip() for d in output("dpkg-deb", "-f", self.deb, "Depends").split(",")]
        # Run (lspci) or loaded at run time (dlopen), so only debian/control can name them.
        for used in ("pciutils", "libsystemd0 (>= 240)", "libssl3 (>= 3.0.0)"):
            self.assertIn(used, depends)
        # Linked: named by dpkg-shlibdeps with the versions the binary needs.
        for linked in ("libc6", "libstdc++6", "libxml2", "libpci3"):
            self.assertTrue([d for d in depends if re.fullmatch(re.escape(linked) + r" \(>= [^)]+\)", d)],
                            (linked, depends))

    def test_copyright_file_names_the_licence(self):
        copyright = deb_member(self.deb, "/usr/share/doc/vorex/copyright").decode()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: %s\n" % LICENSE, copyright)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", copyright)

    def test_program_is_built_with_debians_hardening_flags(self):
        program = os.path.join(self.extracted, PROGRAM.lstrip("/"))
        dynamic = output("readelf", "-dW", program)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
        self.assertIn("GNU_RELRO", output("readelf", "-lW", program))
        imported = output("readelf", "--dyn-syms", "-W", program)
        # _FORTIFY_SOURCE: the checked forms of the C library's functions; the stack protector.
        self.assertRegex(imported, r"__\w+_chk@")
        self.assertIn("__stack_chk_fail", imported)

    def test_packaged_program_flashes_a_simulated_server(self):
        flash_a_simulated_server(self, os.path.join(self.extracted, PROGRAM.lstrip("/")), SOURCE, WORKDIR)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--homepage", required=True)
    args, rest = parser.parse_known_args()
    SOURCE, WORKDIR, VERSION = os.path.abspath(args.source_dir), os.path.abspath(args.workdir), args.version
    HOMEPAGE = args.homepage
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
