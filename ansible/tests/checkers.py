# The collection under its ecosystem's own checkers: ansible-test sanity and ansible-lint --profile production.
#
# Each runs on a copy of the collection in ansible_collections/rarud/vorex under the work
# directory, offline, with Debian's Python and the linters it has. The run fails on any finding
# that neither tests/sanity/ignore-2.14.txt nor PENDING below names, and on an entry of PENDING
# that no longer occurs.
#
#   checkers.py sanity --workdir DIR
#   checkers.py lint --workdir DIR

import argparse
import importlib
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(HERE)

# Findings in files that another line of work changes at the same time, to be mended there or
# right after it is merged: (test, path, code) of ansible-test sanity, (rule, path) of
# ansible-lint. Remove an entry once its file is clean; the run says when one is.
PENDING_SANITY = set()
PENDING_LINT = set()
COPY_IGNORED = shutil.ignore_patterns("__pycache__", "*.pyc", "node_modules", ".cache", "output")
SANITY_FINDING = re.compile(r"^ERROR: ([^\s:]+):(\d+):(\d+): ([\w\[\]-]+): ")
LINT_FINDING = re.compile(r"^([^\s:]+):(\d+)(?::\d+)?: ([\w\[\]-]+): ")


def copy_collection(workdir):
    """(the collections root, the collection's copy) in workdir, made anew."""
    root = os.path.join(workdir, "collections")
    dest = os.path.join(root, "ansible_collections", "rarud", "vorex")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(COLLECTION, dest, symlinks=True, ignore=COPY_IGNORED)
    # The copy lies in the build tree, which git ignores, and ansible-lint lists the files to
    # check with git: a repository of its own makes them the copy's.
    subprocess.run(["git", "init", "-q", dest], check=True, stdin=subprocess.DEVNULL)
    return root, dest


def environment(workdir, root):
    env = dict((key, value) for key, value in os.environ.items()
               if not key.startswith(("ANSIBLE_", "PYTHON", "VIRTUAL_ENV")))
    home, temporary = os.path.join(workdir, "home"), os.path.join(workdir, "tmp")
    os.makedirs(home, exist_ok=True)
    os.makedirs(temporary, exist_ok=True)
    # Debian's programs first: ansible-test, ansible-lint and the linters they start.
    path = os.pathsep.join([os.path.dirname(sys.executable), "/usr/bin", "/bin", env.get("PATH", "")])
    env.update(HOME=home, TMPDIR=temporary, PATH=path, ANSIBLE_COLLECTIONS_PATH=root, ANSIBLE_NOCOLOR="1",
               PYTHONDONTWRITEBYTECODE="1", LC_ALL="C.UTF-8")
    return env


def run(command, cwd, env):
    started = time.time()
    done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=1800, check=False)
    sys.stdout.write(done.stdout)
    print("%s took %.1f s, exit status %d" % (os.path.basename(command[1] if command[0] == sys.executable
                                                               else command[0]), time.time() - started,
                                              done.returncode))
    return done


def judge(found, pending, failed_without_finding):
    """0 when every finding is pending and every pending one still occurs."""
    new = sorted(found - pending)
    mended = sorted(pending - found)
    for entry in sorted(found & pending):
        print("pending, to be mended where that file is changed: %s" % (entry,))
    for entry in new:
        print("NEW: %s" % (entry,))
    for entry in mended:
        print("MENDED: %s no longer occurs: remove it from the pending list in %s" % (entry, __file__))
    for name in failed_without_finding:
        print("FAILED without a finding this script could read: %s (see the output above)" % name)
    return 1 if new or mended or failed_without_finding else 0


def sanity(workdir):
    root, dest = copy_collection(workdir)
    env = environment(workdir, root)
    version = "%d.%d" % sys.version_info[:2]
    done = run([sys.executable, os.path.abspath(__file__), "ansible-test", "sanity", "--local", "--python", version,
                "--python-interpreter", sys.executable, "--color", "no"], dest, env)
    found, test, ran = set(), None, set()
    for line in done.stdout.splitlines():
        started = re.match(r'^Running sanity test "([\w-]+)"', line)
        if started:
            test = started.group(1)
            ran.add(test)
            continue
        finding = SANITY_FINDING.match(line)
        if finding and test:
            found.add((test, finding.group(1), finding.group(4)))
    failed = []
    listing = done.stdout.split("failed. See error output above for details.", 1)
    if len(listing) == 2:
        failed = [name.split()[0] for name in listing[1].split("\n") if name.strip()]
    without = [name for name in failed if not any(entry[0] == name for entry in found)]
    if done.returncode and not failed:
        without.append("ansible-test itself")
    if len(ran) < 20:
        without.append("ansible-test ran only %d tests" % len(ran))
    return judge(found, PENDING_SANITY, without)


def lint(workdir):
    root, dest = copy_collection(workdir)
    env = environment(workdir, root)
    done = run(["ansible-lint", "--offline", "--profile", "production", "--nocolor", "-p"], dest, env)
    found = set()
    for line in done.stdout.splitlines():
        finding = LINT_FINDING.match(line)
        if finding:
            found.add((finding.group(3), finding.group(1)))
    files = re.search(r" on (\d+) files", done.stdout)
    without = []
    if not files or int(files.group(1)) < 20:
        without.append("ansible-lint looked at %s files" % (files.group(1) if files else "no"))
    if done.returncode not in (0, 2) or (done.returncode == 2 and not found):
        without.append("ansible-lint itself")
    return judge(found, PENDING_LINT, without)


def ansible_test(arguments):
    """ansible-test, whose sanity checks use Debian's Python and the linters it has where they
    would make a virtual environment and install pinned linters into it from the network."""
    # pylint: disable=import-outside-toplevel
    import yaml
    from ansible_test._internal import main
    from ansible_test._internal.host_configs import VirtualPythonConfig

    bin_dir = os.path.join(os.environ["HOME"], "system-python", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in ("python", "python3", "python%d.%d" % sys.version_info[:2]):
        if not os.path.lexists(os.path.join(bin_dir, name)):
            os.symlink(sys.executable, os.path.join(bin_dir, name))

    def system_python(args, python, name, coverage=False, minimize=False):  # pylint: disable=unused-argument
        return VirtualPythonConfig(version=python.version, path=os.path.join(bin_dir, "python"))

    sanity_module = importlib.import_module("ansible_test._internal.commands.sanity")
    sanity_module.check_sanity_virtualenv_yaml = lambda python: hasattr(yaml, "CSafeLoader")
    for name in ("", ".import", ".mypy"):
        module = importlib.import_module("ansible_test._internal.commands.sanity" + name)
        module.create_sanity_virtualenv = system_python
    sys.argv = ["ansible-test"] + arguments
    main()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "ansible-test":
        ansible_test(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("checker", choices=("sanity", "lint"))
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    workdir = os.path.abspath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    status = sanity(workdir) if args.checker == "sanity" else lint(workdir)
    print("%s: %s" % (args.checker, "clean but for the pending findings" if status == 0 else "FAILED"))
    sys.exit(status)


if __name__ == "__main__":
    main()
