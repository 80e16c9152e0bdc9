# The fleet state catching up with each server's flash history: what a lost session wrote, a flashing
# that never ended, a session lost in the upgrade, a history vorex could not write, the run that set a
# standing, and a Slurm node left as the site set it.

import unittest

import collection_path  # noqa: F401  (makes the collection importable)
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_rollout as vr
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_state as vs
from test_vorex_state import discovery, flashed_run, fresh

A, B = "0000:05:00.0", "0000:81:00.0"
T1, T2, T3 = "2026-12-18T10:00:00Z", "2026-12-19T10:00:00Z", "2026-12-20T10:00:00Z"


def line(run, address, result, to="1.4.0", time="2026-12-18T09:00:00Z", **extra):
    record = dict(time=time, run=run, vorex="1.6.0", mode="-u", package_dir="/opt/p", address=address,
                  result=result, to=to, images=[dict(name="x.bin", size=4, sha256="0" * 64)],
                  steps=[] if result == "begun" else [dict(tool="hfi1_eprom", exit_status=0, seconds=1)])
    record["from"] = "1.2.3"
    record.update(extra)
    return record


def read(*lines, **marks):
    """A history_read of the modules: the lines, read from start to end."""
    return dict(start=marks.get("start", dict(size=0, run="")), end=marks.get("end", dict(size=100 * len(lines),
                                                                                          run=lines[-1]["run"])),
                records=list(lines), complete=True)


def seen(boot, history, *devices, **extra):
    result = discovery(boot, *(devices or (fresh(running="1.4.0", action="rewrite"),)))
    result.update(history_read=history, **extra)
    return {"discovery": result}


