# The collection as ansible sees it: it builds, its modules' documentation reads, its playbooks parse.

import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(HERE)
WORKDIR = None
with open(os.path.join(COLLECTION, "galaxy.yml")) as _stream:
    VERSION = re.search(r"^version: (\S+)$", _stream.read(), re.M).group(1)
# What the playbooks register or set for themselves: no knob of the administrator's.
INTERNAL = ("vorex_discovery", "vorex_drain", "vorex_upgrade", "vorex_slurm_reboot", "vorex_rebooted",
            "vorex_after_reboot", "vorex_resume", "vorex_verified", "vorex_discovered", "vorex_plan", "vorex_rollout",
            "vorex_run_id", "vorex_history_marks", "vorex_rollout_hosts", "vorex_unlooked", "vorex_report_sums",
            "vorex_checked")
MODULES = ("discover", "upgrade", "fleet_state", "slurm_node", "check_variables")
# Every other plugin of the collection, by type.
PLUGINS = (("filter", "run_results"), ("filter", "holds"), ("lookup", "playbook_command"),
           ("lookup", "history_marks"), ("lookup", "report_sums"))
PLAYBOOKS = ("discover", "verify", "upgrade")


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
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=600, check=False)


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
        with tarfile.open(os.path.join(WORKDIR, "rarud-vorex-%s.tar.gz" % VERSION)) as archive:
            names = archive.getnames()
        # galaxy.yml itself is not in the archive: MANIFEST.json holds what it says.
        utils = sorted("plugins/module_utils/" + name
                       for name in os.listdir(os.path.join(COLLECTION, "plugins", "module_utils"))
                       if name.endswith(".py"))
        role = ["roles/fleet/meta/main.yml", "roles/fleet/defaults/main.yml"] + [
            "roles/fleet/tasks/%s.yml" % entry
            for entry in ("run_id", "look", "discover", "verify", "plan", "upgrade", "upgrade_flash", "flash", "batch",
                          "reboot")]
        for name in (["README.md", "LICENSE", "changelogs/changelog.yaml", "meta/runtime.yml"]
                     + ["playbooks/%s.yml" % p for p in PLAYBOOKS] + utils + role):
            self.assertIn(name, names)
        for module in MODULES:
            self.assertIn("plugins/modules/%s.py" % module, names)
        for kind, plugin in PLUGINS:
            self.assertIn("plugins/%s/%s.py" % (kind, plugin), names)
        # The modules' actions: the upgrade's runs it detached from the session, the others run on
        # the controller.
        for action in ("upgrade", "fleet_state", "check_variables"):
            self.assertIn("plugins/action/%s.py" % action, names)
        self.assertIn("MANIFEST.json", names)
        self.assertFalse([n for n in names if n.startswith("tests/") or "__pycache__" in n], names)

    def test_the_licence_and_the_changelog(self):
        # The collection's LICENSE is the project's, word for word.
        with open(os.path.join(COLLECTION, "LICENSE")) as ours, \
                open(os.path.join(os.path.dirname(COLLECTION), "LICENSE")) as project:
            self.assertEqual(ours.read(), project.read())
        # The changelog has this release, and every module and plugin in the release that brought it.
        with open(os.path.join(COLLECTION, "changelogs", "changelog.yaml")) as stream:
            releases = yaml.safe_load(stream)["releases"]
        self.assertIn(VERSION, releases)
        self.assertRegex(releases[VERSION]["release_date"], r"^\d{4}-\d{2}-\d{2}$")
        self.assertTrue(releases[VERSION]["changes"]["release_summary"])
        listed = dict((entry["name"], version) for version, release in releases.items()
                      for entry in release.get("modules", []))
        listed.update(("%s/%s" % (kind, entry["name"]), version) for version, release in releases.items()
                      for kind, entries in release.get("plugins", {}).items() for entry in entries)
        for module in MODULES:
            with open(os.path.join(COLLECTION, "plugins", "modules", module + ".py")) as stream:
                added = re.search(r'^version_added: "([^"]+)"', stream.read(), re.M).group(1)
            self.assertEqual(listed.get(module), added, module)
        for kind, plugin in PLUGINS:
            self.assertIn("%s/%s" % (kind, plugin), listed)

    def test_every_module_documents_itself(self):
        for module in MODULES:
            with self.subTest(module):
                done = run("ansible-doc", "-t", "module", "rarud.vorex." + module)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn("EXAMPLES", done.stdout)
                self.assertIn("RETURN VALUES", done.stdout)
                self.assertNotIn("ERROR", done.stdout)

    def test_every_plugin_documents_itself(self):
        for kind, plugin in PLUGINS:
            with self.subTest(plugin):
                done = run("ansible-doc", "-t", kind, "rarud.vorex." + plugin)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn("EXAMPLES", done.stdout)
                self.assertNotIn("ERROR", done.stdout)

    def test_every_variable_is_documented(self):
        # ansible-doc shows the role's argument specs: every variable its tasks use is there, and
        # the README's table and each playbook's head name it.
        done = run("ansible-doc", "-t", "role", "rarud.vorex.fleet")
        self.assertEqual(done.returncode, 0, done.stdout)
        role = os.path.join(COLLECTION, "roles", "fleet")
        with open(os.path.join(role, "meta", "main.yml")) as stream:
            specs = yaml.safe_load(stream)["argument_specs"]
        documented = set(name for entry in specs.values() for name in entry["options"])
        used = set()
        for directory in ("tasks", "defaults"):
            for name in os.listdir(os.path.join(role, directory)):
                with open(os.path.join(role, directory, name)) as stream:
                    used |= set(re.findall(r"\b(vorex_[a-z_]+)", stream.read()))
        self.assertEqual(sorted(used - documented - set(INTERNAL)), [])
        with open(os.path.join(COLLECTION, "README.md")) as stream:
            readme = stream.read()
        heads = ""
        for playbook in PLAYBOOKS:
            with open(os.path.join(COLLECTION, "playbooks", playbook + ".yml")) as stream:
                heads += stream.read().split("---", 1)[0]
        for name in sorted(documented):
            with self.subTest(name):
                self.assertIn(name, done.stdout)
                self.assertIn("| `%s` |" % name, readme)
                self.assertIn(name, heads)

    def test_the_playbooks_parse(self):
        inventory = os.path.join(WORKDIR, "inventory.ini")
        with open(inventory, "w") as stream:
            stream.write("srv01 ansible_connection=local vorex_package_dir=/nonexistent\n")
        for playbook in PLAYBOOKS:
            with self.subTest(playbook):
                done = run("ansible-playbook", "-i", inventory, "--syntax-check", "rarud.vorex." + playbook)
                self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args, rest = parser.parse_known_args()
    WORKDIR = os.path.abspath(args.workdir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
