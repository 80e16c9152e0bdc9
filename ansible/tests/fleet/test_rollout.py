# A rollout that lasts, over the simulated fleet: a stop and the printed command carrying on to the end,
# a busy server deferred then retried, failed servers quarantined and released, holds, reboots judged
# by boot id across runs, and a --limit run that keeps the rest of the fleet state.

import glob
import hashlib
import html
import json
import os
import unittest

import fleet_kit

VOREX = WORKDIR = None
A, B = "0000:05:00.0", "0000:81:00.0"
# Batches of 25% of the 14 servers due at the start (srv23 is held): three servers each.
FIRST = ["-e", "vorex_serial=25%", "-e", "vorex_hold=srv23,srv24:0000:81:00.0"]


class RolloutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = fleet_kit.Fleet(WORKDIR, VOREX, fleet_kit.standard_fleet())
        cls.fleet.build()
        cls.fleet.hold_locks()

    @classmethod
    def tearDownClass(cls):
        cls.fleet.release_locks()

    def server(self, name):
        return self.fleet.by_name[name]

    def hosts(self, basename):
        return dict((host["host"], host) for host in self.fleet.summary(basename)["hosts"])

    def outdated_not_failing(self):
        return [s.name for s in self.fleet.servers if s.outdated() and not s.failing]

    def test_1_the_first_failure_stops_the_rollout_and_says_how_to_go_on(self):
        rc, output = self.fleet.playbook("upgrade", *FIRST)
        self.assertEqual(rc, 2, output[-3000:])
        block = fleet_kit.stop_block(output)
        self.assertIsNotNone(block, output[-3000:])
        self.assertEqual(block[0], "The rollout stopped at batch 2 of 5: 1 of its 3 servers failed, more than "
                                   "vorex_max_fail_percentage=0% allows.")
        failed = [line for line in block if line.startswith("  srv09, quarantined: ")]
        # The step, the tool and how it ended, and vorex's own line that names the adapter (not
        # the run's closing line).
        self.assertEqual(len(failed), 1, block)
        self.assertTrue(failed[0].startswith("  srv09, quarantined: 0000:05:00.0: step 1 (hfi1_eprom, exit status 3): "),
                        failed[0])
        self.assertIn("0000:05:00.0", failed[0].split("): ", 1)[1])
        self.assertNotIn("read_discovery_report", failed[0])
        self.assertIn("Not reached: 8 servers with something due (srv11, srv13, srv16, srv17, srv18, srv19, "
                      "srv20, srv24).", block)
        self.assertIn("-e vorex_release=srv09", "\n".join(block))
        self.assertEqual(block[-1].split(), ["ansible-playbook", "-i", self.fleet.inventory, "rarud.vorex.upgrade"]
                         + FIRST)
        for name in ("srv11", "srv13", "srv16", "srv17", "srv18", "srv19", "srv24"):
            self.assertEqual(self.server(name).flash_calls(), [], name)
        data = self.fleet.summary("upgrade")
        self.assertEqual(data["stop"], block)
        self.assertEqual(sorted(data["not_reached"]), ["srv11", "srv13", "srv16", "srv17", "srv18", "srv19",
                                                       "srv20", "srv24"])
        with open(os.path.join(self.fleet.fleet_dir, "upgrade.html")) as stream:
            page = stream.read()
        self.assertLess(page.index(html.escape(block[0])), page.index("<h2>Outcome"))
        self.assertTrue(self.fleet.state()["servers"]["srv09"]["quarantine"])

    def test_2_the_printed_command_carries_on_to_the_end(self):
        rc, output = self.fleet.playbook("upgrade", *FIRST)
        stops = []
        for _attempt in range(3):
            block = fleet_kit.stop_block(output)
            if block is None:
                break
            stops.append(block)
            rc, output = self.fleet.run(block[-1].strip(), "go-on")
        self.assertIsNone(fleet_kit.stop_block(output), output[-3000:])
        # The quarantined srv09 stopped nothing again; srv16, whose third step fails, stopped the second run.
        self.assertEqual(len(stops), 1, stops)
        self.assertIn("srv16, quarantined: 0000:05:00.0: step 3 (opatmmtool, exit status 3)", "\n".join(stops[0]))
        data = self.fleet.summary("upgrade")
        self.assertEqual(data["not_reached"], [])
        self.assertEqual(data["deferred"], ["srv20"])
        self.assertEqual(sorted(data["quarantined"]), ["srv09", "srv16"])
        for name in self.outdated_not_failing():
            server = self.server(name)
            if name == "srv23":
                self.assertEqual(server.flash_calls(), [], "held")
            elif name == "srv24":
                self.assertEqual([c for c in server.flash_calls() if B in c], [], "held")
                self.assertEqual(len(server.flash_calls()), 3)
            else:
                adapters = len([d for d in server.expected_devices() if d["action"] == "upgrade"])
                self.assertEqual(len(server.flash_calls()), 3 * adapters, name)
        hosts = self.hosts("fleet")
        self.assertEqual(hosts["srv23"]["status"], "held")
        self.assertEqual([d["result"] for d in hosts["srv24"]["devices"]], ["reboot_pending", "held"])
        self.assertEqual(hosts["srv20"]["status"], "deferred")

    def test_3_a_second_run_flashes_nothing_and_does_not_stop(self):
        before = self.fleet.flash_counts()
        # A wrong variable on the first server only: that server is left out and fails, and no other
        # server is judged by its value.
        self.fleet.host_vars["srv01"] = dict(vorex_reboot="ansibel")
        self.fleet.write_inventory()
        try:
            rc, output = self.fleet.playbook("upgrade", "-e", "vorex_serial=25%")
        finally:
            del self.fleet.host_vars["srv01"]
            self.fleet.write_inventory()
        self.assertEqual(rc, 2, output[-3000:])  # srv22 has no package directory
        self.assertEqual([name for name, counts in sorted(fleet_kit.recap(output).items()) if counts["failed"]],
                         ["srv01", "srv22"])
        self.assertIn('fatal: [srv01]: FAILED! => {"changed": false, "msg": "Validation of arguments failed:\\nvalue of '
                      'vorex_reboot must be one of: none, slurm, ansible, got: ansibel"}', output)
        self.assertEqual(output.count("left out of this run"), 1, output[-3000:])
        self.assertIn("srv01, left out of this run", output)
        self.assertIsNone(fleet_kit.stop_block(output))
        self.assertEqual(self.fleet.flash_counts(), before)
        recap = fleet_kit.recap(output)
        self.assertEqual([name for name, counts in recap.items() if counts["changed"]], [])
        hosts = self.hosts("fleet")
        # The holds given by the first run are kept; the quarantines say what failed.
        self.assertEqual(hosts["srv23"]["status"], "held")
        self.assertEqual(hosts["srv16"]["status"], "quarantined")
        self.assertIn("0000:05:00.0: step 3 (opatmmtool", hosts["srv16"]["message"])
        self.assertEqual(self.fleet.summary("upgrade")["deferred"], ["srv20"])

    def test_4_a_busy_server_is_tried_again_within_the_play(self):
        srv20 = self.server("srv20")
        # The verify at the start finds it busy, and the upgrade's first try; the second try flashes it.
        watcher = self.fleet.release_lock_after_busy_runs(srv20, 2)
        rc, output = self.fleet.playbook("upgrade", "-e", "vorex_busy_retries=3", "-e", "vorex_busy_delay=2")
        watcher.join()
        self.assertEqual(rc, 2, output[-3000:])
        self.assertEqual(len(srv20.flash_calls()), 3)
        self.assertEqual(self.fleet.summary("upgrade")["flashed"], [dict(host="srv20", address=A)])
        self.assertEqual(self.hosts("fleet")["srv20"]["status"], "reboot_pending")

    def test_5_a_release_flashes_the_quarantined_server_again(self):
        srv09 = self.server("srv09")
        srv09.set_tool_status("hfi1_eprom", 0)  # mended
        before = len(srv09.flash_calls())
        rc, output = self.fleet.playbook("upgrade", "-e", "vorex_release=srv09")
        self.assertEqual(rc, 2, output[-3000:])
        self.assertEqual(len(srv09.flash_calls()), before + 3)
        state = self.fleet.state()["servers"]
        self.assertIsNone(state["srv09"]["quarantine"])
        self.assertEqual([e["result"] for e in state["srv09"]["adapters"][A]["history"]], ["failed", "flashed"])
        self.assertTrue(state["srv16"]["quarantine"])

    def test_6_holds_are_lifted_by_an_empty_list(self):
        srv24 = self.server("srv24")
        # Held the whole time, srv24's second adapter still runs its old version.
        self.assertEqual(srv24.running_version_now(B), "1.2.3")
        rc, output = self.fleet.playbook("upgrade", vorex_hold=[])
        self.assertEqual(rc, 2, output[-3000:])
        self.assertEqual(len(self.server("srv23").flash_calls()), 3)
        self.assertEqual(len([c for c in srv24.flash_calls() if B in c]), 2)
        self.assertEqual(srv24.running_version_now(B), "1.4.0")
        self.assertEqual(sorted((e["host"], e["address"]) for e in self.fleet.summary("upgrade")["flashed"]),
                         [("srv23", B), ("srv24", B)])

    def test_7_a_reboot_pending_stays_across_runs_until_a_new_boot_id(self):
        pending = sorted(self.fleet.summary("fleet")["reboot_required"])
        # Every server flashed by any of the runs so far, not only by the last one.
        self.assertEqual(pending, sorted(self.outdated_not_failing() + ["srv09", "srv20"]))
        since = self.fleet.state()["servers"]["srv01"]["adapters"][A]["reboot_pending"]["since"]
        rc, output = self.fleet.playbook("verify")
        self.assertEqual(sorted(self.fleet.summary("fleet")["reboot_required"]), pending)
        self.assertEqual(self.fleet.state()["servers"]["srv01"]["adapters"][A]["reboot_pending"]["since"], since)

        self.server("srv01").reboot()
        self.server("srv02").reboot()
        # srv04 reboots, and its adapter comes up with the old firmware.
        self.server("srv04").reboot()
        self.server("srv04").set_running_version("1.2.3")
        rc, output = self.fleet.playbook("verify")
        self.assertEqual(rc, 2, output[-3000:])
        hosts = self.hosts("fleet")
        self.assertEqual([d["result"] for d in hosts["srv01"]["devices"]], ["updated"])
        self.assertEqual([d["result"] for d in hosts["srv02"]["devices"]], ["updated", "updated"])
        self.assertEqual(hosts["srv04"]["status"], "quarantined")
        self.assertIn("rebooted, but runs 1.2.3, not the flashed 1.4.0: the new firmware did not take",
                      hosts["srv04"]["message"])
        self.assertEqual(sorted(self.fleet.summary("fleet")["reboot_required"]),
                         sorted(set(pending) - {"srv01", "srv02", "srv04"}))

    def test_8_a_limit_run_keeps_the_rest_of_the_state(self):
        before = self.fleet.state()["servers"]
        self.server("srv06").reboot()
        rc, output = self.fleet.playbook("verify", "--limit", "srv06")
        self.assertEqual(rc, 0, output[-3000:])
        after = self.fleet.state()["servers"]
        self.assertEqual(sorted(after), sorted(before))
        for name in before:
            if name != "srv06":
                self.assertEqual(json.dumps(after[name], sort_keys=True), json.dumps(before[name], sort_keys=True),
                                 name)
        self.assertNotEqual(after["srv06"]["last_seen"], "")
        self.assertEqual([a["result"] for a in after["srv06"]["adapters"].values()], ["updated", "updated"])
        data = self.fleet.summary("fleet")
        self.assertEqual(data["servers"], len(self.fleet.servers))
        self.assertIn("srv04", data["quarantined"])

    def test_9_the_fleet_state_keeps_the_image_sums_of_vorex_flash_history(self):
        srv01 = self.server("srv01")
        history = os.path.join(srv01.root, "var", "lib", "vorex", "history.jsonl")
        if not os.path.exists(history):
            self.skipTest("this vorex writes no flash history")
        entry = [e for e in self.fleet.state()["servers"]["srv01"]["adapters"][A]["history"]
                 if e["result"] == "flashed"][0]
        sums = []
        for path in sorted(glob.glob(os.path.join(srv01.package, "nic_fw", "e8a5-1.4.0-*"))):
            with open(path, "rb") as stream:
                sums.append(hashlib.sha256(stream.read()).hexdigest())
        self.assertEqual(len(sums), 3)
        self.assertEqual(sorted(image["sha256"] for image in entry["images"]), sorted(sums))
        self.assertEqual(entry["vorex_result"], "whole")
        with open(history) as stream:
            runs = set(json.loads(line)["run"] for line in stream if line.strip())
        self.assertIn(entry["vorex_run"], runs)


if __name__ == "__main__":
    VOREX, WORKDIR = fleet_kit.parse_arguments()
    unittest.main(verbosity=2)
