# The fleet state: merging across runs, reboots judged by boot id, quarantine and release, holds, what is due.

import json
import os
import shutil
import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_state as vs
from test_vorex_fleet import upgrade_device

A, B = "0000:05:00.0", "0000:81:00.0"
T1, T2, T3 = "2026-12-18T10:00:00Z", "2026-12-19T10:00:00Z", "2026-12-20T10:00:00Z"


def discovery(boot, *devices):
    return dict(devices=list(devices), boot_id=boot, discovery_failed=False, busy=False, no_adapter=False)


def fresh(address=A, running="1.2.3", action="upgrade"):
    device = upgrade_device(address, "none", action=action, running=running)
    for key in ("result", "reason", "running_version_after", "action_after"):
        device.pop(key)
    return device


def flashed_run(boot="boot-1", result="flashed", failure=None, history=None):
    device = upgrade_device(A, result)
    if failure:
        device["failure"] = failure
    if history:
        device["history"] = history
    return dict(devices=[device], boot_id=boot, upgrade_failed=result == "failed", msg="m")


class MergeTest(unittest.TestCase):
    def test_a_run_changes_only_the_servers_it_reached(self):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"discovery": discovery("b", fresh())}, T1, "r1")
        vs.merge_server(state, "srv02", {"discovery": discovery("b", fresh(running="1.4.0", action="rewrite"))},
                        T1, "r1")
        before = json.dumps(state["servers"]["srv02"], sort_keys=True)
        vs.merge_server(state, "srv01", {"upgrade": flashed_run()}, T2, "r2")
        self.assertEqual(json.dumps(state["servers"]["srv02"], sort_keys=True), before)
        self.assertEqual(state["servers"]["srv01"]["last_seen"], T2)
        self.assertEqual(state["servers"]["srv01"]["adapters"][A]["running_version"], "1.4.0")

    def test_each_result_is_merged_once(self):
        state = vs.empty_state()
        run = dict(flashed_run(), result_id="one")
        for attempt in range(3):
            vs.merge_server(state, "srv01", {"upgrade": run}, T1, "r1")
        self.assertEqual(len(state["servers"]["srv01"]["adapters"][A]["history"]), 1)

    def test_a_server_that_was_not_looked_at_keeps_its_adapters(self):
        cases = [
            ("busy", dict(busy=True, failed=True, devices=[], msg="another vorex run")),
            ("failure hidden by failed_when", dict(failed=False, discovery_failed=True, devices=[], msg="x")),
            ("unreachable", dict(unreachable=True, msg="ssh")),
            ("module failure", dict(failed=False, module_stderr="Traceback")),
        ]
        for name, result in cases:
            with self.subTest(name):
                state = vs.empty_state()
                vs.merge_server(state, "srv01", {"discovery": discovery("b", fresh())}, T1, "r1")
                vs.merge_server(state, "srv01", {"discovery": result}, T2, "r2")
                record = state["servers"]["srv01"]
                self.assertEqual(list(record["adapters"]), [A])
                self.assertNotEqual(record["status"], "ok")
                self.assertEqual(record["last_seen"], T1 if name == "unreachable" else T2)

    def test_another_card_at_an_address_starts_anew(self):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"upgrade": flashed_run()}, T1, "r1")
        other = dict(fresh(), subdevid="E8A7", card_type="e8a7")
        vs.merge_server(state, "srv01", {"discovery": discovery("boot-1", other)}, T2, "r2")
        adapter = state["servers"]["srv01"]["adapters"][A]
        self.assertIsNone(adapter["reboot_pending"])
        self.assertEqual(adapter["card_type"], "e8a7")
        self.assertEqual(len(adapter["history"]), 1)

    def test_the_history_keeps_what_vorex_recorded(self):
        record = dict(time="2026-12-18T09:59:58Z", run="vorex-run-7", mode="-u", address=A, result="whole",
                      images=[dict(name="a.bin", size=3, sha256="ab" * 32, extra="x")],
                      steps=[dict(tool="hfi1_eprom", exit_status=0, seconds=1.5)])
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"upgrade": flashed_run(history=record)}, T1, "r1")
        entry = state["servers"]["srv01"]["adapters"][A]["history"][0]
        self.assertEqual((entry["result"], entry["vorex_result"], entry["vorex_run"], entry["run"]),
                         ("flashed", "whole", "vorex-run-7", "r1"))
        self.assertEqual(entry["images"], [dict(name="a.bin", size=3, sha256="ab" * 32)])
        self.assertEqual(entry["time"], "2026-12-18T09:59:58Z")


class RebootTest(unittest.TestCase):
    def after_flash(self):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"upgrade": flashed_run("boot-1")}, T1, "r1")
        return state

    def test_pending_until_another_boot_with_the_flashed_version(self):
        cases = [
            ("not rebooted", "boot-1", "1.4.0", "reboot_pending", False),
            ("boot id unknown", "", "1.4.0", "reboot_pending", False),
            ("rebooted, runs the flashed version", "boot-2", "1.4.0", "updated", False),
            ("rebooted, the new firmware did not take", "boot-2", "1.2.3", "quarantined", True),
        ]
        for name, boot, running, result, quarantined in cases:
            with self.subTest(name):
                state = self.after_flash()
                action = "rewrite" if running == "1.4.0" else "upgrade"
                vs.merge_server(state, "srv01", {"discovery": discovery(boot, fresh(running=running, action=action))},
                                T2, "r2")
                record = state["servers"]["srv01"]
                self.assertEqual(vs.adapter_standing(record, A)[0], result)
                self.assertEqual(bool(record["quarantine"]), quarantined)
                self.assertEqual(vs.reboot_pending(record), result == "reboot_pending")

    def test_pending_across_runs_that_do_not_reboot(self):
        state = self.after_flash()
        for run, when in (("r2", T2), ("r3", T3)):
            seen = discovery("boot-1", fresh(running="1.4.0", action="rewrite"))
            vs.merge_server(state, "srv01", {"discovery": seen}, when, run)
        self.assertEqual(state["servers"]["srv01"]["adapters"][A]["reboot_pending"]["since"], T1)
        self.assertEqual(vs.standing(state["servers"]["srv01"])[0], "reboot_pending")

    def test_an_upgrade_that_finds_the_server_rebooted_judges_first(self):
        state = self.after_flash()
        run = dict(devices=[dict(upgrade_device(A, "none", action="rewrite", running="1.4.0"))],
                   boot_id="boot-2", upgrade_failed=False)
        vs.merge_server(state, "srv01", {"upgrade": run}, T2, "r2")
        adapter = state["servers"]["srv01"]["adapters"][A]
        self.assertEqual([e["result"] for e in adapter["history"]], ["flashed", "updated"])


