# vorex's exit statuses, output and event log as the modules read them, and the verdict on a -u run.

import os
import shutil
import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_run as run
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report as vr
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_upgrade as vu
from test_vorex_report import device_xml, report_xml

A, B = "0000:05:00.0", "0000:81:00.0"
ROOT = "/srv/sim/root"


def eprom(address, flag, image="./nic_fw/x-platform.bin"):
    return "Command Executed: ./nic_fw/hfi1_eprom -d %s/sys/bus/pci/devices/%s/resource0 -w -%s %s" % (
        ROOT, address, flag, image)


def tmm(number):
    return "Command Executed: ./nic_fw/opatmmtool -v -h %d -f ./nic_fw/x-tmm.bin update" % number


def log(*outcomes):
    lines = []
    for ok in outcomes:
        if ok:
            lines.append("[INFO]      [Fri Dec 18 10:00:00 2026] MAC              Upgrade SUCCESS")
        else:
            lines.append("[ERROR]     [Fri Dec 18 10:00:00 2026] Firmware Upgrade failed\n ")
    return "\n".join(lines) + "\n"


class FlashingStepsTest(unittest.TestCase):
    def test_steps_are_told_apart_per_device(self):
        stdout = "\n".join(["banner", eprom(A, "o"), "tool says hi", eprom(A, "b"), tmm(1),
                            eprom(B, "o"), eprom(B, "b"), tmm(2)])
        self.assertEqual(run.flashing_steps(stdout, log(True, True, True, True, True, False), [A, B]),
                         {0: [True, True, True], 1: [True, True, False]})

    def test_a_failed_step_ends_its_device(self):
        stdout = "\n".join([eprom(A, "o"), eprom(B, "o"), eprom(B, "b"), tmm(2)])
        self.assertEqual(run.flashing_steps(stdout, log(False, True, True, True), [A, B]),
                         {0: [False], 1: [True, True, True]})

    def test_output_and_log_that_do_not_line_up(self):
        cases = [
            ("a step without outcome", "\n".join([eprom(A, "o"), eprom(A, "b")]), log(True)),
            ("an outcome without step", eprom(A, "o"), log(True, True)),
            ("an address not in the report", eprom("0000:09:00.0", "o"), log(True)),
        ]
        for name, stdout, text in cases:
            with self.subTest(name):
                self.assertIsNone(run.flashing_steps(stdout, text, [A, B]))

    def test_nothing_flashed(self):
        self.assertEqual(run.flashing_steps("banner\n", "", [A]), {})


class DiscoveryStatusTest(unittest.TestCase):
    def test_statuses(self):
        cases = [
            ("report written", 0, "", "", None),
            ("no usable adapter", 2, "", "", None),
            ("busy", 4, "", "FWUPG_ERROR: another vorex run", "another vorex run is using the adapters"),
            ("report not written", 2, "", "[ERROR]     [t] cannot save the report\n", "cannot save"),
            ("refused", 1, "FWUPG_ERROR: VOREX_SYSROOT refused", "", "exit status 1: FWUPG_ERROR"),
            ("killed", -9, "", "", "exit status -9"),
        ]
        for name, rc, stderr, log_text, expected in cases:
            with self.subTest(name):
                failure = run.discovery_failure(rc, "", stderr, log_text)
                if expected is None:
                    self.assertIsNone(failure)
                else:
                    self.assertIn(expected, failure)

    def test_why_nothing_was_reported(self):
        self.assertIn("no fabric-class", run.no_adapter_reason("banner\nNO Interface Found\n"))
        self.assertIn("no Rarud adapter", run.no_adapter_reason("banner\n"))

    def test_the_simulation_root_is_handed_on_and_never_inherited(self):
        self.assertEqual(run.environment("/srv/sim/root"), {"VOREX_SYSROOT": "/srv/sim/root"})
        self.assertEqual(run.environment(""), {"VOREX_SYSROOT": ""})


