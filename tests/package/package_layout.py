# What every package of vorex holds, and the requirements rpm must find in the program it packages.

import os
import re
import subprocess

# The files of the .deb, of the RPM that CPack makes and of the spec file's RPM.
FILES = [
    "/usr/sbin/vorex",
    "/usr/share/doc/vorex/LICENSE",
    "/usr/share/doc/vorex/README.md",
    "/usr/share/doc/vorex/copyright",
    "/usr/share/man/man1/vorex.1",
    "/usr/share/vorex/discovery-report.xsd",
]
LICENSE = "Apache-2.0"
# Names of Debian packages that must never stand in an RPM's requirements.
DEBIAN_NAMES = ("libc6", "libstdc++6", "libpci3", "libxml2 (", "libsystemd0")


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
    """The regular files of an RPM, with the man page as this machine's rpm
    left it or compressed it, and without build-id links."""
    files = []
    for line in output("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\\n]", rpm).splitlines():
        perms, name = line.split(" ", 1)
        if perms.startswith("-") and "/.build-id/" not in name:
            files.append(re.sub(r"\.gz$", "", name) if "/man/" in name else name)
    return sorted(files)
