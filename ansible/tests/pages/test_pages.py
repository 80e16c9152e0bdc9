# The fleet pages as a reader gets them: the DOM after load in headless Chromium at a desktop's
# and a phone's size, checked by axe-core, sorted by keyboard, filtered, without a script, printed.
#
# The pages are those of a release three upgrade runs into it (tests/unit/release_fixture.py):
# servers quarantined, lost, deferred, held and unreachable, set by different runs, adapters
# waiting for a reboot, one whose history could not be written, a Slurm node kept by the site.

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "unit"))

import headless  # noqa: E402
import release_fixture as fixture  # noqa: E402
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_fleet, vorex_fleet_html  # noqa: E402

WORKDIR = None
DESKTOP, PHONE = (1400, 900), (390, 844)
# The printable width of an A4 landscape page with the page's 10 mm margins, in CSS pixels.
A4_LANDSCAPE = (int((297 - 20) / 25.4 * 96), int((210 - 20) / 25.4 * 96))


def install_axe(workdir):
    """axe-core as the committed lock file pins it, installed into the work directory once
    (again when the lock file changes): its axe.min.js."""
    target = os.path.join(workdir, "npm")
    script = os.path.join(target, "node_modules", "axe-core", "axe.min.js")
    with open(os.path.join(HERE, "package-lock.json")) as stream:
        lock = stream.read()
    installed = os.path.join(target, "package-lock.json")
    if os.path.exists(script) and os.path.exists(installed):
        with open(installed) as stream:
            if stream.read() == lock:
                return script
    npm = shutil.which("npm")
    if not npm:
        raise RuntimeError("npm is missing: scripts/install-deps installs it")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    for name in ("package.json", "package-lock.json"):
        shutil.copy(os.path.join(HERE, name), target)
    subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--prefer-offline"], cwd=target,
                   check=True, timeout=600, stdin=subprocess.DEVNULL)
    return script


