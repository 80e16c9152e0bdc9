# Reboots through a real Slurm that the test starts: a flashed node is rebooted with the reason and comes
# back idle, a node with a running job only once the job has ended, a node drained before its flashing
# waits for its job (and one whose job outlasts the wait is deferred and resumed), a node not flashed
# never, a node the site drained for a reason of its own is flashed but left drained and not
# rebooted; verify.yml then marks the rebooted adapters updated.

import os
import sys
import threading
import time
import unittest

import fleet_kit
import slurm_kit

VOREX = WORKDIR = None
A = "0000:05:00.0"
REASON = "vorex: firmware 1.4.0"
# Nodes named as Slurm knows them, so that vorex_slurm_node's default (the short name) is right.
NODES = ("n1", "n2", "n3", "n4", "n5", "n6")
SITE_REASON = "bad DIMM, ticket 4711"


class SlurmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        servers = [fleet_kit.Server(name, [(A, "e8a5")], running="1.4.0" if name == "n3" else "1.2.3")
                   for name in NODES]
        cls.fleet = fleet_kit.Fleet(WORKDIR, VOREX, servers, host_vars=dict(
            n4=dict(vorex_drain_before_flash=True, vorex_drain_poll=1, vorex_drain_timeout=120),
            n5=dict(vorex_drain_before_flash=True, vorex_drain_poll=1, vorex_drain_timeout=3)))
        cls.fleet.build()
        cls.slurm = slurm_kit.Slurm(WORKDIR, dict((s.name, s.boot_id_file) for s in servers))
        cls.slurm.start()
        cls.boots = dict((s.name, s.boot_id()) for s in servers)
        cls.slurmd = dict((name, cls.slurm.slurmd_pid(name)) for name in NODES)
        cls.release = dict((name, os.path.join(cls.fleet.workdir, "release-" + name)) for name in NODES)
        cls.jobs = dict((name, cls.slurm.submit(name, cls.release[name])) for name in ("n2", "n4", "n5"))
        cls.slurm.drain("n6", SITE_REASON)
        for job in cls.jobs.values():
            cls.slurm.wait_for(lambda: cls.slurm.job_state(job) == "RUNNING", "job %s running" % job)
        # n4's job ends once vorex has drained its node, so that the drain has to wait for it.
        cls.n4_job_ended = None
        watcher = threading.Thread(target=cls.end_n4_job_when_draining)
        watcher.start()
        cls.rc, cls.output = cls.fleet.playbook(
            "upgrade", "-e", "vorex_serial=100%", "-e", "vorex_reboot=slurm",
            "-e", '{"vorex_slurm_environment": {"SLURM_CONF": "%s"}}' % cls.slurm.conf)
        watcher.join()

    @classmethod
    def end_n4_job_when_draining(cls):
        deadline = time.time() + fleet_kit.PLAYBOOK_TIMEOUT
        while "DRAIN" not in cls.slurm.state("n4") and time.time() < deadline:
            time.sleep(0.2)
        time.sleep(2)
        cls.n4_job_ended = time.time()
        open(cls.release["n4"], "w").close()

    @classmethod
    def tearDownClass(cls):
        for path in cls.release.values():
            open(path, "w").close()
        cls.slurm.stop()

    def rebooted(self):
        return [node for _when, node, _line in self.slurm.reboots()]

    def back(self, node):
        return (self.fleet.by_name[node].boot_id() != self.boots[node]
                and self.slurm.state(node) == "IDLE" and self.slurm.slurmd_pid(node))

    def test_1_the_upgrade_asks_slurm_for_each_flashed_node(self):
        self.assertEqual(self.rc, 0, self.output[-3000:])
        state = self.fleet.state()["servers"]
        for node in ("n1", "n2", "n4"):
            self.assertEqual(state[node]["reboot"]["how"], "slurm", node)
            self.assertEqual(state[node]["reboot"]["reason"], REASON, node)
            self.assertEqual(len(self.fleet.by_name[node].flash_calls()), 3, node)
        self.assertIsNone(state["n3"]["reboot"])
        self.assertEqual(self.fleet.by_name["n3"].flash_calls(), [])

    def test_2_a_flashed_node_is_rebooted_with_the_reason_and_comes_back_idle(self):
        self.slurm.wait_for(lambda: self.back("n1"), "n1 rebooted and idle", 90)
        seen = [line for _when, node, line in self.slurm.reboots() if node == "n1"]
        self.assertEqual(len(seen), 1)
        self.assertIn("REBOOT_ISSUED", seen[0])
        self.assertIn("Reason=%s : reboot issued" % REASON, seen[0])

    def test_3_a_node_with_a_running_job_is_rebooted_only_when_it_has_ended(self):
        self.assertEqual(self.slurm.job_state(self.jobs["n2"]), "RUNNING")
        fields = self.slurm.show("n2")
        self.assertIn("REBOOT_REQUESTED", fields["State"])
        self.assertTrue(fields["Reason"].startswith(REASON), fields["Reason"])
        time.sleep(3)
        self.assertNotIn("n2", self.rebooted())
        self.assertEqual(self.fleet.by_name["n2"].boot_id(), self.boots["n2"])
        ended = time.time()
        open(self.release["n2"], "w").close()
        self.slurm.wait_for(lambda: self.back("n2"), "n2 rebooted and idle", 90)
        self.assertGreater([t for t, node, _line in self.slurm.reboots() if node == "n2"][0], ended)

    def test_4_a_node_drained_before_flashing_is_flashed_after_its_job(self):
        self.assertIsNotNone(self.n4_job_ended)
        with open(os.path.join(self.fleet.by_name["n4"].dir, "finished")) as stream:
            first_step = float(stream.readline().split()[0])
        self.assertGreater(first_step, self.n4_job_ended)
        self.slurm.wait_for(lambda: self.back("n4"), "n4 rebooted and idle", 90)

    def test_4_a_node_whose_jobs_outlast_the_drain_wait_is_deferred_and_resumed(self):
        self.assertEqual(self.fleet.by_name["n5"].flash_calls(), [])
        self.assertEqual(self.slurm.job_state(self.jobs["n5"]), "RUNNING")
        self.assertNotIn("DRAIN", self.slurm.state("n5"))
        data = self.fleet.summary("upgrade")
        self.assertEqual(data["deferred"], ["n5"])
        hosts = dict((h["host"], h) for h in data["hosts"])
        self.assertIn("jobs still ran on n5 after 3 s", hosts["n5"]["message"])

    def test_5_a_node_not_flashed_is_never_rebooted(self):
        self.slurm.wait_for(lambda: {"n1", "n2", "n4"} <= set(self.rebooted()), "the reboots", 90)
        self.assertNotIn("n3", self.rebooted())
        self.assertNotIn("n5", self.rebooted())
        self.assertEqual(self.fleet.by_name["n3"].boot_id(), self.boots["n3"])
        self.assertEqual(self.slurm.slurmd_pid("n3"), self.slurmd["n3"])
        self.assertEqual(self.slurm.state("n3"), "IDLE")

    def test_5_a_node_the_site_drained_keeps_its_drain_and_its_reason(self):
        self.assertEqual(len(self.fleet.by_name["n6"].flash_calls()), 3)
        self.slurm.wait_for(lambda: {"n1", "n2", "n4"} <= set(self.rebooted()), "the reboots", 90)
        self.assertNotIn("n6", self.rebooted())
        fields = self.slurm.show("n6")
        self.assertIn("DRAIN", fields["State"])
        self.assertNotIn("REBOOT", fields["State"])
        self.assertTrue(fields["Reason"].startswith(SITE_REASON), fields["Reason"])
        record = self.fleet.state()["servers"]["n6"]
        self.assertEqual((record["slurm_reason"], record["reboot"]), (SITE_REASON, None))
        host = dict((h["host"], h) for h in self.fleet.summary("fleet")["hosts"])["n6"]
        self.assertEqual(host["status"], "reboot_pending")
        self.assertIn(SITE_REASON, host["message"])

    def test_6_verify_marks_the_rebooted_adapters_updated(self):
        for node in ("n1", "n2", "n4"):
            self.slurm.wait_for(lambda: self.back(node), "%s back" % node, 90)
        rc, output = self.fleet.playbook("verify")
        self.assertEqual(rc, 0, output[-3000:])
        hosts = dict((h["host"], h) for h in self.fleet.summary("fleet")["hosts"])
        for node in ("n1", "n2", "n4"):
            self.assertEqual([d["result"] for d in hosts[node]["devices"]], ["updated"], node)
            self.assertIsNone(self.fleet.state()["servers"][node]["reboot"], node)
        self.assertEqual([d["result"] for d in hosts["n3"]["devices"]], ["none"])
        self.assertEqual([d["result"] for d in hosts["n5"]["devices"]], ["due"])
        # Not rebooted by anyone, the site's node still waits.
        self.assertEqual(self.fleet.summary("fleet")["reboot_required"], ["n6"])


if __name__ == "__main__":
    VOREX, WORKDIR = fleet_kit.parse_arguments()
    missing = slurm_kit.missing_programs()
    if missing:
        # scripts/install-deps installs them; a machine without them cannot run this test.
        print("skipped: no %s on this machine" % ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