class CatchUpTest(unittest.TestCase):
    def state(self, *devices):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"discovery": discovery("boot-1", *(devices or (fresh(),)))}, T1, "r1")
        return state

    def test_what_the_last_line_of_a_run_and_adapter_makes_of_it(self):
        failed = dict(failed_step=2, steps=[dict(tool="hfi1_eprom", exit_status=0), dict(tool="hfi1_eprom", exit_status=3)])
        cases = [
            # name, the lines, adapter standing, server standing, pending version
            ("whole", [line("v1", A, "begun"), line("v1", A, "whole")], "reboot_pending", "reboot_pending", "1.4.0"),
            ("begun, never ended", [line("v1", A, "begun")], "interrupted", "quarantined", None),
            ("failed", [line("v1", A, "begun"), line("v1", A, "failed", **failed)], "quarantined", "quarantined",
             None),
            ("written, read back otherwise", [line("v1", A, "written", read_back="1.2.3")], "quarantined",
             "quarantined", None),
            ("refused: nothing written", [line("v1", A, "refused", reason="identity")], "none", "ok", None),
            ("an earlier failure mended by a later whole flash", [line("v0", A, "failed", **failed),
                                                                  line("v1", A, "whole")],
             "quarantined", "quarantined", "1.4.0"),
            ("an adapter the state does not know", [line("v1", B, "begun")], "none", "ok", None),
        ]
        for name, lines, adapter, status, pending in cases:
            with self.subTest(name):
                state = self.state()
                vs.merge_server(state, "srv01", seen("boot-1", read(*lines)), T2, "r2")
                record = state["servers"]["srv01"]
                self.assertEqual(vs.adapter_standing(record, A)[0], adapter)
                self.assertEqual(vs.standing(record)[0], status)
                self.assertEqual((record["adapters"][A]["reboot_pending"] or {}).get("version"), pending)
                if status == "quarantined":
                    self.assertEqual(record["since_run"]["quarantined"], "r2")
                    self.assertEqual(vs.due(record), (False, "quarantined"))

    def test_the_messages_say_what_vorex_did(self):
        state = self.state(fresh(), fresh(B))
        failed = line("v1", B, "failed", failed_step=1, steps=[dict(tool="hfi1_eprom", exit_status=3)])
        vs.merge_server(state, "srv01", seen("boot-1", read(line("v1", A, "begun"), failed),
                                             fresh(running="1.2.3"), fresh(B)), T2, "r2")
        message = vs.standing(state["servers"]["srv01"])[1]
        self.assertIn("0000:05:00.0: vorex run v1 began flashing 1.4.0 at 2026-12-18T09:00:00Z and never ended: "
                      "the adapter may hold a partly written image", message)
        self.assertIn("0000:81:00.0: step 1 (hfi1_eprom, exit status 3): vorex run v1 failed to flash 1.4.0 at step 1",
                      message)
        entries = state["servers"]["srv01"]["adapters"][B]["history"]
        self.assertEqual([(e["result"], e["vorex_result"], e["vorex_run"], e["run"]) for e in entries],
                         [("failed", "failed", "v1", "r2")])

    def test_a_line_is_taken_once_and_a_final_line_read_later_replaces_its_begun(self):
        state = self.state()
        first = read(line("v1", A, "begun"))
        vs.merge_server(state, "srv01", seen("boot-1", first), T2, "r2")
        vs.merge_server(state, "srv01", seen("boot-1", first), T2, "r2b")
        record = state["servers"]["srv01"]
        self.assertEqual(len(record["adapters"][A]["history"]), 1)
        self.assertEqual(vs.adapter_standing(record, A)[0], "interrupted")
        # The run did end after the read that saw its begun line (vorex ran on without the session).
        vs.merge_server(state, "srv01", seen("boot-1", read(line("v1", A, "begun"), line("v1", A, "whole"))),
                        T3, "r3")
        self.assertIsNone(record["quarantine"])
        self.assertEqual(vs.adapter_standing(record, A)[0], "reboot_pending")
        self.assertEqual([e["vorex_result"] for e in record["adapters"][A]["history"]], ["whole"])

    def test_the_upgrade_module_own_records_are_not_taken_twice(self):
        state = self.state()
        own = line("v1", A, "whole")
        run = flashed_run("boot-1", history=own)
        run["history_read"] = read(line("v1", A, "begun"), own)
        vs.merge_server(state, "srv01", {"upgrade": run}, T2, "r2")
        adapter = state["servers"]["srv01"]["adapters"][A]
        self.assertEqual([e["result"] for e in adapter["history"]], ["flashed"])
        self.assertEqual(adapter["reboot_pending"]["since"], T2)

    def test_a_flash_written_before_the_last_boot_runs_already(self):
        booted = 1797586800  # 2026-12-18T09:40:00Z, after the flash at 09:00
        cases = [(booted, "updated", None), (None, "reboot_pending", "1.4.0"),
                 (booted - 7200, "reboot_pending", "1.4.0")]
        for booted_at, adapter, pending in cases:
            with self.subTest(booted_at):
                state = self.state()
                vs.merge_server(state, "srv01", seen("boot-1", read(line("v1", A, "whole")), booted_at=booted_at),
                                T2, "r2")
                record = state["servers"]["srv01"]
                self.assertEqual(vs.adapter_standing(record, A)[0], adapter)
                self.assertEqual((record["adapters"][A]["reboot_pending"] or {}).get("version"), pending)

    def test_the_mark_moves_on_only_where_the_read_began(self):
        state = self.state()
        record = state["servers"]["srv01"]
        vs.merge_server(state, "srv01", seen("boot-1", read(line("v1", A, "refused"), end=dict(size=300, run="v1"))),
                        T2, "r2")
        self.assertEqual(record["history_mark"], dict(size=300, run="v1"))
        # A read from another place (a stale mark) is taken in, but leaves the mark.
        stale = read(line("v2", A, "refused"), start=dict(size=100, run="v0"), end=dict(size=500, run="v2"))
        vs.merge_server(state, "srv01", seen("boot-1", stale), T2, "r3")
        self.assertEqual(record["history_mark"], dict(size=300, run="v1"))
        self.assertEqual(len(record["adapters"][A]["history"]), 2)
        onward = read(line("v3", A, "refused"), start=dict(size=300, run="v1"), end=dict(size=600, run="v3"))
        vs.merge_server(state, "srv01", seen("boot-1", onward), T3, "r4")
        self.assertEqual(record["history_mark"], dict(size=600, run="v3"))

    def test_a_busy_or_failed_discovery_reads_nothing(self):
        state = self.state()
        busy = dict(busy=True, discovery_failed=True, devices=[], history_read=read(line("v1", A, "begun")))
        vs.merge_server(state, "srv01", {"discovery": busy}, T2, "r2")
        self.assertEqual(vs.adapter_standing(state["servers"]["srv01"], A)[0], "due")


