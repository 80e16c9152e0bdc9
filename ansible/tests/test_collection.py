# The collection as ansible sees it: it builds, its modules' documentation reads, its playbooks parse.

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(HERE)
WORKDIR = None
MODULES = ("discover", "upgrade", "fleet_summary")


def environment():
    env = dict((k, v) for k, v in os.environ.items() if not k.startswith("ANSIBLE_"))
    home = os.path.join(WORKDIR, "ansible-home")
    env.update(ANSIBLE_CONFIG=os.path.join(WORKDIR, "ansible.cfg"), ANSIBLE_HOME=home,
               ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
               ANSIBLE_COLLECTIONS_PATH=os.path.join(WORKDIR, "collections"),
               ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="False", ANSIBLE_NOCOWS="1", ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="False", ANSIBLE_HOST_KEY_CHECKING="False",
               PYTHONDONTWRITEBYTECODE="1")
    return env


def run(*command):
    return subprocess.run(command, cwd=WORKDIR, env=environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)


class CollectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORKDIR, ignore_errors=True)
        base = os.path.join(WORKDIR, "collections", "ansible_collections", "rarud")
        os.makedirs(base)
        os.symlink(COLLECTION, os.path.join(base, "vorex"))
        with open(os.path.join(WORKDIR, "ansible.cfg"), "w") as stream:
            stream.write("[defaults]\n")

    def test_the_collection_builds(self):
        done = run("ansible-galaxy", "collection", "build", COLLECTION, "--output-path", WORKDIR, "--force")
        self.assertEqual(done.returncode, 0, done.stdout)
        with tarfile.open(os.path.join(WORKDIR, "rarud-vorex-1.0.0.tar.gz")) as archive:
            names = archive.getnames()
        # galaxy.yml itself is not in the archive: MANIFEST.json holds what it says.
        utils = sorted("plugins/module_utils/" + name
                       for name in os.listdir(os.path.join(COLLECTION, "plugins", "module_utils"))
                       if name.endswith(".py"))
        for name in ["README.md", "meta/runtime.yml", "playbooks/discover.yml",
                     "playbooks/upgrade.yml"] + utils:
            self.assertIn(name, names)
        for module in MODULES:
            self.assertIn("plugins/modules/%s.py" % module, names)
        self.assertIn("MANIFEST.json", names)
        self.assertFalse([n for n in names if n.startswith("tests/") or "__pycache__" in n], names)

    def test_every_module_documents_itself(self):
        for module in MODULES:
            with self.subTest(module):
                done = run("ansible-doc", "-t", "module", "rarud.vorex." + module)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn("EXAMPLES", done.stdout)
                self.assertIn("RETURN VALUES", done.stdout)
                self.assertNotIn("ERROR", done.stdout)

    def test_the_playbooks_parse(self):
        inventory = os.path.join(WORKDIR, "inventory.ini")
        with open(inventory, "w") as stream:
            stream.write("srv01 ansible_connection=local vorex_package_dir=/nonexistent\n")
        for playbook in ("discover", "upgrade"):
            with self.subTest(playbook):
                done = run("ansible-playbook", "-i", inventory, "--syntax-check", "rarud.vorex." + playbook)
                self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args, rest = parser.parse_known_args()
    WORKDIR = os.path.abspath(args.workdir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
