# The fleet summaries drawn from the fleet state: server statuses, their order, counts, the CSV and the HTML page.

import csv
import io
import os
import shutil
import unittest

import collection_path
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


if __name__ == "__main__":
    unittest.main()
