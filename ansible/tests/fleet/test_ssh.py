# The rollout over real SSH: each simulated server in its own network namespace with its own sshd. A
# link cut while a server is flashed (with keepalives) is ridden out and the result collected in the same
# run; an sshd killed while vorex writes leaves the server lost, named in the stop block, and the command
# that goes on learns from the server's flash history what vorex wrote, flashing nothing again; a server
# unreachable from the start is named and left alone, and flashed once it answers; a slow link is only
# slow. Each fault is checked on the server (its adapters, its history) and in the fleet state, after the
# fault and after the next run.

import json
import os
import sys
import unittest

import fleet_kit
import ssh_kit

VOREX = WORKDIR = None
A = "0000:05:00.0"
# The flashing calls of the servers whose flashing meets a fault take this long each.
STEP_DELAY = 3


def history(server):
    path = os.path.join(server.root, "var", "lib", "vorex", "history.jsonl")
    with open(path) as stream:
        return [json.loads(line) for line in stream if line.strip()]


def finals(server):
    """The results of the server's history lines, but the begun line before each flashing, which
    must stand right before its adapter's final line."""
    lines = history(server)
    for at, record in enumerate(lines):
        if record["result"] == "begun":
            assert at + 1 < len(lines) and lines[at + 1]["address"] == record["address"], lines
    return [record["result"] for record in lines if record["result"] != "begun"]


class SshTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        names = ("healthy", "cut", "killed", "away", "slow")
        servers = [fleet_kit.Server(name, [(A, "e8a5")]) for name in names]
        cls.fleet = ssh_kit.SshFleet(WORKDIR, VOREX, servers, host_vars=dict(
            # The session of "killed" stays away longer than the wait for its flashing.
            killed=dict(vorex_flash_timeout=24)))
        cls.fleet.build()
        cls.by = cls.fleet.by_name
        for name in ("cut", "killed"):
            cls.by[name].kit("sim_set_step_delay", STEP_DELAY)
        cls.slow = cls.fleet.slow_link(cls.by["slow"])
        for server in servers:
            if server.name != "away":
                cls.fleet.start_sshd(server)
        cut, killed = cls.by["cut"], cls.by["killed"]
        # The cut lasts longer than the keepalives allow (4 s): the session and its master die.
        watchers = [ssh_kit.when_flashing(cut, lambda: cls.fleet.set_link(cut, False)),
                    ssh_kit.when_flashing(cut, lambda: cls.fleet.set_link(cut, True), steps=3),
                    ssh_kit.when_flashing(killed, lambda: cls.fleet.kill_sshd(killed))]
        cls.rc, cls.output = cls.fleet.playbook("upgrade", "-e", "vorex_task_timeout=60")
        for watcher in watchers:
            watcher.join()
        cls.state_after_fault = cls.fleet.state()
        cls.upgrade_after_fault = cls.fleet.summary("upgrade")
        # The operator brings the two servers back and runs the command the stop block gives.
        cls.flashes_before_next = cls.fleet.flash_counts()
        cls.block = fleet_kit.stop_block(cls.output)
        for name in ("killed", "away"):
            cls.fleet.start_sshd(cls.by[name])
        cls.next_rc, cls.next_output = cls.fleet.run(cls.block[-1].strip(), "go-on")

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def record(self, name, state=None):
        return (state or self.fleet.state())["servers"][name]

    def test_a_link_cut_while_flashing_is_ridden_out(self):
        cut = self.by["cut"]
        self.assertEqual(len(cut.flash_calls()), 3)
        self.assertEqual(cut.running_version_now(), "1.4.0")
        self.assertEqual(finals(cut), ["whole"])
        record = self.record("cut", self.state_after_fault)
        self.assertEqual(record["status"], "ok")
        self.assertEqual(record["adapters"][A]["reboot_pending"]["version"], "1.4.0")
        self.assertEqual(record["adapters"][A]["history"][-1]["vorex_run"], history(cut)[-1]["run"])

    def test_a_session_lost_while_flashing_is_lost_and_the_next_run_reads_the_history(self):
        killed = self.by["killed"]
        # vorex went on without the session and wrote the adapter whole.
        self.assertEqual(finals(killed), ["whole"])
        self.assertEqual(killed.running_version_now(), "1.4.0")
        self.assertEqual(self.rc, 2, self.output[-3000:])
        self.assertIsNotNone(self.block, self.output[-3000:])
        text = "\n".join(self.block)
        self.assertIn("  killed: lost: the session was lost during the upgrade", text)
        self.assertIn("Lost: killed: vorex went on there without the session", text)
        record = self.record("killed", self.state_after_fault)
        self.assertEqual(record["status"], "lost")
        self.assertEqual(record["since_run"], {"lost": max(self.state_after_fault["runs"])})
        hosts = dict((h["host"], h) for h in self.upgrade_after_fault["hosts"])
        self.assertEqual(hosts["killed"]["status"], "lost")
        # The next run flashes nothing there, and takes in vorex's record.
        self.assertEqual(self.next_rc, 0, self.next_output[-3000:])
        self.assertEqual(len(killed.flash_calls()), self.flashes_before_next["killed"])
        record = self.record("killed")
        self.assertEqual(record["status"], "ok")
        self.assertEqual(record["since_run"], {})
        adapter = record["adapters"][A]
        self.assertEqual(adapter["reboot_pending"]["version"], "1.4.0")
        self.assertEqual((adapter["history"][-1]["vorex_run"], adapter["history"][-1]["vorex_result"]),
                         (history(killed)[-1]["run"], "whole"))

    def test_a_server_unreachable_from_the_start_is_named_and_flashed_once_it_answers(self):
        away = self.by["away"]
        self.assertIn("Unreachable: away", self.output)
        self.assertEqual(self.flashes_before_next["away"], 0)
        self.assertEqual(self.record("away", self.state_after_fault)["status"], "unreachable")
        self.assertEqual(len(away.flash_calls()), 3)
        self.assertEqual(self.record("away")["adapters"][A]["reboot_pending"]["version"], "1.4.0")

    def test_the_healthy_and_the_slow_servers_are_flashed_once(self):
        if not self.slow:
            print("no token bucket filter in this kernel: the slow link is a plain one", file=sys.stderr)
        for name in ("healthy", "slow"):
            server = self.by[name]
            self.assertEqual(len(server.flash_calls()), 3, name)
            self.assertEqual(finals(server), ["whole"], name)
            self.assertEqual(self.record(name)["adapters"][A]["reboot_pending"]["version"], "1.4.0", name)
        self.assertEqual(sorted(self.fleet.summary("fleet")["reboot_required"]),
                         ["away", "cut", "healthy", "killed", "slow"])


if __name__ == "__main__":
    VOREX, WORKDIR = fleet_kit.parse_arguments()
    missing = ssh_kit.missing_programs()
    if missing or os.geteuid() != 0:
        # scripts/install-deps installs them; network namespaces need root.
        print("skipped: %s" % (", ".join(missing) if missing else "not root"))
        sys.exit(77)
    unittest.main(verbosity=2)
