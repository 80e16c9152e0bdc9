# The RPM that packaging/rpm/vorex.spec builds from the `make dist` tarball:
# rpmbuild in a private _topdir, the package read back, its program run on a simulated server.

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from package_layout import DEBIAN_NAMES, FILES, LICENSE, elf_requirements, extract_rpm, listed_files, output, \
    rpm_requires

SOURCE = WORKDIR = VERSION = None
SPEC_FILE = "packaging/rpm/vorex.spec"
# Jobs of the compiler inside rpmbuild; the ctest test reserves as many processors.
JOBS = 4


def working_tree(workdir):
    """A git tree of the checkout as it is now, tracked changes and new files
    included, made through an index of its own so the checkout's is untouched."""
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(workdir, "git-index"))
    for command in (["git", "read-tree", "HEAD"], ["git", "add", "-A"]):
        subprocess.run(command, cwd=SOURCE, env=env, check=True)
    return output("git", "write-tree", cwd=SOURCE, env=env).strip()


def rpmbuild_defines(topdir):
    defines = {"_topdir": topdir, "_tmppath": os.path.join(topdir, "tmp"), "_smp_ncpus_max": str(JOBS)}
    return [argument for name, value in defines.items() for argument in ("--define", "%s %s" % (name, value))]


class SpecFileRpmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORKDIR, ignore_errors=True)
        os.makedirs(WORKDIR)
        topdir = os.path.join(WORKDIR, "rpmbuild")
        sources = os.path.join(topdir, "SOURCES")
        os.makedirs(os.path.join(topdir, "tmp"))
        cls.tarball = output(os.path.join(SOURCE, "scripts", "make-dist"), sources, working_tree(WORKDIR)).strip()
        # Debian's rpm has no database of the build requirements: --nodeps.
        # HOME elsewhere, so that no ~/.rpmmacros of this machine takes part.
        log = os.path.join(WORKDIR, "rpmbuild.log")
        with open(log, "w") as out:
            built = subprocess.run(["rpmbuild", "--nodeps", "-ba"] + rpmbuild_defines(topdir)
                                   + [os.path.join(SOURCE, SPEC_FILE)], stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=WORKDIR))
        if built.returncode != 0:
            with open(log) as out:
                sys.stderr.write(out.read()[-6000:])
            raise AssertionError("rpmbuild failed with status %d (see %s)" % (built.returncode, log))
        rpms = os.path.join(topdir, "RPMS")
        cls.rpm = [os.path.join(d, n) for d, _, names in os.walk(rpms) for n in names
                   if n.startswith("vorex-%s-" % VERSION) and not n.startswith("vorex-debug")][0]
        cls.srpm = os.path.join(topdir, "SRPMS", os.listdir(os.path.join(topdir, "SRPMS"))[0])
        cls.extracted = os.path.join(WORKDIR, "extracted")
        extract_rpm(cls.rpm, cls.extracted)

    def test_tarball_is_named_by_the_project_version(self):
        self.assertEqual(os.path.basename(self.tarball), "vorex-%s.tar.gz" % VERSION)
        names = output("tar", "-tzf", self.tarball).split()
        for name in ("CMakeLists.txt", SPEC_FILE, "LICENSE", "src/startup/main.cpp"):
            self.assertIn("vorex-%s/%s" % (VERSION, name), names)
        self.assertFalse([n for n in names if not n.startswith("vorex-%s/" % VERSION)])

    def test_source_rpm_holds_the_tarball_and_the_spec_file(self):
        self.assertEqual(os.path.basename(self.srpm), "vorex-%s-1.src.rpm" % VERSION)
        self.assertEqual(sorted(output("rpm", "-qpl", self.srpm).split()), ["vorex-%s.tar.gz" % VERSION, "vorex.spec"])

    def test_name_version_and_licence(self):
        self.assertEqual(output("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{LICENSE}", self.rpm),
                         "vorex %s %s" % (VERSION, LICENSE))

    def test_files_are_those_of_the_other_packages(self):
        self.assertEqual(listed_files(self.rpm), FILES)
        listed = output("rpm", "-qpl", self.rpm).split()
        for directory in ("/usr", "/usr/sbin", "/usr/share/man/man1", "/usr/share/doc"):
            self.assertNotIn(directory, listed)
        flags = dict(line.split(" ")[::-1] for line in
                     output("rpm", "-qp", "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\\n]", self.rpm).splitlines())
        self.assertIn("l", flags["/usr/share/doc/vorex/LICENSE"])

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
        server = os.path.join(WORKDIR, "server")
        subprocess.run(["sh", "-ec", """
            . "$1/examples/simserver/simserver.sh"
            sim_create "$2"
            sim_add_function "$2" 0000:81:00.0 8086 24f0 020800 8086 e8a5
            sim_add_firmware "$2" "Rede-Rezu HFA x16" 8086 24f0 e8a5 1.4.0
            sim_set_running_version "$2" 1.2.3
            sim_finish "$2"
            """, "sh", SOURCE, server], check=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VOREX_SYSROOT": os.path.join(server, "root"),
               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s/no-system-bus" % WORKDIR}

        def vorex(*arguments):
            return subprocess.run([os.path.join(self.extracted, "usr/sbin/vorex")] + list(arguments),
                                  cwd=os.path.join(server, "package"), env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)

        upgrade = vorex("-s")
        self.assertEqual(upgrade.returncode, 0, upgrade.stdout)
        with open(os.path.join(server, "journal")) as journal:
            writes = [line for line in journal if line.startswith("hfi1_eprom") and "[-w]" in line]
        self.assertTrue(writes and all("0000:81:00.0" in line for line in writes), writes)
        shown = vorex("-c")
        self.assertEqual(shown.returncode, 0, shown.stdout)
        self.assertIn("1.4.0", shown.stdout)

    def test_tests_are_built_only_when_asked_for(self):
        spec_file = os.path.join(SOURCE, SPEC_FILE)
        for options, tests in (([], "OFF"), (["--with", "tests"], "ON")):
            parsed = output("rpmspec", "-P", *options, spec_file)
            self.assertIn("-DVOREX_TESTS=%s" % tests, parsed)
            self.assertEqual("%check" in parsed, tests == "ON")
        # EL 8's GCC is too old for the program: its builders use gcc-toolset.
        el8 = output("rpmspec", "-P", "--define", "rhel 8", spec_file)
        self.assertIn("gcc-toolset-12-gcc-c++", el8)
        self.assertIn("source /opt/rh/gcc-toolset-12/enable", el8)
        el9 = output("rpmspec", "-P", "--define", "rhel 9", spec_file)
        self.assertIn("BuildRequires:  gcc-c++", el9)
        self.assertNotIn("gcc-toolset", el9)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    SOURCE, WORKDIR, VERSION = os.path.abspath(args.source_dir), os.path.abspath(args.workdir), args.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