class DiscoverTest(unittest.TestCase):
    """vorex_run.discover with a recording runner in place of AnsibleModule.run_command."""

    def setUp(self):
        self.package = os.path.join(collection_path.SCRATCH, "package")
        shutil.rmtree(self.package, ignore_errors=True)
        os.makedirs(self.package)
        self.vorex = os.path.join(self.package, "vorex")
        with open(self.vorex, "w") as stream:
            stream.write("stand-in\n")
        self.report = os.path.join(self.package, "nicdiscovery.xml")
        self.calls = []

    def runner(self, rc, stdout="", stderr="", report=None, log_line=None):
        def run_command(args, cwd=None, environ_update=None):
            self.calls.append((args, cwd, environ_update))
            if report is not None:
                with open(self.report, "w") as stream:
                    stream.write(report)
            if log_line:
                with open(os.path.join(self.package, run.EVENT_LOG), "a") as stream:
                    stream.write(log_line + "\n")
            return rc, stdout, stderr
        return run_command

    def test_a_report_is_read(self):
        result, failure = run.discover(self.runner(0, report=report_xml(device_xml())), self.vorex,
                                       self.package, self.report, "/srv/sim/root")
        self.assertIsNone(failure)
        self.assertEqual(self.calls, [([self.vorex, "-d", self.report], self.package,
                                       {"VOREX_SYSROOT": "/srv/sim/root"})])
        self.assertEqual([d["address"] for d in result["devices"]], ["0000:81:00.0"])
        self.assertEqual((result["rc"], result["no_adapter"], result["busy"], result["changed"]),
                         (0, False, False, False))

    def test_no_adapter_is_a_fact(self):
        # An old report at the path is not read: vorex wrote none this time. Nor is an
        # error an earlier run logged: only the lines this run adds count.
        with open(self.report, "w") as stream:
            stream.write(report_xml(device_xml()))
        with open(os.path.join(self.package, run.EVENT_LOG), "w") as stream:
            stream.write("[ERROR]     [t] an earlier run's error\n")
        result, failure = run.discover(self.runner(2, stdout="NO Interface Found\n"), self.vorex,
                                       self.package, self.report, "")
        self.assertIsNone(failure)
        self.assertEqual((result["no_adapter"], result["devices"]), (True, []))

    def test_failures(self):
        cases = [
            ("busy", self.runner(4), "another vorex run"),
            ("report not saved", self.runner(2, log_line="[ERROR]     [t] report not saved"), "not saved"),
            ("unreadable report", self.runner(0, report="<korvel_rom_discovery"), "cannot be read"),
        ]
        for name, runner, expected in cases:
            with self.subTest(name):
                result, failure = run.discover(runner, self.vorex, self.package, self.report, "")
                self.assertIn(expected, failure)
                self.assertEqual(result["devices"], [])
        result, failure = run.discover(self.runner(4), self.vorex, self.package, self.report, "")
        self.assertTrue(result["busy"])

    def test_the_boot_id_is_read_under_the_root(self):
        root = os.path.join(self.package, "root")
        self.assertEqual(run.boot_id(root), "")
        path = os.path.join(root, run.BOOT_ID_FILE)
        os.makedirs(os.path.dirname(path))
        for text, expected in (("6f1c2a64-1f0e-4c52-9a53-2d3c1b7e9f10\n", "6f1c2a64-1f0e-4c52-9a53-2d3c1b7e9f10"),
                               ("x" * 200, ""), ("\n", "")):
            with open(path, "w") as stream:
                stream.write(text)
            self.assertEqual(run.boot_id(root), expected)
        result = run.discover(self.runner(0, report=report_xml(device_xml())), self.vorex, self.package,
                              self.report, root)[0]
        self.assertEqual(result["boot_id"], "")
        self.assertEqual(len(result["result_id"]), 32)

    def test_a_failure_stays_in_the_result(self):
        result, failure = run.discover(self.runner(4), self.vorex, self.package, self.report, "")
        self.assertTrue(failure and result["discovery_failed"])
        result, failure = run.discover(self.runner(0, report=report_xml(device_xml())), self.vorex, self.package,
                                       self.report, "")
        self.assertFalse(failure or result["discovery_failed"])

    def test_missing_program_or_package_runs_nothing(self):
        for vorex, package in ((self.vorex + ".gone", self.package), (self.vorex, self.package + ".gone")):
            result, failure = run.discover(self.runner(0), vorex, package, self.report, "")
            self.assertIn("does not exist", failure)
        self.assertEqual(self.calls, [])


