# The RPM that packaging/rpm/vorex.spec builds from the `make dist` tarball:
# rpmbuild in a private _topdir, with the Red Hat family's CMake macros
# (rpm-redhat.macros), the package read back, its program run on a simulated server.

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from package_layout import DEBIAN_NAMES, LICENSE, RPM_FILES, SYSTEM_DIRECTORIES, elf_requirements, extract_rpm, \
    flash_a_simulated_server, listed_files, output, rpm_requires, run_logged, working_tree

SOURCE = WORKDIR = VERSION = HOMEPAGE = None
SPEC_FILE = "packaging/rpm/vorex.spec"
MACROS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rpm-redhat.macros")
# Jobs of the compiler inside rpmbuild; the ctest test reserves as many processors.
JOBS = 4
# What %check leaves out, each for its reason in the spec file.
LEFT_OUT_OF_CHECK = r"'^(ansible_|PrivateBus\.|SystemJournal\.|ToolCheck\.NamesWhatKeepsAToolFromRunning)'"


def rpmbuild_defines(topdir):
    defines = {"_topdir": topdir, "_tmppath": os.path.join(topdir, "tmp"), "_smp_ncpus_max": str(JOBS),
               # Who built it, as a builder's own macros say.
               "packager": "vorex developers <vorex-dev@example.org>"}
    return ["--load", MACROS] + [argument for name, value in defines.items()
                                 for argument in ("--define", "%s %s" % (name, value))]


def parsed_spec(*options):
    return output("rpmspec", "-P", "--load", MACROS, *options, os.path.join(SOURCE, SPEC_FILE))


class SpecFileRpmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORKDIR, ignore_errors=True)
        os.makedirs(WORKDIR)
        topdir = os.path.join(WORKDIR, "rpmbuild")
        sources = os.path.join(topdir, "SOURCES")
        os.makedirs(os.path.join(topdir, "tmp"))
        cls.tarball = output(os.path.join(SOURCE, "scripts", "make-dist"), sources,
                             working_tree(SOURCE, WORKDIR)).strip()
        # Debian's rpm has no database of the build requirements: --nodeps.
        # HOME elsewhere, so that no ~/.rpmmacros of this machine takes part.
        # Without %check: this suite runs the tests itself.
        run_logged(["rpmbuild", "--nodeps", "-ba", "--without", "tests"] + rpmbuild_defines(topdir)
                   + [os.path.join(SOURCE, SPEC_FILE)], os.path.join(WORKDIR, "rpmbuild.log"),
                   env=dict(os.environ, HOME=WORKDIR))
        rpms = os.path.join(topdir, "RPMS")
        cls.rpm = [os.path.join(d, n) for d, _, names in os.walk(rpms) for n in names
                   if n.startswith("vorex-%s-" % VERSION) and not n.startswith("vorex-debug")][0]
        cls.srpm = os.path.join(topdir, "SRPMS", os.listdir(os.path.join(topdir, "SRPMS"))[0])
        cls.extracted = os.path.join(WORKDIR, "extracted")
        extract_rpm(cls.rpm, cls.extracted)

    def test_tarball_is_named_by_the_project_version(self):
        self.assertEqual(os.path.basename(self.tarball), "vorex-%s.tar.gz" % VERSION)
        names = output("tar", "-tzf", self.tarball).split()
        for name in ("CMakeLists.txt", SPEC_FILE, "LICENSE", "src/startup/main.cpp", "debian/rules"):
            self.assertIn("vorex-%s/%s" % (VERSION, name), names)
        self.assertFalse([n for n in names if not n.startswith("vorex-%s/" % VERSION)])

    def test_source_rpm_holds_the_tarball_and_the_spec_file(self):
        self.assertEqual(os.path.basename(self.srpm), "vorex-%s-1.src.rpm" % VERSION)
        self.assertEqual(sorted(output("rpm", "-qpl", self.srpm).split()), ["vorex-%s.tar.gz" % VERSION, "vorex.spec"])
        # Source0 is the URL the tarball is published at, named as make dist names it.
        source0 = parsed_spec().split("Source0:", 1)[1].split()[0]
        self.assertEqual(source0, "%s/releases/vorex-%s.tar.gz" % (HOMEPAGE, VERSION))

    def test_name_version_licence_and_homepage(self):
        self.assertEqual(output("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{LICENSE} %{URL}", self.rpm),
                         "vorex %s %s %s" % (VERSION, LICENSE, HOMEPAGE))

    def test_files_are_those_of_the_other_rpm_with_the_licence_as_license(self):
        self.assertEqual(listed_files(self.rpm), RPM_FILES)
        listed = output("rpm", "-qpl", self.rpm).split()
        for directory in SYSTEM_DIRECTORIES:
            self.assertNotIn(directory, listed)
        self.assertIn("/usr/share/vorex", listed)
        self.assertEqual(output("rpm", "-qpL", self.rpm).split(), ["/usr/share/licenses/vorex/LICENSE"])
        self.assertEqual(output("rpm", "-qpd", self.rpm).split(), ["/usr/share/doc/vorex/README.md",
                                                                   "/usr/share/man/man8/vorex.8.gz"])
        with open(os.path.join(SOURCE, "LICENSE")) as source, \
                open(os.path.join(self.extracted, "usr/share/licenses/vorex/LICENSE")) as packaged:
            self.assertEqual(packaged.read(), source.read())

    def test_requires_the_linked_libraries_at_their_versions_and_what_is_used_by_name(self):
        requires = rpm_requires(self.rpm)
        binary = os.path.join(self.extracted, "usr/sbin/vorex")
        linked = elf_requirements(binary)
        self.assertTrue([r for r in linked if r.startswith("libc.so.6(GLIBC_")], linked)
        self.assertTrue([r for r in linked if r.startswith("libstdc++.so.6(GLIBCXX_")], linked)
        self.assertEqual(linked - requires, set())
        # lspci is run, libsystemd and libcrypto are loaded (dlopen): none is in the binary.
        self.assertIn("pciutils", requires)
        self.assertIn("systemd-libs(x86-64)", requires)
        self.assertIn("openssl-libs(x86-64)", requires)
        self.assertFalse([r for r in requires if r.startswith("libsystemd") or r.startswith("libcrypto")], requires)
        for debian in DEBIAN_NAMES:
            self.assertFalse([r for r in requires if r.startswith(debian)], debian)

    def test_packaged_program_flashes_a_simulated_server(self):
        flash_a_simulated_server(self, os.path.join(self.extracted, "usr/sbin/vorex"), SOURCE, WORKDIR)

    def test_builds_with_the_cmake_macros_and_runs_the_tests_by_default(self):
        by_default = parsed_spec()
        # %cmake: the build tree of the macros, the prefix, the builder's flags.
        self.assertIn("-B \"debian-linux-build\"", by_default)
        self.assertIn("-DCMAKE_INSTALL_PREFIX:PATH=/usr", by_default)
        self.assertIn("CXXFLAGS=", by_default)
        self.assertIn("-DVOREX_TESTS=ON", by_default)
        self.assertIn("DESTDIR=", by_default)
        check = by_default.split("\n%check\n", 1)[1].split("\n%files\n", 1)[0]
        self.assertIn("ctest --output-on-failure", check)
        self.assertIn("--exclude-regex " + LEFT_OUT_OF_CHECK, check)
        without = parsed_spec("--without", "tests")
        self.assertIn("-DVOREX_TESTS=OFF", without)
        self.assertNotIn("\n%check\n", without)
        # The test suite's build requirements only when it runs.
        for requirement in ("cmake(GTest)", "python3"):
            self.assertIn("BuildRequires:  %s\n" % requirement, by_default)
            self.assertNotIn("BuildRequires:  %s\n" % requirement, without)
        for requirement in ("pkgconfig(libpci)", "pkgconfig(libxml-2.0)", "pkgconfig(libsystemd)",
                            "pkgconfig(libcrypto)", "cmake(nlohmann_json)"):
            self.assertIn("BuildRequires:  %s\n" % requirement, without)

    def test_el8_builds_with_gcc_toolset(self):
        # EL 8's GCC is too old for the program: its builders use gcc-toolset.
        el8 = parsed_spec("--define", "rhel 8")
        self.assertIn("gcc-toolset-12-gcc-c++", el8)
        self.assertLess(el8.index("source /opt/rh/gcc-toolset-12/enable"), el8.index("/usr/bin/cmake"))
        el9 = parsed_spec("--define", "rhel 9")
        self.assertIn("BuildRequires:  gcc-c++", el9)
        self.assertNotIn("gcc-toolset", el9)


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
