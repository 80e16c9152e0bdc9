# The fleet summaries drawn from the fleet state: server statuses, their order, counts, the CSV and the HTML page.

import csv
import io
import os
import shutil
import unittest

import collection_path
import release_fixture
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_fleet as vf
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_state as vs
from test_vorex_report import device_xml, report_xml

NOW = "2026-12-18T10:00:00Z"


def upgrade_device(address, result, action="upgrade", card="e8a5", running="1.2.3"):
    return dict(address=address, card_type=card, product="HFA", venid="8086", devid="24F0",
                subvenid="8086", subdevid=card.upper(), running_version=running,
                offered_version="1.4.0", action=action, result=result, reason="why",
                running_version_after="1.4.0" if result == "flashed" else running,
                action_after="rewrite" if result == "flashed" else action)


def merged(results, run="20261218T100000Z-1"):
    """A state with each {host: {step: result}} merged."""
    state = vs.empty_state()
    for name, steps in results.items():
        vs.merge_server(state, name, steps, NOW, run)
    return state


class UpgradeStatusTest(unittest.TestCase):
    def test_statuses(self):
        cases = [
            ("due, not reached", {}, True, "not_reached"),
            ("nothing due", {}, False, "never_seen"),
            ("session lost", {"upgrade": {"unreachable": True, "msg": "ssh"}}, True, "lost"),
            ("the flashing outlived the wait", {"upgrade": {"failed": True, "msg": "async task did not complete",
                                                            "async_result": {"finished": 0}}}, True, "lost"),
            ("busy after every try", {"upgrade": {"busy": True, "deferred": True, "upgrade_failed": False}}, True,
             "deferred"),
            ("drain waited in vain", {"drain": {"deferred": True, "msg": "jobs"},
                                      "upgrade": {"skipped": True}}, True, "deferred"),
            ("failed", {"upgrade": {"failed": False, "upgrade_failed": True, "msg": "x"}}, True, "failed"),
            ("no adapter", {"upgrade": {"no_adapter": True, "upgrade_failed": False, "devices": []}}, True,
             "no_adapter"),
            ("nothing to flash", {"upgrade": {"devices": [], "upgrade_failed": False}}, True, "ok"),
            ("the module did not end by itself", {"upgrade": {"failed": False, "msg": "MODULE FAILURE",
                                                              "module_stderr": "Traceback"}}, True, "failed"),
            ("reboot failed", {"upgrade": dict(devices=[upgrade_device("0000:05:00.0", "flashed")],
                                               upgrade_failed=False),
                               "reboot": {"failed": True, "msg": "timed out"}}, True, "failed"),
        ]
        for name, steps, due, status in cases:
            with self.subTest(name):
                state = merged({"srv": steps})
                hosts = vf.upgrade_hosts(state, ["srv"], {"srv": steps}, ["srv"] if due else [])
                self.assertEqual(hosts[0]["status"], status)


