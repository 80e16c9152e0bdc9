# The simulated fleet of the playbook tests: servers built with the demo's shell kit, an inventory, ansible runs.

import argparse
import fcntl
import json
import os
import shlex
import shutil
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
SOURCE = os.path.dirname(COLLECTION)
SIMSERVER = os.path.join(SOURCE, "examples", "simserver", "simserver.sh")
PYTHON = "/usr/bin/python3"
# Generous: a playbook over the whole fleet on a 2-core machine under the sanitizers.
PLAYBOOK_TIMEOUT = 1200
# A connection that runs on this machine as ansible's local one does, under another name: the
# reboot module refuses the local connection, lest it reboot the controller.
CONNECTION_PLUGINS = os.path.join(HERE, "connection_plugins")

# Card types of the package: name, catalogue version.
CARDS = {
    "e8a5": ("Rede-Rezu HFA x16 single port", "1.4.0"),
    "e8a7": ("Rede-Rezu HFA x8 single port", "1.4.0"),
    "e8a9": ("Rede-Rezu HFA x16 dual port", "1.3.2"),
}
OTHER_VENDOR = ("1faf", "0001", "1faf", "0010")


class Server(object):
    """One simulated server: its adapters (address, card type), the version they run, and its mood:
    another vendor's function beside them, its lock held, a flashing tool that fails (its name),
    no package directory."""

    def __init__(self, name, adapters=(), running="1.2.3", other=False, busy=False,
                 failing=None, broken=False):
        self.name = name
        self.adapters = list(adapters)
        self.running = running
        self.other = other
        self.busy = busy
        self.failing = failing
        self.broken = broken
        self.dir = None

    @property
    def root(self):
        return os.path.join(self.dir, "root")

    @property
    def package(self):
        return os.path.join(self.dir, "package")

    def expected_devices(self):
        """What vorex -d must report for this server, in PCI address order."""
        devices = []
        for address, card in sorted(self.adapters):
            product, offered = CARDS.get(card, ("", ""))
            devices.append(dict(address=address, card_type=card, product=product,
                                running_version=self.running, offered_version=offered,
                                action=action_of(self.running, offered)))
        return devices

    def expected_status(self):
        if self.broken:
            return "failed"
        if self.busy:
            return "busy"
        if not self.adapters:
            return "no_adapter"
        return "ok"

    def outdated(self):
        return self.expected_status() == "ok" and any(
            device["action"] == "upgrade" for device in self.expected_devices())

    def running_version_now(self, address=None):
        """What the adapter at address (the first one by default) runs now, as the kit's
        hfi1_eprom answers for it."""
        address = address or self.adapters[0][0]
        for name in (os.path.join("version", address), "running-version"):
            path = os.path.join(self.dir, "state", name)
            if os.path.exists(path):
                with open(path) as stream:
                    return stream.read().strip()
        return ""

    @property
    def boot_id_file(self):
        return os.path.join(self.root, "proc", "sys", "kernel", "random", "boot_id")

    def boot_id(self):
        with open(self.boot_id_file) as stream:
            return stream.read().strip()

    def reboot(self):
        """What a reboot changes that vorex and the collection can see: a new boot id."""
        os.makedirs(os.path.dirname(self.boot_id_file), exist_ok=True)
        with open(self.boot_id_file, "w") as stream:
            stream.write(str(uuid.uuid4()) + "\n")

    def write_reboot_program(self):
        """reboot, beside the server: what ansible.builtin.reboot runs there (a new boot id)."""
        path = os.path.join(self.dir, "reboot")
        with open(path, "w") as stream:
            stream.write("#!/bin/sh\ncat /proc/sys/kernel/random/uuid > %s\n" % _quote(self.boot_id_file))
        os.chmod(path, 0o755)
        return path

    def busy_refusals(self):
        """How many vorex runs the server's lock has refused, by its event log."""
        try:
            with open(os.path.join(self.package, "rarud_OPA.log")) as stream:
                return stream.read().count("another vorex run is using the adapters")
        except IOError:
            return 0

    def kit(self, *words):
        """One of the kit's sim_ functions on this server."""
        subprocess.run(["sh", "-c", '. "$0"; "$@"', SIMSERVER, words[0], self.dir] + [str(w) for w in words[1:]],
                       check=True)

    def set_tool_status(self, tool, status):
        self.kit("sim_set_tool_status", tool, status)

    def set_running_version(self, version, address=None):
        """Every adapter runs version (or only the one at address)."""
        self.kit("sim_set_running_version", version, *([address] if address else []))

    def flash_calls(self):
        """The journal's flashing calls: the image writes and the third-file updates."""
        with open(os.path.join(self.dir, "journal")) as stream:
            return [line.rstrip("\n") for line in stream if "[-w]" in line or "[update]" in line]


