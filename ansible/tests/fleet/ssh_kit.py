# A fleet reached over real SSH: one network namespace per simulated server with its own sshd, on a bridge
# in a namespace of its own, and ansible-playbook run from a controller namespace.
#
# The addresses (ADDRESS_PREFIX) exist only inside these namespaces: nothing of the machine's own
# network is touched, and no packet leaves them. Every namespace name begins with the test's prefix,
# which holds its pid; every namespace, the processes in it and the daemons are removed by name or
# pid when the test ends, also when it fails (atexit, SIGTERM, SIGINT). Namespaces left by an
# earlier test that was killed (its pid no longer lives) are removed at the start. The machine's own
# sshd, if it has one, is neither used nor touched: each sshd here has its own configuration, host
# key, authorized key and pid file under the work directory, and a private /run and /root of its own.

import atexit
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import fleet_kit

SSHD = "/usr/sbin/sshd"
PROGRAMS = (SSHD, "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/sbin/ip", "/usr/bin/unshare")
# The namespaces' names: PREFIX + pid + "-" + their role.
PREFIX = "vorexssh"
# The bridge's network, inside the namespaces only; the controller is .1, server N is .(10 + N).
ADDRESS_PREFIX = "10.201.0."
NETMASK = 24
START_TIMEOUT = 30
# The client's keepalives: a server whose link is cut is given up after 4 s.
KEEPALIVE = "-o ServerAliveInterval=2 -o ServerAliveCountMax=2"

SSHD_CONFIG = """# sshd of one simulated server of the test (its own key, port and files; nothing of this machine's sshd)
ListenAddress %(address)s
Port 22
HostKey %(host_key)s
PidFile %(pid_file)s
AuthorizedKeysFile %(authorized)s
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxSessions 64
MaxStartups 64:30:128
Subsystem sftp internal-sftp
LogLevel ERROR
"""


def missing_programs():
    return [path for path in PROGRAMS if not os.access(path, os.X_OK)]