class SummaryTest(unittest.TestCase):
    def results(self):
        return {
            "b-ok": {"upgrade": dict(devices=[upgrade_device("0000:05:00.0", "flashed"),
                                              upgrade_device("0000:81:00.0", "held_back", card="e8a7")],
                                     reboot_required=True, upgrade_failed=False, boot_id="b1")},
            "a-ok": {"upgrade": dict(devices=[upgrade_device("0000:05:00.0", "none", action="rewrite",
                                                             running="1.4.0")], upgrade_failed=False)},
            "c-busy": {"upgrade": dict(busy=True, deferred=True, upgrade_failed=False, msg="another vorex run")},
            "d-failed": {"upgrade": dict(upgrade_failed=True, msg="step 1 failed",
                                         devices=[dict(upgrade_device("0000:05:00.0", "failed"),
                                                       failure=dict(step=1, tool="hfi1_eprom",
                                                                    tool_status="exit status 3",
                                                                    message="[ERROR] 0000:05:00.0 step 1"))])},
            "e-later": {},
            "f-none": {"upgrade": dict(no_adapter=True, msg="no adapter", upgrade_failed=False, devices=[])},
        }

    def data(self):
        results = self.results()
        state = merged(results)
        return vf.summary("upgrade", vf.upgrade_hosts(state, sorted(results) + ["g-never"], results,
                                                      ["b-ok", "c-busy", "d-failed", "e-later"]), "now")

    def test_upgrade_summary(self):
        data = self.data()
        self.assertEqual([h["host"] for h in data["hosts"]],
                         ["d-failed", "c-busy", "e-later", "b-ok", "f-none", "g-never", "a-ok"])
        self.assertEqual(data["flashed"], [dict(host="b-ok", address="0000:05:00.0")])
        self.assertEqual(data["failed"], [dict(host="d-failed", address="0000:05:00.0")])
        self.assertEqual(data["held_back"], [dict(host="b-ok", address="0000:81:00.0")])
        self.assertEqual(data["failed_servers"], ["d-failed"])
        self.assertEqual(data["deferred"], ["c-busy"])
        self.assertEqual(data["not_reached"], ["e-later"])
        self.assertEqual(data["quarantined"], ["d-failed"])
        self.assertEqual(data["reboot_required"], ["b-ok"])
        self.assertEqual(data["counts"]["action"], {"rewrite": 1, "upgrade": 3})
        self.assertEqual(data["counts"]["card_type"], {"e8a5": 3, "e8a7": 1})
        # The versions after the rollout: the flashed adapter runs 1.4.0 now.
        self.assertEqual(data["counts"]["running_version"], {"1.2.3": 2, "1.4.0": 2})
        self.assertEqual(data["counts"]["result"], {"failed": 1, "flashed": 1, "held_back": 1, "none": 1})
        self.assertEqual((data["servers"], data["adapters"]), (7, 4))
        failed = data["hosts"][0]
        self.assertIn("step 1 (hfi1_eprom, exit status 3): [ERROR] 0000:05:00.0 step 1", failed["message"])

    def test_fleet_summary_shows_the_standing(self):
        state = merged(self.results())
        data = vf.summary("fleet", vf.fleet_hosts(state, ["a-ok", "b-ok", "c-busy", "d-failed"]), "now")
        by_host = dict((h["host"], h) for h in data["hosts"])
        self.assertEqual(by_host["d-failed"]["status"], "quarantined")
        self.assertEqual(by_host["b-ok"]["status"], "reboot_pending")
        self.assertEqual([d["result"] for d in by_host["b-ok"]["devices"]], ["reboot_pending", "due"])
        self.assertEqual(by_host["c-busy"]["status"], "deferred")
        self.assertEqual(by_host["a-ok"]["devices"][0]["result"], "none")

    def test_discovery_reads_the_fetched_reports(self):
        reports = os.path.join(collection_path.SCRATCH, "reports")
        shutil.rmtree(reports, ignore_errors=True)
        os.makedirs(reports)
        with open(os.path.join(reports, "good.xml"), "w") as stream:
            stream.write(report_xml(device_xml()))
        with open(os.path.join(reports, "bad.xml"), "w") as stream:
            stream.write("<korvel")
        # A report left from an earlier run of a server that is busy now is not read.
        with open(os.path.join(reports, "busy.xml"), "w") as stream:
            stream.write(report_xml(device_xml()))
        results = {"good": {"devices": []}, "bad": {"devices": []}, "missing": {"devices": []},
                   "busy": {"busy": True, "failed": True, "devices": []}}
        state = vs.empty_state()
        for name, result in results.items():
            vs.merge_server(state, name, {"discovery": result}, NOW, "r", reports)
        hosts = dict((h["host"], h) for h in vf.fleet_hosts(state, sorted(results)))
        self.assertEqual([d["address"] for d in hosts["good"]["devices"]], ["0000:81:00.0"])
        for name in ("bad", "missing"):
            self.assertEqual(hosts[name]["status"], "failed", name)
            self.assertIn("the fetched report", hosts[name]["message"])
        self.assertEqual((hosts["busy"]["status"], hosts["busy"]["devices"]), ("busy", []))

    def test_csv_rows(self):
        data = self.data()
        rows = list(csv.DictReader(io.StringIO(vf.to_csv("upgrade", data["hosts"]))))
        self.assertEqual(len(rows), 4 + 4)  # four adapters, and one row per server without any
        later = [r for r in rows if r["host"] == "e-later"]
        self.assertEqual(len(later), 1)
        # A server without adapters says its status and message where an adapter's result is.
        self.assertEqual((later[0]["result"], later[0]["status"]), ("not_reached", "not_reached"))
        self.assertEqual(later[0]["address"], "")
        header = vf.to_csv("upgrade", data["hosts"]).splitlines()[0].split(",")
        self.assertEqual(header[:3], ["result", "reason", "host"])

    def test_html_escapes_what_the_servers_said(self):
        results = {"<b>host</b>": {"upgrade": dict(upgrade_failed=True,
                                                   msg='<script>alert("x")</script> & more')}}
        state = merged(results)
        data = vf.summary("upgrade", vf.upgrade_hosts(state, [], results, []), "now",
                          dict(stop=["stopped at <batch>"]))
        page = vf.to_html(data, vf.STATUS_ORDER)
        self.assertNotIn("<b>host</b>", page)
        # A click on the status column sorts failed servers first, as the summary lists them.
        self.assertIn('data-label="status" data-key="0 failed" class="c-failed">failed</td>', page)
        self.assertNotIn('<script>alert', page)
        self.assertIn("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more", page)
        self.assertIn("stopped at &lt;batch&gt;", page)
        self.assertEqual(page.count("<script>"), 1)
        self.assertIn('<meta name="viewport" content="width=device-width, initial-scale=1">', page)

    def test_the_three_files(self):
        dest = os.path.join(collection_path.SCRATCH, "summary", "new")
        shutil.rmtree(os.path.dirname(dest), ignore_errors=True)
        paths = vf.write_summary(dest, "upgrade", self.data())
        self.assertEqual([os.path.basename(p) for p in paths], ["upgrade.json", "upgrade.csv", "upgrade.html"])
        self.assertEqual(sorted(os.listdir(dest)), ["upgrade.csv", "upgrade.html", "upgrade.json"])


