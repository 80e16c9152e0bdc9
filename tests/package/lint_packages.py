# Each family's own checker on the packages built by the other package tests:
#   lint_packages.py lintian --deb-dir DIR      lintian on the .changes of the Debian build in DIR
#   lint_packages.py rpmlint --source-dir SRC --rpm-dir DIR...
#                                               rpmlint on the spec file and every RPM under the DIRs
# Either fails on any finding that no override names with its reason, and on
# an override that no longer matches anything.

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(command):
    print("+ " + " ".join(command), flush=True)
    return subprocess.run(command, stdin=subprocess.DEVNULL).returncode


def lintian(args):
    changes = [os.path.join(args.deb_dir, n) for n in os.listdir(args.deb_dir) if n.endswith(".changes")]
    if len(changes) != 1:
        sys.exit("lint_packages: not one .changes file in %s: %s" % (args.deb_dir, changes))
    # Every tag lintian knows, the experimental and pedantic ones too; an
    # override that matches nothing is a tag of its own (unused-override).
    return run(["lintian", "--display-experimental", "--verbose", "--display-info", "--display-level", "+pedantic",
                "--fail-on", "error,warning,info,pedantic,experimental", changes[0]])


def rpmlint(args):
    # Not CPack's own copy of its package, in its staging tree, nor the
    # debuginfo package that rpm makes of the program's debugging data by
    # itself (no line of the spec file makes it).
    rpms = sorted(os.path.join(d, n) for rpm_dir in args.rpm_dir for d, _, names in os.walk(rpm_dir)
                  for n in names if n.endswith(".rpm") and "/_CPack_Packages" not in d and "-debuginfo-" not in n)
    if not [r for r in rpms if r.endswith(".src.rpm")] or not [r for r in rpms if not r.endswith(".src.rpm")]:
        sys.exit("lint_packages: no source and binary RPMs under %s: %s" % (args.rpm_dir, rpms))
    # --strict: a warning fails as an error does. The configuration sets what
    # the Red Hat family's rpmlint sets and Debian's lacks; the rpmlintrc
    # holds the findings left as they are, each with its reason.
    return run(["rpmlint", "--strict", "--config", os.path.join(HERE, "rpmlint-redhat.toml"),
                "--rpmlintrc", os.path.join(args.source_dir, "packaging/rpm/vorex.rpmlintrc"),
                os.path.join(args.source_dir, "packaging/rpm/vorex.spec")] + rpms)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    lintian_command = commands.add_parser("lintian")
    lintian_command.add_argument("--deb-dir", required=True)
    rpmlint_command = commands.add_parser("rpmlint")
    rpmlint_command.add_argument("--source-dir", required=True)
    rpmlint_command.add_argument("--rpm-dir", required=True, action="append")
    arguments = parser.parse_args()
    sys.exit({"lintian": lintian, "rpmlint": rpmlint}[arguments.command](arguments))
