# The fleet summary on its own: server statuses, their order, counts, the CSV and the HTML page.

import csv
import io
import os
import shutil
import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_fleet as vf
from test_vorex_report import device_xml, report_xml


def upgrade_device(address, result, action="upgrade", card="e8a5", running="1.2.3"):
    return dict(address=address, card_type=card, product="HFA", venid="8086", devid="24F0",
                subvenid="8086", subdevid=card.upper(), running_version=running,
                offered_version="1.4.0", action=action, result=result, reason="why",
                running_version_after="1.4.0" if result == "flashed" else running)


class HostStatusTest(unittest.TestCase):
    def test_statuses(self):
        cases = [
            ({}, "upgrade", "not_reached"),
            ({}, "discovery", "unreachable"),
            ({"unreachable": True, "msg": "ssh"}, "upgrade", "unreachable"),
            ({"busy": True, "failed": True}, "upgrade", "busy"),
            ({"failed": True, "msg": "x"}, "discovery", "failed"),
            ({"failed": False, "upgrade_failed": True, "msg": "x"}, "upgrade", "failed"),
            ({"no_adapter": True, "no_adapter_reason": "none"}, "discovery", "no_adapter"),
            ({"skipped": True}, "upgrade", "not_reached"),
            ({"devices": [], "upgrade_failed": False}, "upgrade", "ok"),
            ({"devices": []}, "discovery", "ok"),
            ({"failed": False, "msg": "MODULE FAILURE", "module_stderr": "Traceback"}, "upgrade", "failed"),
        ]
        for result, kind, status in cases:
            with self.subTest(result=result, kind=kind):
                self.assertEqual(vf.host_status(result, kind)[0], status)


class SummaryTest(unittest.TestCase):
    def results(self):
        return {
            "b-ok": dict(devices=[upgrade_device("0000:05:00.0", "flashed"),
                                  upgrade_device("0000:81:00.0", "held_back", card="e8a7")],
                         reboot_required=True, upgrade_failed=False),
            "a-ok": dict(devices=[upgrade_device("0000:05:00.0", "none", action="rewrite", running="1.4.0")],
                         upgrade_failed=False),
            "c-busy": dict(busy=True, upgrade_failed=True, msg="another vorex run"),
            "d-failed": dict(upgrade_failed=True, msg="step 1 failed",
                             devices=[upgrade_device("0000:05:00.0", "failed")]),
            "e-later": {},
            "f-none": dict(no_adapter=True, msg="no adapter", upgrade_failed=False),
        }

    def test_upgrade_summary(self):
        hosts = vf.upgrade_hosts(self.results())
        self.assertEqual([h["host"] for h in hosts], ["d-failed", "c-busy", "e-later", "f-none", "a-ok", "b-ok"])
        data = vf.summary("upgrade", hosts, "now")
        self.assertEqual(data["flashed"], [dict(host="b-ok", address="0000:05:00.0")])
        self.assertEqual(data["failed"], [dict(host="d-failed", address="0000:05:00.0")])
        self.assertEqual(data["held_back"], [dict(host="b-ok", address="0000:81:00.0")])
        self.assertEqual(data["failed_servers"], ["d-failed", "c-busy"])
        self.assertEqual(data["not_reached"], ["e-later"])
        self.assertEqual(data["reboot_required"], ["b-ok"])
        self.assertEqual(data["counts"]["action"], {"rewrite": 1, "upgrade": 3})
        self.assertEqual(data["counts"]["card_type"], {"e8a5": 3, "e8a7": 1})
        self.assertEqual(data["counts"]["running_version"], {"1.2.3": 3, "1.4.0": 1})
        self.assertEqual(data["counts"]["result"], {"failed": 1, "flashed": 1, "held_back": 1, "none": 1})
        self.assertEqual((data["servers"], data["adapters"]), (6, 4))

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
                   "busy": {"busy": True, "failed": True}}
        hosts = dict((h["host"], h) for h in vf.discovery_hosts(results, reports))
        self.assertEqual([d["address"] for d in hosts["good"]["devices"]], ["0000:81:00.0"])
        for name in ("bad", "missing"):
            self.assertEqual(hosts[name]["status"], "failed", name)
            self.assertIn("the fetched report", hosts[name]["message"])
        self.assertEqual((hosts["busy"]["status"], hosts["busy"]["devices"]), ("busy", []))

    def test_csv_rows(self):
        hosts = vf.upgrade_hosts(self.results())
        rows = list(csv.reader(io.StringIO(vf.to_csv("upgrade", hosts))))
        self.assertEqual(tuple(rows[0]), vf.columns("upgrade"))
        self.assertEqual(len(rows), 1 + 7)  # four adapters, and one row per server without any
        later = [r for r in rows if r[0] == "e-later"]
        self.assertEqual(len(later), 1)
        self.assertEqual(later[0][3:], [""] * (len(rows[0]) - 3))

    def test_html_escapes_what_the_servers_said(self):
        results = {"<b>host</b>": dict(upgrade_failed=True, msg='<script>alert("x")</script> & more')}
        data = vf.summary("upgrade", vf.upgrade_hosts(results), "now")
        page = vf.to_html(data, vf.columns("upgrade"), vf.rows("upgrade", data["hosts"]), vf.STATUS_ORDER)
        self.assertNotIn("<b>host</b>", page)
        # A click on the status column sorts failed servers first, as the summary lists them.
        self.assertIn('<td data-key="0 failed">failed</td>', page)
        self.assertNotIn('<script>alert', page)
        self.assertIn("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more", page)
        self.assertEqual(page.count("<script>"), 1)

    def test_the_three_files(self):
        dest = os.path.join(collection_path.SCRATCH, "summary", "new")
        shutil.rmtree(os.path.dirname(dest), ignore_errors=True)
        data = vf.summary("upgrade", vf.upgrade_hosts(self.results()), "now")
        paths = vf.write_summary(dest, "upgrade", data)
        self.assertEqual([os.path.basename(p) for p in paths], ["upgrade.json", "upgrade.csv", "upgrade.html"])
        self.assertEqual(sorted(os.listdir(dest)), ["upgrade.csv", "upgrade.html", "upgrade.json"])


if __name__ == "__main__":
    unittest.main()