class ReleaseTest(unittest.TestCase):
    """The release across runs, from a state three upgrade runs into it."""

    @classmethod
    def setUpClass(cls):
        cls.fleet, cls.upgrade = release_fixture.summaries()

    def test_the_progress_line(self):
        self.assertEqual(self.fleet["progress"]["line"],
                         "44 of 52 adapters written, 15 running 1.3.0, 29 waiting for a reboot, 2 quarantined, "
                         "1 on a lost server (node39), 1 on an unreachable server (node42), 1 deferred, 2 held, "
                         "1 due, 1 running a newer version than the package offers, 1 server without an adapter, "
                         "1 server busy, 1 server never seen.")
        # The upgrade page: the servers due that its stop left untouched are not reached.
        self.assertIn("29 waiting for a reboot, 2 quarantined, 1 on a lost server (node39), "
                      "1 on an unreachable server (node42), 2 not reached, 2 held,", self.upgrade["progress"]["line"])
        # The version chart counts an adapter that waits by the version written, not as running.
        self.assertEqual(self.fleet["counts"]["release"], {"running": {"1.3.0": 15}, "reboot_pending": {"1.3.0": 29},
                                                           "old": {"1.2.3": 8}, "newer": {"2.0.0": 1}})

    def test_every_standing_with_the_run_that_set_it(self):
        for data in (self.fleet, self.upgrade):
            release = data["release"]
            runs = dict((key, [(e["host"], e["run"].get("id"), e["run"].get("kind")) for e in release[key]])
                        for key in ("quarantined", "failed", "lost", "deferred", "busy", "held", "unreachable"))
            self.assertEqual(runs, {
                "quarantined": [("node34", release_fixture.R1, "upgrade"), ("node35", release_fixture.R2, "upgrade")],
                "failed": [],
                "lost": [("node39", release_fixture.R3, "upgrade")],
                "deferred": [("node36", release_fixture.R2, "upgrade")],
                "busy": [("node43", None, None)],
                "held": [("node37", release_fixture.R1, "upgrade"), ("node38", release_fixture.R1, "upgrade")],
                "unreachable": [("node42", None, None)],
            }, data["kind"])
            self.assertEqual(release["quarantined"][0]["run"]["started"], release_fixture.T1)
            self.assertEqual(release["held"][1]["message"], release_fixture.B)
            self.assertEqual(release["history_failed"], ["node16"])
            self.assertEqual(len(release["reboot_pending"]), 19)
            self.assertEqual(release["reboot_pending"][0]["reason"], "bad DIMM, ticket 4711")
            self.assertEqual([len(e["adapters"]) for e in release["reboot_pending"]].count(2), 10)

    def test_the_run_of_a_standing_without_since_run(self):
        state = release_fixture.build()[0]
        del state["servers"]["node34"]["since_run"]
        state["servers"]["node35"]["since_run"] = "a run the state no longer keeps"
        # The hold's own record may say it too.
        del state["servers"]["node37"]["since_run"]
        state["servers"]["node37"]["holds"]["since_run"] = release_fixture.R2
        release = vf.summary("fleet", vf.fleet_hosts(state, ["node34", "node35", "node37"]), "now")["release"]
        self.assertEqual([e["run"] for e in release["quarantined"]],
                         [dict(id=release_fixture.R1, kind="upgrade", started=release_fixture.T1),
                          dict(id="a run the state no longer keeps", kind="", started="")])
        self.assertEqual(release["held"][0]["run"]["id"], release_fixture.R2)

    def test_a_lost_server_is_neither_failed_nor_not_reached(self):
        by_host = dict((host["host"], host) for host in self.upgrade["hosts"])
        self.assertEqual(by_host["node39"]["status"], "lost")
        self.assertEqual(self.upgrade["lost"], ["node39"])
        self.assertNotIn("node39", self.upgrade["failed_servers"] + self.upgrade["not_reached"])
        self.assertEqual(self.upgrade["not_reached"], ["node36", "node44"])
        # Its adapter is still the state's: it counts in the release as not written.
        self.assertEqual([d["release"] for d in by_host["node39"]["devices"]], ["old"])

    def test_what_a_server_page_row_says_beside_its_status(self):
        by_host = dict((host["host"], host) for host in self.fleet["hosts"])
        self.assertTrue(by_host["node16"]["history_failed"])
        self.assertIn(vf.HISTORY_FAILED, by_host["node16"]["message"])
        self.assertEqual(self.fleet["history_failed"], ["node16"])
        self.assertIn("the Slurm node is left as the site set it: bad DIMM, ticket 4711", by_host["node15"]["message"])
        self.assertEqual((by_host["node43"]["status"], by_host["node43"]["devices"]), ("busy", []))

    def test_where_an_adapter_is_in_the_release(self):
        cases = [
            ("written, not rebooted", dict(reboot_pending=dict(version="1.3.0"), running_version="1.3.0",
                                           action="rewrite"), ("reboot_pending", "1.3.0")),
            ("an old state's wait without its version", dict(reboot_pending=dict(since="t"), written_version="1.3.0",
                                                             running_version="1.3.0"), ("reboot_pending", "1.3.0")),
            ("runs the offered version", dict(running_version="1.3.0", action="rewrite"), ("running", "1.3.0")),
            ("due", dict(running_version="1.2.3", action="upgrade"), ("old", "1.2.3")),
            ("an action set by hand", dict(running_version="1.2.3", action=" Upgrade"), ("old", "1.2.3")),
            ("newer than offered", dict(running_version="2.0.0", action="downgrade"), ("newer", "2.0.0")),
            ("no firmware offered", dict(running_version="0.9", action="Nothing"), ("not_offered", "0.9")),
        ]
        for name, adapter, expected in cases:
            self.assertEqual(vf.release_state(adapter), expected, name)

    def test_a_status_this_collection_does_not_know(self):
        state = merged({"new": {"upgrade": dict(devices=[], upgrade_failed=False)}})
        state["servers"]["new"]["status"] = "a_newer_status"
        hosts = vf.fleet_hosts(state, ["new", "never"])
        self.assertEqual([host["status"] for host in hosts], ["never_seen", "a_newer_status"])
        self.assertIn("a_newer_status", vf.to_html(vf.summary("fleet", hosts, "now"), vf.STATUS_ORDER))