def run(*command, **options):
    return subprocess.run(list(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60, check=options.get("check", True))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return True


def namespaces():
    done = run("ip", "netns", "list", check=False)
    return [line.split()[0] for line in done.stdout.splitlines() if line.strip()]


def pids_in(namespace):
    done = run("ip", "netns", "pids", namespace, check=False)
    return [int(word) for word in done.stdout.split() if word.isdigit()]


def remove_namespace(namespace):
    """Ends every process in the namespace (they are the test's), then the namespace."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = pids_in(namespace)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.time() + 5
        while pids and time.time() < deadline and any(_alive(pid) for pid in pids):
            time.sleep(0.05)
    run("ip", "netns", "del", namespace, check=False)


def remove_stale():
    """The namespaces of an earlier test of this kind whose process is gone."""
    for name in namespaces():
        match = re.match(r"^%s(\d+)-" % PREFIX, name)
        if match and not _alive(int(match.group(1))):
            remove_namespace(name)


class SshFleet(fleet_kit.Fleet):
    """A fleet_kit.Fleet whose servers are reached over SSH, each in its own namespace."""

    def __init__(self, workdir, vorex, servers, host_vars=None):
        fleet_kit.Fleet.__init__(self, workdir, vorex, servers, host_vars=host_vars, connection="ssh")
        self.prefix = "%s%d-" % (PREFIX, os.getpid())
        self.bridge = self.prefix + "b"
        self.controller = self.prefix + "c"
        self.sshd = {}
        self.made = []
        self.stopped = False
        for number, server in enumerate(servers, 1):
            server.address = ADDRESS_PREFIX + str(10 + number)
            server.namespace = self.prefix + "s%d" % number
            server.port = "p%d" % number

    # ------------------------------------------------------------ the network and the daemons

    def build(self):
        atexit.register(self.stop)
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: (self.stop(), os._exit(1)))
        remove_stale()
        fleet_kit.Fleet.build(self)
        self.ssh_dir = os.path.join(self.workdir, "ssh")
        os.makedirs(self.ssh_dir)
        self.key = os.path.join(self.ssh_dir, "id_ed25519")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vorex-test", "-f", self.key)
        self.host_key = os.path.join(self.ssh_dir, "host_ed25519")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vorex-test-host", "-f", self.host_key)
        self._namespace(self.bridge)
        run("ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.bridge, "link", "set", "br0", "up")
        self._host(self.controller, "pc", ADDRESS_PREFIX + "1")
        for server in self.servers:
            self._host(server.namespace, server.port, server.address)
        self.write_inventory()
        self._write_config()

    def _namespace(self, name):
        run("ip", "netns", "add", name)
        self.made.append(name)

    def _host(self, namespace, port, address):
        """A namespace with eth0 on the bridge (its port there named port) and the address."""
        self._namespace(namespace)
        run("ip", "link", "add", "eth0", "netns", namespace, "type", "veth", "peer", "name", port,
            "netns", self.bridge)
        run("ip", "-n", self.bridge, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", namespace, "addr", "add", "%s/%d" % (address, NETMASK), "dev", "eth0")
        for device in ("lo", "eth0"):
            run("ip", "-n", namespace, "link", "set", device, "up")

    def start_sshd(self, server):
        """The server's sshd, in its namespace with a private /run; waits until it listens."""
        directory = os.path.join(self.ssh_dir, server.name)
        os.makedirs(directory, exist_ok=True)
        authorized = os.path.join(directory, "authorized_keys")
        shutil.copyfile(self.key + ".pub", authorized)
        config = os.path.join(directory, "sshd_config")
        with open(config, "w") as stream:
            stream.write(SSHD_CONFIG % dict(address=server.address, host_key=self.host_key,
                                            pid_file=os.path.join(directory, "sshd.pid"), authorized=authorized))
        # A home of its own too, as a server has: an empty /root, not this machine's, whose shell
        # start-up files every session would run.
        script = 'mount -t tmpfs tmpfs /run && mkdir /run/sshd && mount -t tmpfs tmpfs /root && exec "$0" -D -e -f "$1"'
        with open(os.path.join(directory, "sshd.log"), "ab") as log:
            child = subprocess.Popen(["ip", "netns", "exec", server.namespace, "unshare", "--mount", "--propagation",
                                      "private", "sh", "-c", script, SSHD, config],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.sshd[server.name] = child
        deadline = time.time() + START_TIMEOUT
        while time.time() < deadline:
            done = run("ip", "netns", "exec", self.controller, "ssh", *self.ssh_options(),
                       "root@" + server.address, "true", check=False)
            if done.returncode == 0:
                return
            if child.poll() is not None:
                break
            time.sleep(0.2)
        raise AssertionError("sshd of %s did not start (%s)" % (server.name, directory))

    def kill_sshd(self, server):
        """Ends every sshd of the server's namespace, its listener and the sessions' (SIGKILL), as a
        crash would; what the sessions started (vorex under an async job) goes on."""
        for pid in pids_in(server.namespace):
            try:
                with open("/proc/%d/comm" % pid) as stream:
                    if stream.read().strip() != "sshd":
                        continue
                os.kill(pid, signal.SIGKILL)
            except (IOError, OSError):
                continue
        child = self.sshd.pop(server.name, None)
        if child:
            child.wait()

    def set_link(self, server, up):
        """Cuts (up False) or mends the server's cable: its port on the bridge."""
        run("ip", "-n", self.bridge, "link", "set", server.port, "up" if up else "down")

    def slow_link(self, server, rate="400kbit"):
        """A slow link to the server (a token bucket on its port); False where the kernel has none."""
        done = run("tc", "-n", self.bridge, "qdisc", "add", "dev", server.port, "root", "tbf", "rate", rate,
                   "burst", "16kbit", "latency", "500ms", check=False)
        return done.returncode == 0

    def stop(self):
        """Every daemon by its pid, every process of the test's namespaces, then the namespaces."""
        if self.stopped:
            return
        self.stopped = True
        for child in self.sshd.values():
            if child.poll() is None:
                child.kill()
            child.wait()
        for name in reversed(self.made):
            remove_namespace(name)

    # ------------------------------------------------------------ ansible over SSH

    def ssh_options(self):
        return ["-F", "/dev/null", "-i", self.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-o", "ConnectTimeout=5"]

    def write_inventory(self):
        fleet_kit.Fleet.write_inventory(self)
        if not hasattr(self, "key"):
            return
        import json

        with open(self.inventory) as stream:
            inventory = json.load(stream)
        remote = os.path.join(self.workdir, "remote")
        for server in self.servers:
            inventory["all"]["hosts"][server.name].update(
                ansible_host=server.address, ansible_user="root", ansible_ssh_private_key_file=self.key,
                ansible_remote_tmp=os.path.join(remote, server.name, "tmp"),
                ansible_async_dir=os.path.join(remote, server.name, "async"))
        with open(self.inventory, "w") as stream:
            json.dump(inventory, stream, indent=1)

    def _write_config(self):
        fleet_kit.Fleet._write_config(self)
        if not hasattr(self, "key"):
            return
        with open(self.config, "a") as stream:
            stream.write("timeout = 5\n\n[ssh_connection]\n")
            stream.write("ssh_args = -F /dev/null -C -o ControlMaster=auto -o ControlPersist=30s %s "
                         "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR\n" % KEEPALIVE)
            stream.write("control_path_dir = %s\n" % os.path.join(self.workdir, "cp"))
            stream.write("pipelining = True\n")

    def run(self, command, name):
        """As fleet_kit's, from inside the controller's namespace."""
        if isinstance(command, str):
            import shlex

            command = shlex.split(command)
        return fleet_kit.Fleet.run(self, ["ip", "netns", "exec", self.controller] + list(command), name)


def when_flashing(server, action, steps=1):
    """Runs action (from a thread) once the server's first flashing call has begun and steps of
    them have ended; returns the thread."""
    def watch():
        deadline = time.time() + fleet_kit.PLAYBOOK_TIMEOUT
        while time.time() < deadline:
            if any("[-w]" in call for call in server.flash_calls()) and len(finished(server)) >= steps - 1:
                action()
                return
            time.sleep(0.05)

    thread = threading.Thread(target=watch)
    thread.start()
    return thread


def finished(server):
    try:
        with open(os.path.join(server.dir, "finished")) as stream:
            return stream.read().splitlines()
    except IOError:
        return []
