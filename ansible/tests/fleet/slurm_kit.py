# A private Slurm for the tests: munge with its own key and socket, slurmctld, one slurmd -N per node on this host.
#
# Every daemon runs with private ports, directories and key under the test's work directory,
# and is stopped by its pid when the test ends (also when it fails: atexit and SIGTERM). The
# nodes' RebootProgram "reboots" a node the way the simulated servers can show it: it notes what
# Slurm says of the node at that moment, writes a new boot id into the node's simulated root, and
# restarts that node's slurmd with -b, as a booted node's slurmd starts.

import atexit
import getpass
import os
import shutil
import signal
import socket
import subprocess
import time

# The programs the private Slurm needs; without one, the test is skipped.
PROGRAMS = ("munged", "slurmctld", "slurmd", "scontrol", "sbatch", "squeue", "scancel")
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin", "/usr/bin"])
# Bounds of the waits, generous for a loaded machine.
START_TIMEOUT = 60
STOP_TIMEOUT = 20
MUNGE_KEY_BYTES = 1024

REBOOT_PROGRAM = """#!/bin/sh
# RebootProgram of the test's Slurm (started by slurmd, with its environment).
node=$VOREX_TEST_NODE
seen=$(%(scontrol)s show node -o "$node" 2>&1 | tr '\n' ' ')
# One write, so that two nodes rebooted at once do not mix their lines.
printf '%%s %%s %%s\n' "$(date +%%s.%%N)" "$node" "$seen" >> %(log)s
cat /proc/sys/kernel/random/uuid > "$VOREX_TEST_BOOT_ID"
setsid sh -c '
    pid=$(cat "$1")
    kill "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    exec %(slurmd)s -f "$2" -N "$3" -b
' restart %(run)s/slurmd-"$node".pid "$SLURM_CONF" "$node" </dev/null >/dev/null 2>&1 &
exit 0
"""


def missing_programs():
    return [name for name in PROGRAMS if not shutil.which(name, path=SEARCH_PATH)]


def program(name):
    return shutil.which(name, path=SEARCH_PATH)


def free_ports(count):
    """Ports nobody listens on now (taken from the kernel's, then let go)."""
    sockets = []
    for _port in range(count):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sockets.append(sock)
    ports = [sock.getsockname()[1] for sock in sockets]
    for sock in sockets:
        sock.close()
    return ports


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return True


