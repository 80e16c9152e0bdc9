# What every package of vorex holds, and the requirements rpm must find in the program it packages.

import os
import re
import subprocess
import sys

# The files of every package: the program, its page (compressed, as both
# families' policies want it), the report schema and the README.
PROGRAM = "/usr/sbin/vorex"
PAGE = "/usr/share/man/man8/vorex.8.gz"
SCHEMA = "/usr/share/vorex/discovery-report.xsd"
README = "/usr/share/doc/vorex/README.md"
# Each family puts the licence where its packages keep it: the Debian
# package in its copyright file (the text is the system's
# /usr/share/common-licenses/Apache-2.0), beside its changelog, with the
# larger documents compressed, and with its lintian overrides; the RPMs as
# %license in the licence directory.
DEB_FILES = sorted([PROGRAM, PAGE, SCHEMA, README + ".gz", "/usr/share/doc/vorex/changelog.gz",
                    "/usr/share/doc/vorex/copyright", "/usr/share/lintian/overrides/vorex"])
RPM_FILES = sorted([PROGRAM, PAGE, SCHEMA, README, "/usr/share/licenses/vorex/LICENSE"])
LICENSE = "Apache-2.0"
# Names of Debian packages that must never stand in an RPM's requirements.
DEBIAN_NAMES = ("libc6", "libstdc++6", "libpci3", "libxml2 (", "libsystemd0")
# Directories of the system's own packages, which no package of vorex may own.
SYSTEM_DIRECTORIES = ("/usr", "/usr/sbin", "/usr/share", "/usr/share/man", "/usr/share/man/man8", "/usr/share/doc",
                      "/usr/share/licenses", "/usr/lib")


def output(*command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE,
                          universal_newlines=True, **kwargs).stdout


def rpm_requires(rpm):
    return set(line.strip() for line in output("rpm", "-qpR", rpm).splitlines())


def elf_requirements(binary):
    """What rpm's automatic requirements must name for a 64-bit program: each
    library it links, soname()(64bit), and each symbol version it needs of
    one, soname(VERSION)(64bit)."""
    wanted = set()
    for line in output("readelf", "-dW", binary).splitlines():
        needed = re.search(r"\(NEEDED\)\s+Shared library: \[(.+)\]", line)
        if needed:
            wanted.add("%s()(64bit)" % needed.group(1))
    soname = None
    for line in output("readelf", "-VW", binary).splitlines():
        library = re.search(r"Version: \d+\s+File: (\S+)", line)
        if library:
            soname = library.group(1)
            continue
        version = re.search(r"Name: (\S+)\s+Flags: (\S+)", line)
        if version and soname and version.group(2) != "WEAK":
            wanted.add("%s(%s)(64bit)" % (soname, version.group(1)))
    return wanted


def extract_rpm(rpm, directory):
    """Unpacks the files of an RPM under directory, as rpm2cpio and cpio do."""
    os.makedirs(directory, exist_ok=True)
    with subprocess.Popen(["rpm2cpio", rpm], stdout=subprocess.PIPE) as archive:
        subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], stdin=archive.stdout,
                       cwd=directory, check=True)
        archive.stdout.close()
        if archive.wait() != 0:
            raise RuntimeError("rpm2cpio %s failed" % rpm)


def listed_files(rpm):
    """The regular files of an RPM, without build-id links."""
    files = []
    for line in output("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\\n]", rpm).splitlines():
        perms, name = line.split(" ", 1)
        if perms.startswith("-") and "/.build-id/" not in name:
            files.append(name)
    return sorted(files)


def rpm_modes(rpm):
    """The mode (ls -l form) of each file and directory of an RPM."""
    return dict(reversed(line.split(" ", 1)) for line in
                output("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\\n]", rpm).splitlines())


def flash_a_simulated_server(test, vorex, source, workdir):
    """Runs a packaged program on a simulated server with one outdated
    adapter: the silent upgrade writes it, and -c shows the new version."""
    server = os.path.join(workdir, "server")
    subprocess.run(["sh", "-ec", """
        . "$1/examples/simserver/simserver.sh"
        sim_create "$2"
        sim_add_function "$2" 0000:81:00.0 8086 24f0 020800 8086 e8a5
        sim_add_firmware "$2" "Rede-Rezu HFA x16" 8086 24f0 e8a5 1.4.0
        sim_set_running_version "$2" 1.2.3
        sim_finish "$2"
        """, "sh", source, server], check=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VOREX_SYSROOT": os.path.join(server, "root"),
           "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s/no-system-bus" % workdir}

    def run(*arguments):
        return subprocess.run([vorex] + list(arguments), cwd=os.path.join(server, "package"), env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True)

    upgrade = run("-s")
    test.assertEqual(upgrade.returncode, 0, upgrade.stdout)
    with open(os.path.join(server, "journal")) as journal:
        writes = [line for line in journal if line.startswith("hfi1_eprom") and "[-w]" in line]
    test.assertTrue(writes and all("0000:81:00.0" in line for line in writes), writes)
    shown = run("-c")
    test.assertEqual(shown.returncode, 0, shown.stdout)
    test.assertIn("1.4.0", shown.stdout)


def working_tree(source, workdir):
    """A git tree of the checkout as it is now, tracked changes and new files
    included, made through an index of its own so the checkout's is untouched."""
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(workdir, "git-index"))
    for command in (["git", "read-tree", "HEAD"], ["git", "add", "-A"]):
        subprocess.run(command, cwd=source, env=env, check=True)
    return output("git", "write-tree", cwd=source, env=env).strip()


def run_logged(command, log, **kwargs):
    """Runs a package build with its output in log; on failure, its end on
    standard error and an AssertionError."""
    with open(log, "w") as out:
        built = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kwargs)
    if built.returncode != 0:
        with open(log) as out:
            sys.stderr.write(out.read()[-6000:])
        raise AssertionError("%s failed with status %d (see %s)" % (command[0], built.returncode, log))