class VerifyRunTest(unittest.TestCase):
    def planned(self):
        text = report_xml(device_xml(A), device_xml(B, action="rewrite", offered="1.2.3"))
        return vr.plan_upgrade(vr.parse_report(text))

    def after(self, running_a="1.4.0", action_a="rewrite"):
        return vr.parse_report(report_xml(
            device_xml(A, running=running_a, action=action_a),
            device_xml(B, running=running_a, offered="1.2.3", action="downgrade")))

    def test_flashed_and_verified(self):
        stdout = "\n".join([eprom(A, "o"), eprom(A, "b"), tmm(1)])
        verdict = vu.verify_run(self.planned(), 0, stdout, log(True, True, True), self.after(), None)
        self.assertEqual(verdict["problems"], [])
        self.assertEqual([d["result"] for d in verdict["devices"]], ["flashed", "none"])
        self.assertEqual((verdict["flashed"], verdict["changed"], verdict["reboot_required"]),
                         ([A], True, True))
        self.assertEqual(verdict["devices"][0]["running_version_after"], "1.4.0")

    def test_failures(self):
        full = "\n".join([eprom(A, "o"), eprom(A, "b"), tmm(1)])
        cases = [
            ("third step failed, -u said 0", 0, full, log(True, True, False), self.after(),
             "flashing step 3 failed", True),
            ("first step failed", 2, eprom(A, "o"), log(False), self.after("1.2.3", "upgrade"),
             "flashing step 1 failed", False),
            ("still outdated", 0, full, log(True, True, True), self.after("1.2.3", "upgrade"),
             "still runs 1.2.3", True),
            ("steps missing", 0, eprom(A, "o"), log(True), self.after(), "1 of the 3 flashing steps", True),
            ("gone from the verifying discovery", 0, full, log(True, True, True), [], "missing", True),
            # Output and log that do not line up say nothing per device; the new version the
            # verifying discovery finds still counts as written.
            ("steps not told apart, -u said 2", 2, full, log(True), self.after(),
             "could not be told apart", True),
        ]
        for name, rc, stdout, text, after, reason, changed in cases:
            with self.subTest(name):
                verdict = vu.verify_run(self.planned(), rc, stdout, text, after, None)
                self.assertEqual(verdict["devices"][0]["result"], "failed")
                self.assertIn(reason, verdict["devices"][0]["reason"])
                self.assertTrue(verdict["problems"])
                self.assertEqual(verdict["failed_adapters"], [A])
                self.assertEqual(verdict["changed"], changed)
                self.assertFalse(verdict["reboot_required"])

    def test_a_device_not_planned_that_was_flashed_fails_the_run(self):
        stdout = "\n".join([eprom(A, "o"), eprom(A, "b"), tmm(1), eprom(B, "o"), eprom(B, "b"), tmm(2)])
        verdict = vu.verify_run(self.planned(), 0, stdout, log(*[True] * 6), self.after(), None)
        self.assertEqual(verdict["devices"][1]["result"], "failed")
        self.assertIn("%s was flashed though it was not planned" % B, verdict["problems"])

    def test_an_exit_status_or_logged_error_alone_fails_the_run(self):
        stdout = "\n".join([eprom(A, "o"), eprom(A, "b"), tmm(1)])
        for rc, text in ((2, log(True, True, True)), (0, log(True, True, True) + "[ERROR]     [t] x\n")):
            verdict = vu.verify_run(self.planned(), rc, stdout, text, self.after(), None)
            self.assertTrue(verdict["problems"])


if __name__ == "__main__":
    unittest.main()