def violations_text(violations):
    lines = []
    for violation in violations:
        lines.append("%s (%s): %s" % (violation["id"], violation.get("impact"), violation["help"]))
        for node in violation["nodes"][:5]:
            lines.append("    %s: %s" % (node["target"], node.get("failureSummary", "").replace("\n", " ")))
    return "\n".join(lines)


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        chromium = headless.find_chromium()
        if not chromium:
            raise RuntimeError("chromium is missing: scripts/install-deps installs it")
        shutil.rmtree(WORKDIR, ignore_errors=True)
        os.makedirs(WORKDIR)
        axe = install_axe(os.path.dirname(WORKDIR))
        with open(os.path.join(os.path.dirname(axe), "package.json")) as stream:
            version = json.load(stream)["version"]
        assert version.startswith("4."), version
        with open(axe) as stream:
            cls.axe = stream.read()
        cls.data = dict(zip(("fleet", "upgrade"), fixture.summaries()))
        for name, data in cls.data.items():
            vorex_fleet.write_summary(WORKDIR, name, data)
        started = time.time()
        cls.browser = headless.Chromium(chromium, WORKDIR)
        try:
            cls.browser.open_page()
        except Exception:
            cls.browser.close()
            raise
        print("chromium %s, axe-core %s; started in %.1f s" % (
            cls.browser.call("Browser.getVersion", session=False)["product"], version, time.time() - started))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def load(self, name, size, scripts=True, media=""):
        self.browser.load(os.path.join(WORKDIR, name + ".html"), size[0], size[1], scripts, media)

    def js(self, expression):
        return self.browser.evaluate(expression)

    def rows(self, column):
        """The text of one column (by its header) of every row shown, in order."""
        return self.js("""(function () {
            var table = document.getElementById('fleet');
            var index = Array.prototype.map.call(table.tHead.rows[0].cells,
                function (c) { return c.textContent; }).indexOf(%s);
            return Array.prototype.filter.call(table.tBodies[0].rows, function (r) { return !r.hidden; })
                .map(function (r) { return r.cells[index].textContent; });
        })()""" % json.dumps(column))

    def focus_by_tab(self, test, most=80):
        """Presses Tab from the top of the page until the focused element passes the test (a
        script expression of `e`); returns how many presses it took."""
        self.js("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0)")
        for presses in range(1, most + 1):
            self.browser.press("Tab")
            if self.js("(function (e) { return !!e && (%s); })(document.activeElement)" % test):
                return presses
        self.fail("not reached by %d presses of Tab: %s" % (most, test))

    def check_with_axe(self):
        """Every rule of axe-core (WCAG A and AA, and its best practices) on the page as it is now."""
        if not self.js("typeof axe !== 'undefined'"):
            self.js(self.axe)
        found = self.js("axe.run(document, {resultTypes: ['violations']})"
                        ".then(function (r) { return {v: r.violations, n: r.passes.length}; })")
        if found["v"]:
            self.fail(violations_text(found["v"]))
        # It looked at the page: the rules it could apply passed.
        self.assertGreater(found["n"], 20)

    # ------------------------------------------------------------ every reader

    def test_axe_finds_no_violation(self):
        for name in ("fleet", "upgrade"):
            for size in (DESKTOP, PHONE):
                with self.subTest(page=name, size=size):
                    self.load(name, size)
                    self.check_with_axe()

    def test_sorting_by_keyboard(self):
        self.load("upgrade", DESKTOP)
        self.assertEqual(self.js("document.querySelectorAll('#fleet thead th button').length"),
                         self.js("document.querySelectorAll('#fleet thead th').length"))
        self.assertIsNone(self.js("document.querySelector('#fleet th[aria-sort]')"))
        self.focus_by_tab("e.tagName === 'BUTTON' && e.textContent === 'host'")
        self.browser.press("Enter")
        hosts = self.rows("host")
        self.assertEqual(hosts, sorted(hosts))
        self.assertNotEqual(hosts, [h["host"] for h in self.data["upgrade"]["hosts"]
                                    for device in (h["devices"] or [None])])
        self.assertEqual(self.js("document.activeElement.parentNode.getAttribute('aria-sort')"), "ascending")
        self.browser.press("Space")
        self.assertEqual(self.rows("host"), sorted(hosts, reverse=True))
        self.assertEqual(self.js("document.activeElement.parentNode.getAttribute('aria-sort')"), "descending")
        # The result column sorts by what needs a look first, not by the alphabet.
        self.browser.press("Tab", shift=True)
        self.browser.press("Tab", shift=True)
        self.assertEqual(self.js("document.activeElement.textContent"), "result")
        self.browser.press("Enter")
        results = self.rows("result")
        order = vorex_fleet_html.RESULT_ORDER + tuple(
            status for status in vorex_fleet.STATUS_ORDER if status not in vorex_fleet_html.RESULT_ORDER)
        self.assertEqual(results, sorted(results, key=order.index))
        self.assertEqual(results[0], "quarantined")
        self.assertEqual(self.js("document.querySelectorAll('#fleet th[aria-sort]').length"), 1)
        self.check_with_axe()

        # On a phone the rows are cards without a header row: a labelled list sorts them.
        self.load("upgrade", PHONE)
        self.assertEqual(self.js("getComputedStyle(document.querySelector('#fleet thead')).display"), "none")
        self.focus_by_tab("e.id === 'sorter'")
        self.assertEqual(self.js("document.querySelector('label[for=sorter]').textContent"), "Sort by")
        for press in range(5):  # as listed, result up and down, reason up and down, host up
            self.browser.press("ArrowDown")
        hosts = self.rows("host")
        self.assertEqual(hosts, sorted(hosts))
        self.assertEqual(self.js("document.querySelector('#fleet th[aria-sort]').textContent"), "host")

    def test_filter_with_a_label_and_an_announced_count(self):
        self.load("upgrade", DESKTOP)
        total = len(self.rows("host"))
        self.assertEqual(self.js("document.getElementById('shown').getAttribute('aria-live')"), "polite")
        self.assertEqual(self.js("document.getElementById('shown').textContent"),
                         "%d of %d rows shown" % (total, total))
        self.assertEqual(self.js("document.querySelector('label[for=filter]').textContent"),
                         "Filter the rows by words")
        self.focus_by_tab("e.id === 'filter'")
        self.browser.type_text("reboot bad DIMM")
        time.sleep(0.5)
        self.assertEqual(self.rows("host"), ["node15", "node15"])  # its two adapters
        self.assertEqual(self.js("document.getElementById('shown').textContent"), "2 of %d rows shown" % total)

    def test_without_a_script_nothing_offers_what_it_cannot_do(self):
        for size in (DESKTOP, PHONE):
            with self.subTest(size=size):
                self.load("fleet", size, scripts=False)
                self.assertEqual(self.js("document.getElementById('filter').getClientRects().length"), 0)
                self.assertEqual(self.js("document.getElementById('sorter').getClientRects().length"), 0)
                self.assertEqual(self.js("document.querySelectorAll('#fleet button').length"), 0)
                self.assertEqual(self.js("document.getElementById('shown').textContent"), "")
                self.assertGreater(len(self.rows("host")), 40)

    # ------------------------------------------------------------ what a reader sees first

    def test_the_table_comes_at_once(self):
        for name in ("fleet", "upgrade"):
            with self.subTest(page=name, size=DESKTOP):
                self.load(name, DESKTOP)
                self.assertLessEqual(self.js("document.documentElement.scrollWidth"), DESKTOP[0])
                # The header and the first rows on the first screen, even below the stop block.
                self.assertLess(self.js("document.querySelector('#fleet thead').getBoundingClientRect().top"),
                                DESKTOP[1] / 2)
                shown = self.js("Array.prototype.filter.call(document.querySelectorAll('#fleet tbody tr'),"
                                " function (r) { return r.getBoundingClientRect().bottom <= innerHeight; }).length")
                self.assertGreaterEqual(shown, 4)
            with self.subTest(page=name, size=PHONE):
                self.load(name, PHONE)
                self.assertLessEqual(self.js("document.documentElement.scrollWidth"), PHONE[0])
                tops = self.js("""(function (names) {
                    return names.map(function (n) { return document.querySelector(n).getBoundingClientRect().top; });
                })(['#fleet', '#outcome', '.charts', 'nav a[href="#table"]'])""")
                table, outcome, charts, link = tops
                self.assertLess(table, outcome)
                self.assertLess(outcome, charts)
                # A link on the first screen leads to the table; without a stop block above it,
                # the table itself begins there.
                self.assertLess(link, PHONE[1])
                if name == "fleet":
                    self.assertLess(table, PHONE[1])

    def test_what_the_pages_say_of_the_release(self):
        self.load("upgrade", DESKTOP)
        data = self.data["upgrade"]
        self.assertEqual(self.js("document.querySelector('main .progress').textContent"), data["progress"]["line"])
        self.assertEqual(self.js("document.querySelector('main h1 + p + p').className"), "progress")

        def items(ident):
            return self.js("Array.prototype.map.call(document.querySelectorAll('#%s li'),"
                           " function (li) { return li.textContent; })" % ident)

        quarantined = items("l-quarantined")
        self.assertEqual(len(quarantined), 2)
        self.assertTrue(quarantined[0].startswith("node34: 0000:05:00.0: step 2 (hfi1_eprom, exit status 3)"))
        self.assertIn("(set by the upgrade run of 2026-12-16 08:00:00 UTC, %s)" % fixture.R1, quarantined[0])
        self.assertIn("may hold a partly written image", quarantined[1])
        self.assertIn(", %s)" % fixture.R2, quarantined[1])
        self.assertEqual(items("l-lost"), ["node39: the session was lost while vorex -u ran: Connection timed out "
                                           "(set by this run)"])
        self.assertIn(fixture.R2, items("l-deferred")[0])
        self.assertEqual([text.split(":")[0] for text in items("l-held")], ["node37", "node38"])
        self.assertIn("the whole server", items("l-held")[0])
        self.assertIn(fixture.B, items("l-held")[1])
        self.assertEqual(items("l-history"), ["node16"])
        # The reboot list is a list: one item per server, each with its adapters.
        reboots = items("l-reboot")
        self.assertEqual(len(reboots), 19)
        self.assertIn("not rebooted: the Slurm node is left as the site set it: bad DIMM, ticket 4711", reboots[0])
        self.assertEqual(items("r-lost"), ["node39"])
        self.assertEqual(items("r-not-reached"), ["node36", "node44"])

        # A current adapter reads current; vorex's own word for it is in the JSON and CSV.
        actions = self.rows("action")
        self.assertNotIn("rewrite", actions)
        self.assertIn("current", actions)
        versions = self.js("document.querySelector('svg[aria-label^=\"Adapters by version\"]')"
                           ".getAttribute('aria-label')")
        self.assertIn("1.3.0 running 15, 1.3.0 waits for a reboot 29, 1.2.3 old 8", versions)
        statuses = dict(zip(self.rows("host"), self.rows("status")))
        self.assertEqual((statuses["node39"], statuses["node16"], statuses["node43"]), ("lost", "reboot_pending", "busy"))
        self.assertEqual(self.js("document.querySelector('#fleet td.c-busy').className"), "c-busy")
        self.assertIn("vorex could not write its flash history", " ".join(self.rows("message")))

    def test_printed_on_a4_landscape(self):
        for name in ("fleet", "upgrade"):
            with self.subTest(page=name):
                self.load(name, A4_LANDSCAPE, media="print")
                self.assertLessEqual(self.js("document.documentElement.scrollWidth"), A4_LANDSCAPE[0])
                self.assertLessEqual(self.js("document.getElementById('fleet').getBoundingClientRect().right"),
                                     A4_LANDSCAPE[0])
                for hidden in ("#controls", "#filter", "nav", "#shown"):
                    self.assertEqual(self.js("document.querySelector('%s').getClientRects().length" % hidden), 0,
                                     hidden)
                self.assertEqual(self.js("getComputedStyle(document.querySelector('#fleet tbody tr')).breakInside"),
                                 "avoid")
                self.assertEqual(self.js("getComputedStyle(document.querySelector('#fleet thead')).display"),
                                 "table-header-group")
                pdf = base64.b64decode(self.browser.call("Page.printToPDF", dict(preferCSSPageSize=True))["data"])
                boxes = set(re.findall(rb"/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]", pdf))
                self.assertEqual(set((round(float(w)), round(float(h))) for w, h in boxes), {(842, 595)})


def main():
    global WORKDIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args, rest = parser.parse_known_args()
    WORKDIR = os.path.abspath(args.workdir)
    started = time.time()
    program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    print("the pages' tests took %.1f s" % (time.time() - started))
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