def version_key(text):
    return tuple(int(part) for part in text.split("."))


def action_of(running, offered):
    if not offered:
        return "Nothing"
    if version_key(offered) > version_key(running):
        return "upgrade"
    if offered == running:
        return "rewrite"
    return "downgrade"


def standard_fleet():
    """24 servers in four batches of six (serial 25%): one whose first flashing step fails in
    the second batch, one whose third step fails in the third, the busy and the broken one in
    the last."""
    a, b = "0000:05:00.0", "0000:81:00.0"
    return [
        Server("srv01", [(a, "e8a5")]),
        Server("srv02", [(a, "e8a5"), (b, "e8a5")]),
        Server("srv03", [(a, "e8a5")], running="1.4.0"),
        Server("srv04", [(b, "e8a7")], other=True),
        Server("srv05", [], other=True),
        Server("srv06", [(a, "e8a5"), (b, "e8a7")]),
        Server("srv07", [(a, "e8a9")]),
        Server("srv08", [(a, "e8a5")], running="2.0.0"),
        Server("srv09", [(a, "e8a5")], failing="hfi1_eprom"),
        Server("srv10", [(a, "e8a6")]),
        Server("srv11", [(b, "e8a7")], running="1.3.9"),
        Server("srv12", [(a, "e8a7")], running="1.4.0"),
        Server("srv13", [(a, "e8a5")]),
        Server("srv14", [(a, "e8a9")], running="1.3.2"),
        Server("srv15", []),
        # The third step fails, after the first has written the new version.
        Server("srv16", [(a, "e8a5"), (b, "e8a5")], running="1.3.0", failing="opatmmtool"),
        Server("srv17", [(b, "e8a9")], running="1.2.9"),
        Server("srv18", [(a, "e8a7")]),
        Server("srv19", [(a, "e8a5")]),
        Server("srv20", [(a, "e8a5")], busy=True),
        Server("srv21", [(a, "e8a7")], running="1.4.0"),
        Server("srv22", [(a, "e8a5")], broken=True),
        Server("srv23", [(b, "e8a9")]),
        Server("srv24", [(a, "e8a5"), (b, "e8a7")], other=True),
    ]


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Fleet(object):
    """The servers under workdir/servers, the inventory, and ansible's own directories."""

    def __init__(self, workdir, vorex, servers, host_vars=None, connection="local"):
        self.workdir = os.path.abspath(workdir)
        self.vorex = os.path.abspath(vorex)
        self.servers = servers
        self.by_name = dict((server.name, server) for server in servers)
        self.fleet_dir = os.path.join(self.workdir, "controller")
        self.host_vars = host_vars or {}
        self.connection = connection
        self.locks = {}
        self.forks = 24

    def build(self):
        if os.path.exists(self.workdir):
            shutil.rmtree(self.workdir)
        os.makedirs(self.workdir)
        lines = ["set -e", ". " + _quote(SIMSERVER)]
        for server in self.servers:
            server.dir = os.path.join(self.workdir, "servers", server.name)
            d = _quote(server.dir)
            lines.append("sim_create %s" % d)
            for address, card in server.adapters:
                lines.append("sim_add_function %s %s 8086 24f0 020800 8086 %s" % (d, address, card))
            if server.other:
                lines.append("sim_add_function %s 0000:3b:00.0 %s 020800 %s"
                             % (d, " ".join(OTHER_VENDOR[:2]), " ".join(OTHER_VENDOR[2:])))
            for card, (product, version) in sorted(CARDS.items()):
                lines.append("sim_add_firmware %s %s 8086 24f0 %s %s" % (d, _quote(product), card, version))
            lines.append("sim_set_running_version %s %s" % (d, server.running))
            if server.failing:
                lines.append("sim_set_tool_status %s %s 3" % (d, server.failing))
            lines.append("sim_finish %s" % d)
        # A file, not an argument: a fleet of hundreds of servers is a long script.
        script = os.path.join(self.workdir, "build-servers.sh")
        with open(script, "w") as stream:
            stream.write("\n".join(lines) + "\n")
        subprocess.run(["sh", script], check=True)
        for server in self.servers:
            server.reboot()
            server.write_reboot_program()
            if server.broken:
                shutil.rmtree(server.package)
        self.write_inventory()
        collection_root = os.path.join(self.workdir, "collections", "ansible_collections", "rarud")
        os.makedirs(collection_root)
        os.symlink(COLLECTION, os.path.join(collection_root, "vorex"))
        self._write_config()

    def hold_locks(self):
        """Holds the lock of every busy server from this process, as a running vorex would."""
        for server in self.servers:
            if server.busy:
                self.hold_lock(server)

    def hold_lock(self, server):
        # The collection's name of vorex's lock, the one place that says where it is.
        from ansible_collections.rarud.vorex.plugins.module_utils.vorex_run import LOCK_FILE

        path = os.path.join(server.root, LOCK_FILE)
        # As vorex wants it: a directory no one else may write, whatever the umask.
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        # As vorex makes it: a file only its owner reads and writes.
        stream = os.fdopen(os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600), "r+")
        fcntl.flock(stream.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.locks[server.name] = stream

    def release_lock_after_busy_runs(self, server, count, timeout=PLAYBOOK_TIMEOUT):
        """Lets go of a server's lock, from a thread, once vorex has refused count more runs
        there for it (each logs that another run is using the adapters)."""
        stream = self.locks.pop(server.name)
        start = server.busy_refusals()

        def watch():
            deadline = time.time() + timeout
            while server.busy_refusals() < start + count and time.time() < deadline:
                time.sleep(0.05)
            stream.close()

        thread = threading.Thread(target=watch)
        thread.start()
        return thread

    def release_locks(self):
        for stream in self.locks.values():
            stream.close()
        self.locks = {}

    def write_inventory(self):
        hosts = {}
        for server in self.servers:
            hosts[server.name] = dict(
                ansible_connection=self.connection,
                ansible_python_interpreter=PYTHON,
                # Where the flashing keeps the record of its detached run: the server's own.
                ansible_async_dir=os.path.join(server.dir, "async"),
                vorex_binary=self.vorex,
                vorex_package_dir=server.package,
                vorex_sysroot=server.root,
            )
            hosts[server.name].update(self.host_vars.get(server.name, {}))
        # The controller is ansible's implicit localhost, with the Python that runs ansible. A
        # busy server is tried once more, a second later.
        inventory = dict(all=dict(hosts=hosts, vars=dict(vorex_fleet_dir=self.fleet_dir, vorex_busy_retries=1,
                                                         vorex_busy_delay=1)))
        self.inventory = os.path.join(self.workdir, "inventory.json")
        with open(self.inventory, "w") as stream:
            json.dump(inventory, stream, indent=1)

    def _write_config(self):
        self.config = os.path.join(self.workdir, "ansible.cfg")
        with open(self.config, "w") as stream:
            stream.write("[defaults]\n# The playbook tests' own settings; nothing from ~/.ansible.\n")

    def environment(self):
        """ansible's settings for the tests, all under workdir: nothing of this machine's ~/.ansible."""
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("ANSIBLE_") or key == "VOREX_SYSROOT":
                del env[key]
        home = os.path.join(self.workdir, "ansible-home")
        env.update(
            ANSIBLE_CONFIG=self.config,
            ANSIBLE_HOME=home,
            ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
            ANSIBLE_REMOTE_TEMP=os.path.join(home, "remote-tmp"),
            ANSIBLE_COLLECTIONS_PATH=os.path.join(self.workdir, "collections"),
            ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="False",
            ANSIBLE_HOST_KEY_CHECKING="False",
            ANSIBLE_RETRY_FILES_ENABLED="False",
            ANSIBLE_NOCOWS="1",
            ANSIBLE_NOCOLOR="1",
            ANSIBLE_FORKS=str(self.forks),
            ANSIBLE_PYTHON_INTERPRETER=PYTHON,
            ANSIBLE_DEPRECATION_WARNINGS="False",
            ANSIBLE_LOCALHOST_WARNING="False",
            ANSIBLE_STDOUT_CALLBACK="default",
            ANSIBLE_CONNECTION_PLUGINS=CONNECTION_PLUGINS,
            ANSIBLE_CALLBACKS_ENABLED="",
            PYTHONDONTWRITEBYTECODE="1",
        )
        return env

    def playbook(self, name, *options, **extra_vars):
        """Runs rarud.vorex.NAME over the fleet; returns (exit status, output). The output is
        kept in workdir/NAME-N.log."""
        command = ["ansible-playbook", "-i", self.inventory, "rarud.vorex." + name]
        command += list(options)
        if extra_vars:
            command += ["-e", json.dumps(extra_vars)]
        return self.run(command, name)

    def run(self, command, name):
        """Runs a command line (a list of words, or a text for the shell to split) in the
        workdir with ansible's settings; keeps its output in workdir/NAME-N.log."""
        if isinstance(command, str):
            command = shlex.split(command)
        done = subprocess.run(command, cwd=self.workdir, env=self.environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=PLAYBOOK_TIMEOUT, universal_newlines=True, check=False)
        number = len([f for f in os.listdir(self.workdir) if f.startswith(name + "-")]) + 1
        with open(os.path.join(self.workdir, "%s-%d.log" % (name, number)), "w") as stream:
            stream.write(" ".join(shlex.quote(word) for word in command) + "\n" + done.stdout)
        return done.returncode, done.stdout

    def state(self):
        with open(os.path.join(self.fleet_dir, "state.json")) as stream:
            return json.load(stream)

    def summary(self, basename):
        with open(os.path.join(self.fleet_dir, basename + ".json")) as stream:
            return json.load(stream)

    def flash_counts(self):
        return dict((server.name, len(server.flash_calls())) for server in self.servers
                    if not server.broken)


def stop_block(output):
    """The lines of the block that says why the rollout stopped, as the playbook printed them
    (the task runs after every batch, and prints at the batch that stops); None when none."""
    marker = "Say why the rollout stops, and how to go on"
    for task in output.split("TASK [")[1:]:
        if task.split("]", 1)[0].endswith(marker) and '"msg": [' in task:
            start = task.index('"msg": [') + len('"msg": ')
            end = task.index("\n    ]", start) + len("\n    ]")
            return json.loads(task[start:end])
    return None


def recap(output):
    """PLAY RECAP counts per host: {host: {"ok": n, "changed": n, "failed": n, ...}}."""
    counts = {}
    in_recap = False
    for line in output.splitlines():
        if line.startswith("PLAY RECAP"):
            in_recap = True
            continue
        if in_recap and ":" in line:
            host, _colon, rest = line.partition(":")
            fields = dict(part.split("=") for part in rest.split() if "=" in part)
            counts[host.strip()] = dict((key, int(value)) for key, value in fields.items())
    return counts


def parse_arguments():
    """(vorex, workdir) from --vorex and --workdir; the rest of sys.argv is left to unittest.
    The collection becomes importable as ansible_collections.rarud.vorex (the fleet links it)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorex", required=True, help="the vorex program under test")
    parser.add_argument("--workdir", required=True, help="where the fleet is built (replaced)")
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    sys.path.insert(0, os.path.join(os.path.abspath(known.workdir), "collections"))
    return known.vorex, known.workdir