class QuarantineTest(unittest.TestCase):
    def failed(self):
        state = vs.empty_state()
        failure = dict(step=2, tool="hfi1_eprom", tool_status="exit status 3",
                       message="[ERROR] 0000:05:00.0: step 2 of hfi1_eprom failed")
        vs.merge_server(state, "srv05", {"upgrade": flashed_run(result="failed", failure=failure)}, T1, "r1")
        return state

    def test_a_failed_flash_quarantines_until_released(self):
        state = self.failed()
        record = state["servers"]["srv05"]
        self.assertEqual(vs.due(record), (False, "quarantined"))
        status, message = vs.standing(record)
        self.assertEqual(status, "quarantined")
        self.assertIn("step 2 (hfi1_eprom, exit status 3): [ERROR] 0000:05:00.0: step 2", message)
        # A later discovery does not end it.
        vs.merge_server(state, "srv05", {"discovery": discovery("b", fresh())}, T2, "r2")
        self.assertFalse(vs.due(record)[0])
        self.assertEqual(vs.release(state, "srv01,srv05", T2, "r3"), ["srv05"])
        self.assertEqual(vs.due(record), (True, "%s: upgrade" % A))

    def test_release_of_all_and_once_per_run(self):
        state = self.failed()
        vs.merge_server(state, "srv06", {"upgrade": flashed_run(result="failed")}, T1, "r1")
        self.assertEqual(vs.release(state, ["all"], T2, "r2"), ["srv05", "srv06"])
        # Failing again in the same run, it stays quarantined though the run asked to release it.
        vs.merge_server(state, "srv05", {"upgrade": flashed_run(result="failed")}, T2, "r2")
        self.assertEqual(vs.release(state, ["all"], T2, "r2"), [])
        self.assertTrue(state["servers"]["srv05"]["quarantine"])


class HoldTest(unittest.TestCase):
    def test_entries(self):
        cases = [
            (None, []),
            ("srv01", [("srv01", None)]),
            ("srv01:0000:81:00.0, srv02", [("srv01", B), ("srv02", None)]),
            (["srv01:0000:81:00.0", "srv03:0000:05:00.0"], [("srv01", B), ("srv03", A)]),
            ("", []),
        ]
        for value, entries in cases:
            self.assertEqual(vs.hold_entries(value), entries, value)

    def test_holds_are_kept_and_replaced_only_where_given(self):
        state = vs.empty_state()
        for name in ("srv01", "srv02"):
            vs.merge_server(state, name, {"discovery": discovery("b", fresh(), fresh(B))}, T1, "r1")
        vs.apply_holds(state, {"srv01": "srv01:0000:81:00.0,srv02", "srv02": "srv01:0000:81:00.0,srv02"})
        one, two = state["servers"]["srv01"], state["servers"]["srv02"]
        self.assertEqual((vs.adapter_standing(one, A)[0], vs.adapter_standing(one, B)[0]), ("due", "held"))
        self.assertTrue(vs.due(one)[0])
        self.assertEqual(vs.due(two), (False, "held by vorex_hold"))
        self.assertEqual(vs.standing(two)[0], "held")
        # A run that does not set vorex_hold keeps them; one that sets it for srv02 only lifts srv02's.
        vs.apply_holds(state, {})
        self.assertTrue(vs.held(two))
        vs.apply_holds(state, {"srv02": []})
        self.assertFalse(vs.held(two))
        self.assertTrue(vs.held(one, B))

    def test_an_address_hold_with_everything_else_current_is_not_due(self):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"discovery": discovery("b", fresh(A, "1.4.0", "rewrite"), fresh(B))},
                        T1, "r1")
        vs.apply_holds(state, {"srv01": ["srv01:0000:81:00.0"]})
        self.assertEqual(vs.due(state["servers"]["srv01"]), (False, "nothing due"))


class FileTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(collection_path.SCRATCH, "state")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.path = os.path.join(self.dir, vs.STATE_FILE)

    def test_saved_atomically_and_read_back(self):
        self.assertEqual(vs.load(self.path), vs.empty_state())
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"discovery": discovery("b", fresh())}, T1, "r1")
        with vs.locked(self.path):
            vs.save(self.path, state)
        self.assertEqual(vs.load(self.path), json.loads(json.dumps(state)))
        self.assertEqual(sorted(os.listdir(self.dir)), [vs.STATE_FILE, vs.STATE_FILE + ".lock"])

    def test_a_damaged_state_is_refused_not_replaced(self):
        for text in ("{not json", "[]", '{"servers": []}'):
            with open(self.path, "w") as stream:
                stream.write(text)
            with self.assertRaises(vs.StateError):
                vs.load(self.path)


if __name__ == "__main__":
    unittest.main()