class Slurm(object):
    """nodes: {node name: the file of that node's boot id}."""

    def __init__(self, workdir, nodes):
        self.dir = os.path.join(os.path.abspath(workdir), "slurm")
        self.nodes = dict(nodes)
        self.children = []
        self.conf = os.path.join(self.dir, "slurm.conf")
        self.run_dir = os.path.join(self.dir, "run")
        self.reboot_log = os.path.join(self.dir, "reboots.log")
        self.stopped = False

    # ------------------------------------------------------------ start and stop

    def _stop_and_exit(self, *_signal):
        """A test ended by SIGTERM stops every daemon it started before it goes."""
        self.stop()
        os._exit(1)

    def start(self):
        atexit.register(self.stop)
        signal.signal(signal.SIGTERM, self._stop_and_exit)
        if os.path.exists(self.dir):
            shutil.rmtree(self.dir)
        for name in ("munge", "state", "run", "log", "spool"):
            os.makedirs(os.path.join(self.dir, name))
        for node in self.nodes:
            os.makedirs(os.path.join(self.dir, "spool", node))
        # munged checks that its socket's directory can be searched by all and its key is its own.
        for path in (self.dir, os.path.join(self.dir, "munge")):
            os.chmod(path, 0o755)
        self._start_munge()
        self._write_config()
        self.children.append(self._spawn([program("slurmctld"), "-D", "-f", self.conf], "slurmctld"))
        for node in self.nodes:
            self.start_slurmd(node)
        self.wait_for(lambda: all(self.state(node).startswith("IDLE") for node in self.nodes),
                      "every node idle")

    def _start_munge(self):
        munge = os.path.join(self.dir, "munge")
        self.munge_socket = os.path.join(munge, "munge.socket")
        key = os.path.join(munge, "munge.key")
        with open(key, "wb") as stream:
            stream.write(os.urandom(MUNGE_KEY_BYTES))
        os.chmod(key, 0o400)
        self.children.append(self._spawn([
            program("munged"), "-F", "--key-file=" + key, "--socket=" + self.munge_socket,
            "--pid-file=" + os.path.join(munge, "munged.pid"), "--log-file=" + os.path.join(munge, "munged.log"),
            "--seed-file=" + os.path.join(munge, "munged.seed")], "munged"))
        self.wait_for(lambda: os.path.exists(self.munge_socket), "munge's socket")

    def _write_config(self):
        ports = free_ports(1 + len(self.nodes))
        user = getpass.getuser()
        names = sorted(self.nodes)
        reboot = os.path.join(self.dir, "reboot-program")
        with open(reboot, "w") as stream:
            stream.write(REBOOT_PROGRAM % dict(scontrol=program("scontrol"), slurmd=program("slurmd"),
                                               log=self.reboot_log, run=self.run_dir))
        os.chmod(reboot, 0o755)
        lines = [
            "ClusterName=vorextest",
            "SlurmctldHost=localhost",
            "SlurmctldPort=%d" % ports[0],
            "AuthType=auth/munge",
            "AuthInfo=socket=%s" % self.munge_socket,
            "CredType=cred/munge",
            "SlurmUser=%s" % user,
            "SlurmdUser=%s" % user,
            "StateSaveLocation=%s" % os.path.join(self.dir, "state"),
            "SlurmdSpoolDir=%s" % os.path.join(self.dir, "spool", "%n"),
            "SlurmctldPidFile=%s" % os.path.join(self.run_dir, "slurmctld.pid"),
            "SlurmdPidFile=%s" % os.path.join(self.run_dir, "slurmd-%n.pid"),
            "SlurmctldLogFile=%s" % os.path.join(self.dir, "log", "slurmctld.log"),
            "SlurmdLogFile=%s" % os.path.join(self.dir, "log", "slurmd-%n.log"),
            # No cgroups and no systemd: what works in a container too.
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "SchedulerType=sched/builtin",
            "SelectType=select/linear",
            "MpiDefault=none",
            "ReturnToService=2",
            "RebootProgram=%s" % reboot,
            "ResumeTimeout=60",
            "SlurmdTimeout=60",
            "InactiveLimit=0",
            "KillWait=2",
            "MinJobAge=5",
        ]
        # Several nodes on this one host, each slurmd on its own port.
        lines += ["NodeName=%s NodeHostname=localhost Port=%d CPUs=1 State=UNKNOWN" % (name, port)
                  for name, port in zip(names, ports[1:])]
        lines += [
            "PartitionName=test Nodes=%s Default=YES MaxTime=INFINITE State=UP" % ",".join(names),
        ]
        with open(self.conf, "w") as stream:
            stream.write("\n".join(lines) + "\n")

    def environment(self, **extra):
        env = dict(os.environ, SLURM_CONF=self.conf)
        env.update(extra)
        return env

    def _spawn(self, command, name):
        log = open(os.path.join(self.dir, "log", name + ".out"), "ab")
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=self.environment(), start_new_session=True)

    def start_slurmd(self, node):
        """slurmd -N node, which goes to the background and writes its pid file."""
        env = self.environment(VOREX_TEST_NODE=node, VOREX_TEST_BOOT_ID=self.nodes[node])
        subprocess.run([program("slurmd"), "-f", self.conf, "-N", node], env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: self.slurmd_pid(node), "slurmd -N %s" % node)

    def slurmd_pid(self, node):
        try:
            with open(os.path.join(self.run_dir, "slurmd-%s.pid" % node)) as stream:
                pid = int(stream.read().strip() or 0)
        except (IOError, ValueError):
            return None
        return pid if pid and _alive(pid) else None

    def stop(self):
        """Ends the jobs, then every daemon by its pid (and its process group), then munge."""
        if self.stopped:
            return
        self.stopped = True
        try:
            self.scontrol_quiet(program("scancel"), "--full", "--partition=test")
        except Exception:
            pass
        pids = [self.slurmd_pid(node) for node in self.nodes]
        pids = [pid for pid in pids if pid]
        daemons = [child for child in self.children if child.poll() is None]
        slurm = [child for child in daemons if "munged" not in child.args[0]]
        munge = [child for child in daemons if "munged" in child.args[0]]
        for pid in pids + [child.pid for child in slurm]:
            self._kill(pid)
        self._wait(pids, slurm)
        steps = self._steps()
        for pid in steps:
            self._kill(pid, signal.SIGKILL)
        self._wait(steps, [])
        for child in munge:
            self._kill(child.pid)
        self._wait([], munge)

    def _steps(self):
        """The pids of the slurmstepd processes of this Slurm's jobs (their SLURM_CONF is ours):
        a step whose slurmd was stopped stays behind otherwise."""
        found = []
        mine = ("SLURM_CONF=%s" % self.conf).encode()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as stream:
                    if not stream.read().startswith(b"slurmstepd"):
                        continue
                with open("/proc/%s/environ" % name, "rb") as stream:
                    if mine in stream.read().split(b"\0"):
                        found.append(int(name))
            except (IOError, OSError):
                continue
        return found

    def _kill(self, pid, sig=signal.SIGTERM):
        for target in (lambda: os.killpg(pid, sig), lambda: os.kill(pid, sig)):
            try:
                target()
            except OSError:
                pass

    def _wait(self, pids, children):
        deadline = time.time() + STOP_TIMEOUT
        while time.time() < deadline and (any(_alive(pid) for pid in pids) or any(c.poll() is None for c in children)):
            time.sleep(0.1)
        for pid in pids:
            if _alive(pid):
                self._kill(pid, signal.SIGKILL)
        for child in children:
            if child.poll() is None:
                self._kill(child.pid, signal.SIGKILL)
            child.wait()

    # ------------------------------------------------------------ asking Slurm

    def scontrol_quiet(self, *command):
        return subprocess.run(list(command), env=self.environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=30, check=False)

    def show(self, node):
        """{key: value} of `scontrol show node -o` (the reason, which has blanks, last)."""
        done = self.scontrol_quiet(program("scontrol"), "show", "node", "-o", node)
        text = done.stdout.strip()
        fields = {}
        reason = ""
        if " Reason=" in text:
            text, reason = text.split(" Reason=", 1)
        for word in text.split():
            key, _equals, value = word.partition("=")
            fields[key] = value
        fields["Reason"] = reason
        return fields

    def state(self, node):
        return self.show(node).get("State", "")

    def drain(self, node, reason):
        """Drains the node as a site's administrator would, for a reason of the site's."""
        done = self.scontrol_quiet(program("scontrol"), "update", "NodeName=%s" % node, "State=DRAIN",
                                   "Reason=%s" % reason)
        if done.returncode != 0:
            raise AssertionError("scontrol update: " + done.stdout)

    def submit(self, node, release):
        """A job on node that runs until the file release exists; returns its id."""
        done = self.scontrol_quiet(program("sbatch"), "--parsable", "-w", node, "-o", "/dev/null",
                                   "--wrap", "while [ ! -e %s ]; do sleep 0.2; done" % release)
        if done.returncode != 0:
            raise AssertionError("sbatch: " + done.stdout)
        return done.stdout.strip().split(";")[0]

    def job_state(self, job):
        done = self.scontrol_quiet(program("squeue"), "-h", "-j", job, "-o", "%T")
        return done.stdout.strip()

    def reboots(self):
        """[(time, node, what scontrol showed of it when Slurm rebooted it)] from the RebootProgram."""
        try:
            with open(self.reboot_log) as stream:
                lines = stream.read().splitlines()
        except IOError:
            return []
        found = []
        for line in lines:
            parts = line.split(" ", 2)
            if len(parts) == 3:
                found.append((float(parts[0]), parts[1], parts[2]))
        return found

    def wait_for(self, predicate, what, timeout=START_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        raise AssertionError("waited %d s in vain for %s (logs in %s)" % (timeout, what, self.dir))
