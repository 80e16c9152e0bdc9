# A rollout in batches: the batches ansible makes, which servers fail one, when it stops, and the command that goes on.

import json
import shlex
import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_rollout as vr
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_state as vs


class BatchTest(unittest.TestCase):
    def test_sizes_as_ansible_makes_them(self):
        cases = [
            (24, "25%", [6, 6, 6, 6]),
            (24, "10%", [2] * 12),
            (15, "25%", [3, 3, 3, 3, 3]),
            (3, "10%", [1, 1, 1]),
            (10, 4, [4, 4, 2]),
            (10, "4", [4, 4, 2]),
            (10, [1, "50%"], [1, 5, 4]),
            (10, 0, [10]),
            (0, "10%", []),
        ]
        for count, serial, sizes in cases:
            self.assertEqual(vr.batch_sizes(count, serial), sizes, (count, serial))

    def test_the_number_of_a_batch(self):
        hosts = ["h%d" % n for n in range(10)]
        self.assertEqual(vr.batch_number(hosts, ["h0"], [1, "50%"]), (1, 3))
        self.assertEqual(vr.batch_number(hosts, ["h6", "h7", "h8", "h9"], [1, "50%"]), (3, 3))


class FailureTest(unittest.TestCase):
    def test_what_fails_a_server(self):
        flashed = dict(upgrade_failed=False, flashed=["a"])
        cases = [
            ("flashed", {"upgrade": flashed}, None),
            ("deferred", {"upgrade": dict(deferred=True, busy=True, upgrade_failed=False)}, None),
            ("drain waited in vain", {"drain": dict(deferred=True), "upgrade": dict(skipped=True)}, None),
            ("failed", {"upgrade": dict(upgrade_failed=True, msg="step 1")}, "step 1"),
            ("no result of its own", {"upgrade": dict(failed=False, msg="MODULE FAILURE")}, "MODULE FAILURE"),
            ("session lost", {"upgrade": dict(unreachable=True, msg="ssh")},
             "lost: the session was lost during the upgrade (ssh)"),
            ("Slurm controller unreachable", {"drain": dict(unreachable=True, msg="ssh")}, "unreachable: ssh"),
            ("drain failed", {"drain": dict(failed=True, msg="scontrol")}, "draining the Slurm node failed"),
            ("Slurm refused the reboot", {"upgrade": flashed, "slurm_reboot": dict(failed=True, msg="x")},
             "slurm reboot failed"),
            ("did not come back", {"upgrade": flashed, "reboot": dict(failed=True, msg="timed out")},
             "reboot failed: timed out"),
            ("no discovery after the reboot", {"upgrade": flashed, "reboot": dict(rebooted=True),
                                               "after_reboot": dict(discovery_failed=True, msg="x")},
             "the discovery after the reboot failed"),
        ]
        for name, steps, why in cases:
            with self.subTest(name):
                found = vr.failure_of(steps)
                if why is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(why, found)

    def test_when_a_batch_stops_the_rollout(self):
        cases = [(0, 6, 0, False), (1, 6, 0, True), (1, 6, 20, False), (2, 6, 20, True), (3, 6, 50, False),
                 (4, 6, 50, True), (6, 6, 100, True), (1, 1, 100, True)]
        for failed, size, percentage, stops in cases:
            self.assertEqual(vr.stops(failed, size, percentage), stops, (failed, size, percentage))


class CommandTest(unittest.TestCase):
    def test_the_command_that_goes_on_leaves_out_the_release(self):
        cases = [
            (["/usr/bin/ansible-playbook", "-i", "hosts", "rarud.vorex.upgrade"],
             "ansible-playbook -i hosts rarud.vorex.upgrade"),
            (["ansible-playbook", "-i", "hosts", "upgrade.yml", "-e", "vorex_release=srv05", "-f", "50"],
             "ansible-playbook -i hosts upgrade.yml -f 50"),
            (["ansible-playbook", "-e", "vorex_serial=25% vorex_release=all", "upgrade.yml"],
             "ansible-playbook -e vorex_serial=25% upgrade.yml"),
            (["ansible-playbook", "--extra-vars={\"vorex_release\": \"srv05\", \"vorex_serial\": 5}", "u.yml"],
             "ansible-playbook '--extra-vars={\"vorex_serial\": 5}' u.yml"),
            (["ansible-playbook", "-e", "{vorex_release: srv05}", "-evorex_serial=5", "-e", "@vars.yml", "u.yml",
              "--limit", "rack 1"],
             "ansible-playbook -evorex_serial=5 -e @vars.yml u.yml --limit 'rack 1'"),
        ]
        for argv, expected in cases:
            with self.subTest(argv):
                command = vr.go_on_command(argv)
                self.assertEqual(command, expected)
                self.assertNotIn("vorex_release", command)

    def test_the_block(self):
        state = vs.empty_state()
        vs.quarantine(vs.server(state, "srv09"), "0000:05:00.0",
                      dict(step=1, tool="hfi1_eprom", tool_status="exit status 3", message="[ERROR] step 1"),
                      "t", "r")
        argv = ["ansible-playbook", "-i", "/srv/hosts", "rarud.vorex.upgrade", "-e", "vorex_release=srv09"]
        lines = vr.stop_block(2, 4, ["srv07", "srv08", "srv09", "srv10"], {"srv09": "x", "srv10": "unreachable: ssh"},
                              state, ["srv%d" % n for n in range(11, 41)], ["srv08"], 0, argv, "/srv")
        text = "\n".join(lines)
        self.assertTrue(lines[0].startswith("The rollout stopped at batch 2 of 4: 2 of its 4 servers failed"))
        self.assertIn("srv09, quarantined: 0000:05:00.0: step 1 (hfi1_eprom, exit status 3): [ERROR] step 1", text)
        self.assertIn("srv10: unreachable: ssh", text)
        self.assertIn("Not reached: 30 servers with something due (srv11, ", text)
        self.assertIn("and 10 more", text)
        self.assertIn("Deferred, busy with another vorex run: srv08", text)
        self.assertIn("-e vorex_release=srv09", text)
        self.assertEqual(shlex.split(lines[-1]), ["ansible-playbook", "-i", "/srv/hosts", "rarud.vorex.upgrade"])
        self.assertIn("run from /srv:", lines[-2])
        json.dumps(lines)


if __name__ == "__main__":
    unittest.main()