class LostTest(unittest.TestCase):
    def test_a_session_lost_in_the_upgrade_and_the_history_read_at_the_next_contact(self):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"discovery": discovery("boot-1", fresh())}, T1, "r1")
        lost = {"upgrade": dict(unreachable=True, msg="Failed to connect to the host via ssh: Connection timed out")}
        vs.merge_server(state, "srv01", lost, T1, "r1")
        record = state["servers"]["srv01"]
        self.assertEqual(vs.standing(record)[0], "lost")
        self.assertIn("Connection timed out", record["message"])
        self.assertEqual(record["since_run"], {"lost": "r1"})
        self.assertTrue(vr.failure_of(lost).startswith("lost: the session was lost during the upgrade"))
        # The next run reaches it, finds the new version and reads what vorex wrote.
        vs.merge_server(state, "srv01", seen("boot-1", read(line("v1", A, "begun"), line("v1", A, "whole"))),
                        T2, "r2")
        self.assertEqual(vs.standing(record)[0], "reboot_pending")
        self.assertEqual(record["since_run"], {})
        self.assertEqual(record["adapters"][A]["history"][-1]["vorex_run"], "v1")
        self.assertFalse(vs.due(record)[0])

    def test_the_stop_block_names_a_lost_server(self):
        state = vs.empty_state()
        failed = {"srv02": "lost: the session was lost during the upgrade (timed out)"}
        block = vr.stop_block(1, 3, ["srv01", "srv02"], failed, state, ["srv03"], [], 0,
                              ["ansible-playbook", "rarud.vorex.upgrade"], "/srv")
        text = "\n".join(block)
        self.assertIn("  srv02: lost: the session was lost during the upgrade (timed out)", block)
        self.assertIn("Lost: srv02: vorex went on there without the session", text)
        self.assertEqual(block[-1], "  ansible-playbook rarud.vorex.upgrade")


class StandingRunTest(unittest.TestCase):
    def test_the_run_that_set_each_standing(self):
        state = vs.empty_state()
        vs.merge_server(state, "srv01", {"discovery": discovery("b", fresh())}, T1, "r1")
        record = state["servers"]["srv01"]
        busy = {"upgrade": dict(busy=True, deferred=True, upgrade_failed=False, msg="deferred")}
        vs.merge_server(state, "srv01", busy, T1, "r1")
        vs.merge_server(state, "srv01", dict(busy, upgrade=dict(busy["upgrade"], result_id="x")), T2, "r2")
        self.assertEqual(record["since_run"], {"deferred": "r1"})
        vs.apply_holds(state, {"srv01": "srv01"}, "r3")
        vs.apply_holds(state, {"srv01": "srv01"}, "r4")
        self.assertEqual(record["since_run"]["held"], "r3")
        vs.merge_server(state, "srv01", {"upgrade": flashed_run(result="failed")}, T3, "r5")
        self.assertEqual(record["since_run"], {"held": "r3", "quarantined": "r5"})
        vs.release(state, "srv01", T3, "r6")
        vs.apply_holds(state, {"srv01": []}, "r6")
        self.assertEqual(record["since_run"], {"held": ""})


class HistoryFailedTest(unittest.TestCase):
    def test_a_history_vorex_could_not_write_is_kept_until_a_run_writes_it(self):
        state = vs.empty_state()
        warning = "vorex: warning: flash history /var/lib/vorex/history.jsonl not written: No space left on device"
        vs.merge_server(state, "srv01", {"upgrade": dict(flashed_run(), rc=0, history_failed=True,
                                                         history_warnings=[warning])}, T1, "r1")
        record = state["servers"]["srv01"]
        self.assertEqual((record["history_failed"], record["history_warning"]), (True, warning))
        # A run that flashed nothing leaves it; one whose vorex -u wrote its history ends it.
        vs.merge_server(state, "srv01", {"upgrade": dict(devices=[], upgrade_failed=False, rc=None)}, T2, "r2")
        self.assertTrue(record["history_failed"])
        vs.merge_server(state, "srv01", {"upgrade": dict(flashed_run(), rc=0)}, T3, "r3")
        self.assertEqual((record["history_failed"], record["history_warning"]), (False, ""))


class SlurmReasonTest(unittest.TestCase):
    def test_a_node_left_as_the_site_set_it_stays_reboot_pending_with_its_reason(self):
        state = vs.empty_state()
        steps = {"upgrade": flashed_run("boot-1"),
                 "slurm_reboot": dict(changed=False, node="n1", site_reason="bad DIMM, ticket 4711",
                                      node_state="IDLE+DRAIN")}
        vs.merge_server(state, "n1", steps, T1, "r1")
        record = state["servers"]["n1"]
        self.assertEqual(record["slurm_reason"], "bad DIMM, ticket 4711")
        self.assertIsNone(record["reboot"])
        status, message = vs.standing(record)
        self.assertEqual(status, "reboot_pending")
        self.assertIn("the Slurm node is left as the site set it: bad DIMM, ticket 4711", message)
        # Rebooted by the site, the new firmware runs, and the reason is the site's own business again.
        vs.merge_server(state, "n1", {"discovery": discovery("boot-2", fresh(running="1.4.0", action="rewrite"))},
                        T2, "r2")
        self.assertEqual((vs.standing(record)[0], record["slurm_reason"]), ("ok", ""))


if __name__ == "__main__":
    unittest.main()