class CsvCellTest(unittest.TestCase):
    def test_cells_a_spreadsheet_would_run(self):
        cases = [
            ("=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"),
            ("+cmd", "'+cmd"), ("-cmd", "'-cmd"), ("@SUM(A1)", "'@SUM(A1)"), ("\tx", "'\tx"), ("\r=x", "'\r=x"),
            ("-", "'-"), ("+1+2", "'+1+2"), ("-1-", "'-1-"),
            # Plain numbers, and text that only holds such a sign later, stay as they are.
            ("-1", "-1"), ("+2.5", "+2.5"), ("-.5e3", "-.5e3"), ("1.2.3", "1.2.3"), ("node-01", "node-01"),
            ("", ""), (None, ""),
        ]
        for value, cell in cases:
            self.assertEqual(vf.csv_cell(value), cell, repr(value))

    def test_only_the_csv_marks_them(self):
        fleet = release_fixture.summaries()[0]
        rows = list(csv.DictReader(io.StringIO(vf.to_csv("fleet", fleet["hosts"]))))
        products = [row["product"] for row in rows if row["host"] == "node38"]
        self.assertEqual(products, ["Rarud OPA HFI 100", "'" + release_fixture.FORMULA])
        node38 = [host for host in fleet["hosts"] if host["host"] == "node38"][0]
        self.assertEqual(node38["devices"][1]["product"], release_fixture.FORMULA)
        self.assertIn(">=cmd|&#x27; /C calc&#x27;!A0</td>", vf.to_html(fleet, vf.STATUS_ORDER))


if __name__ == "__main__":
    unittest.main()
