# discover.yml over the simulated fleet: the reports and the summary files against every server's
# truth, "changed" only where a report changed; then upgrade.yml in check mode, with a reviewed
# report that holds devices back, and once more with only what is still due.

import csv
import html.parser
import os
import re
import unittest

import fleet_kit

VOREX = WORKDIR = None
COMPARED = ("address", "card_type", "product", "running_version", "offered_version", "action")


class TableReader(html.parser.HTMLParser):
    """The cells of the table with id "fleet", row by row."""

    def __init__(self):
        html.parser.HTMLParser.__init__(self)
        self.rows, self.in_table, self.cell = [], False, None
        self.external = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("script", "img", "iframe", "link", "audio", "video", "object", "embed"):
            if attrs.get("src") or attrs.get("href"):
                self.external.append((tag, attrs))
        if tag == "table" and attrs.get("id") == "fleet":
            self.in_table = True
        elif self.in_table and tag == "tr":
            self.rows.append([])
        elif self.in_table and tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "table":
            self.in_table = False
        elif self.in_table and tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def only(device):
    return dict((key, device[key]) for key in COMPARED)


class DiscoverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = fleet_kit.Fleet(WORKDIR, VOREX, fleet_kit.standard_fleet())
        cls.fleet.build()
        cls.fleet.hold_locks()
        # Reports of an earlier run on the controller: a server that gives none now must not
        # keep its old one.
        reports = os.path.join(cls.fleet.fleet_dir, "reports")
        os.makedirs(reports)
        for server in cls.fleet.servers:
            if server.expected_status() != "ok":
                with open(os.path.join(reports, server.name + ".xml"), "w") as stream:
                    stream.write("an earlier run's report\n")
        cls.rc, cls.output = cls.fleet.playbook("discover")

    @classmethod
    def tearDownClass(cls):
        cls.fleet.release_locks()

    def test_1_playbook_fails_only_the_broken_server_not_the_busy_one(self):
        self.assertEqual(self.rc, 2, self.output[-3000:])
        recap = fleet_kit.recap(self.output)
        for server in self.fleet.servers:
            expected = 1 if server.expected_status() == "failed" else 0
            self.assertEqual(recap[server.name]["failed"], expected, server.name)
            self.assertEqual(recap[server.name]["unreachable"], 0, server.name)
        self.assertIn("Busy with another vorex run, not failed (the next run looks again): srv20", self.output)

    def test_1_reports_on_the_controller_match_each_server(self):
        from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report

        reports = os.path.join(self.fleet.fleet_dir, "reports")
        for server in self.fleet.servers:
            path = os.path.join(reports, server.name + ".xml")
            if server.expected_status() != "ok":
                self.assertFalse(os.path.exists(path), server.name)
                continue
            devices = [only(device) for device in vorex_report.read_report(path)]
            self.assertEqual(devices, server.expected_devices(), server.name)

    def test_1_fleet_json_matches_every_server(self):
        data = self.fleet.summary("fleet")
        # The fleet summary is the fleet state's, which the discovery merged into.
        self.assertEqual((data["kind"], data["run"]["kind"]), ("fleet", "discovery"))
        self.assertEqual(data["servers"], len(self.fleet.servers))
        by_host = dict((host["host"], host) for host in data["hosts"])
        self.assertEqual(sorted(by_host), sorted(self.fleet.by_name))
        for server in self.fleet.servers:
            host = by_host[server.name]
            self.assertEqual(host["status"], server.expected_status(), server.name)
            self.assertEqual([only(d) for d in host["devices"]],
                             server.expected_devices() if host["status"] == "ok" else [], server.name)
        self.assertIn("another vorex run", by_host["srv20"]["message"])
        self.assertIn("does not exist", by_host["srv22"]["message"])
        self.assertIn("no fabric-class PCI function", by_host["srv15"]["message"])
        self.assertIn("no Rarud adapter", by_host["srv05"]["message"])

        truth = [d for s in self.fleet.servers if s.expected_status() == "ok" for d in s.expected_devices()]
        for field, key in (("action", "action"), ("card_type", "card_type"),
                           ("running_version", "running_version")):
            counts = {}
            for device in truth:
                counts[device[key]] = counts.get(device[key], 0) + 1
            self.assertEqual(data["counts"][field], counts, field)
        self.assertEqual(data["counts"]["status"], {"ok": 20, "no_adapter": 2, "busy": 1, "failed": 1})

    def test_1_failed_and_busy_servers_come_first(self):
        statuses = [host["status"] for host in self.fleet.summary("fleet")["hosts"]]
        self.assertEqual(statuses[:2], ["failed", "busy"])
        self.assertNotIn("failed", statuses[2:])
        self.assertNotIn("busy", statuses[2:])

    def test_1_csv_and_html_hold_the_same_rows_as_the_json(self):
        data = self.fleet.summary("fleet")
        expected = []
        for host in data["hosts"]:
            for device in host["devices"] or [None]:
                row = [host["host"], host["status"]]
                row += [device[key] for key in COMPARED] if device else [""] * len(COMPARED)
                expected.append(row)
        with open(os.path.join(self.fleet.fleet_dir, "fleet.csv")) as stream:
            table = list(csv.DictReader(stream))
        self.assertEqual([[r["host"], r["status"]] + [r[k] for k in COMPARED] for r in table], expected)

        with open(os.path.join(self.fleet.fleet_dir, "fleet.html")) as stream:
            page = stream.read()
        reader = TableReader()
        reader.feed(page)
        head, body = [name.replace(" ", "_") for name in reader.rows[0]], reader.rows[1:]
        # The page shows vorex's "rewrite" of an adapter that runs the offered version as "current".
        shown = [row[:-1] + ["current" if row[-1] == "rewrite" else row[-1]] for row in expected]
        self.assertEqual([[r[head.index("host")], r[head.index("status")]] +
                          [r[head.index(k)] for k in COMPARED] for r in body], shown)

    def test_1_html_needs_nothing_from_elsewhere(self):
        with open(os.path.join(self.fleet.fleet_dir, "fleet.html")) as stream:
            page = stream.read()
        reader = TableReader()
        reader.feed(page)
        self.assertEqual(reader.external, [])
        for pattern in (r"https?:", r"<link\b", r"@import", r"url\(", r"\bsrc\s*=", r"@font-face"):
            self.assertIsNone(re.search(pattern, page), pattern)
        self.assertIn("<svg", page)
        self.assertIn("<script>", page)
        for title in ("Adapters by action", "Adapters by card type", "Adapters by version"):
            self.assertIn(title, page)

    def test_1z_a_second_discovery_changes_only_the_server_whose_report_changed(self):
        srv13 = self.fleet.by_name["srv13"]
        srv13.running = "1.3.0"
        srv13.set_running_version(srv13.running)
        rc, output = self.fleet.playbook("discover")
        self.assertEqual(rc, 2, output[-3000:])
        recap = fleet_kit.recap(output)
        self.assertEqual([name for name, counts in sorted(recap.items()) if counts["changed"]], ["srv13"])
        by_host = dict((host["host"], host) for host in self.fleet.summary("fleet")["hosts"])
        self.assertEqual(by_host["srv13"]["devices"][0]["running_version"], "1.3.0")

    def test_2_check_mode_flashes_nothing_and_busy_servers_do_not_cut_it_short(self):
        before = self.fleet.flash_counts()
        with open(os.path.join(self.fleet.fleet_dir, "state.json")) as stream:
            state = stream.read()
        # At the default max_fail_percentage of 0, in batches: a busy server fails nothing.
        rc, output = self.fleet.playbook("upgrade", "--check", vorex_serial="25%")
        self.assertEqual(rc, 2, output[-3000:])  # srv22, which has no package directory
        self.assertEqual(fleet_kit.recap(output)["srv20"]["failed"], 0)
        self.assertEqual(self.fleet.flash_counts(), before)
        with open(os.path.join(self.fleet.fleet_dir, "state.json")) as stream:
            self.assertEqual(stream.read(), state)
        data = self.fleet.summary("upgrade")
        would = sorted((h["host"], d["address"]) for h in data["hosts"] for d in h["devices"]
                       if d["result"] == "would_flash")
        expected = sorted((s.name, d["address"]) for s in self.fleet.servers if s.outdated()
                          for d in s.expected_devices() if d["action"] == "upgrade")
        self.assertEqual(would, expected)
        self.assertEqual(data["flashed"], [])
        self.assertEqual(data["reboot_required"], [])
        self.assertEqual(data["deferred"], ["srv20"])
        self.assertIsNone(data["stop"])

    def test_3_devices_held_back_in_a_reviewed_report_are_not_flashed(self):
        reports = os.path.join(self.fleet.fleet_dir, "reports")
        held = (("srv02", "0000:81:00.0", "Nothing"), ("srv04", "0000:81:00.0", "nothing"))
        for name, address, word in held:
            path = os.path.join(reports, name + ".xml")
            with open(path) as stream:
                text = stream.read()
            # The administrator's edit: the device's action becomes Nothing, or nothing.
            start = text.index('<device_id value="%s"/>' % address)
            at = text.index('<action value="upgrade"/>', start)
            text = text[:at] + '<action value="%s"/>' % word + text[at + len('<action value="upgrade"/>'):]
            with open(path, "w") as stream:
                stream.write(text)
        rc, output = self.fleet.playbook("upgrade", vorex_serial="100%", vorex_max_fail_percentage=100,
                                         vorex_use_reviewed=True)
        self.assertEqual(rc, 2, output[-3000:])
        held = [(name, address) for name, address, _reason in held]
        for name, address in held:
            calls = [call for call in self.fleet.by_name[name].flash_calls() if address in call]
            self.assertEqual(calls, [], name)
        self.assertEqual(len(self.fleet.by_name["srv04"].flash_calls()), 0)
        self.assertEqual(len(self.fleet.by_name["srv02"].flash_calls()), 3)

        data = self.fleet.summary("upgrade")
        self.assertEqual(sorted((e["host"], e["address"]) for e in data["held_back"]), sorted(held))
        flashed = set(e["host"] for e in data["flashed"])
        expected = set(s.name for s in self.fleet.servers
                       if s.outdated() and not s.failing and s.name != "srv04")
        self.assertEqual(flashed, expected)
        self.assertEqual(set(data["reboot_required"]), expected)
        for name in expected:
            server = self.fleet.by_name[name]
            self.assertEqual(server.running_version_now(),
                             fleet_kit.CARDS[server.adapters[0][1]][1], name)

    def test_4_a_later_run_takes_only_what_is_still_due(self):
        before = self.fleet.flash_counts()
        rc, output = self.fleet.playbook("upgrade")
        self.assertEqual(rc, 2, output[-3000:])
        # What the reviewed run held back is flashed now that no review is asked for; the two
        # servers whose flashing failed are quarantined, flashed no more and stop nothing; the
        # busy one is deferred.
        self.assertIn("3 of 23 servers have something due.", output)
        self.assertIsNone(fleet_kit.stop_block(output))
        data = self.fleet.summary("upgrade")
        # srv04's adapter, and srv02's second one, which still runs its old version.
        self.assertEqual([(e["host"], e["address"]) for e in data["flashed"]],
                         [("srv02", "0000:81:00.0"), ("srv04", "0000:81:00.0")])
        self.assertEqual(len(self.fleet.by_name["srv04"].flash_calls()), 3)
        self.assertEqual(len(self.fleet.by_name["srv02"].flash_calls()), 6)
        self.assertEqual(data["deferred"], ["srv20"])
        self.assertEqual(sorted(data["quarantined"]), ["srv09", "srv16"])
        self.assertEqual(data["failed_servers"], ["srv22"])
        after = self.fleet.flash_counts()
        for name in ("srv02", "srv04"):
            after.pop(name), before.pop(name)
        self.assertEqual(after, before)


if __name__ == "__main__":
    VOREX, WORKDIR = fleet_kit.parse_arguments()
    unittest.main(verbosity=2)
