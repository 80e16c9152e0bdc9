# The upgrade module as a whole, with a stand-in vorex: busy tries, the run's flash-history records, the failure.

import contextlib
import io
import json
import os
import shutil
import stat
import unittest

import collection_path
from ansible.module_utils import basic
from ansible_collections.rarud.vorex.plugins.modules import upgrade
from test_vorex_report import device_xml, report_xml

A, B = "0000:05:00.0", "0000:81:00.0"

# vorex for the module: -d writes the report (the one after flashing once it flashed), -u
# appends to the flash history under the root a record of another run that ended just before
# and, per device to flash, its begun line and its final one, prints the steps and logs their
# outcome. It answers "busy" (status 4) as many times as the file busy says; with the file
# killed it is killed after the first step; with nospace it warns that it could not write
# its history.
STAND_IN = r'''#!/usr/bin/python3
import json, os, re, sys
here = os.path.dirname(os.path.abspath(__file__))
def read(name, default=""):
    try:
        return open(os.path.join(here, name)).read()
    except IOError:
        return default
busy = int(read("busy", "0") or 0)
if busy:
    open(os.path.join(here, "busy"), "w").write(str(busy - 1))
    sys.exit(4)
mode, report = sys.argv[1], sys.argv[2]
root = os.environ["VOREX_SYSROOT"]
if mode == "-d":
    open(report, "w").write(read("after.xml" if os.path.exists(os.path.join(here, "flashed")) else "before.xml"))
    sys.exit(0)
open(os.path.join(here, "session"), "w").write(str(os.getsid(0)))
text = open(report).read()
devices = re.findall(r'<device_id value="([^"]+)"\s*/>.*?<action value="([^"]+)"\s*/>', text, re.S)
failing = read("failing").strip()
history = os.path.join(root, "var", "lib", "vorex", "history.jsonl")
os.makedirs(os.path.dirname(history), exist_ok=True)
lines = [json.dumps(dict(run="other", mode="-u", package_dir=os.getcwd(), address=devices[0][0], result="whole"))]
log = open("rarud_OPA.log", "a")
if os.path.exists(os.path.join(here, "nospace")):
    sys.stderr.write("vorex: warning: flash history %s not written: cannot write it: No space left on device; "
                     "the event log holds the record\n" % history)
for number, (address, action) in enumerate(devices, 1):
    if action != "upgrade":
        continue
    lines.append(json.dumps(dict(run="ours", mode="-u", package_dir=os.getcwd(), address=address, result="begun",
                                 steps=[])))
    if os.path.exists(os.path.join(here, "killed")):
        open(history, "a").write("\n".join(lines) + "\n")
        print("Command Executed: ./nic_fw/hfi1_eprom -d %s/sys/bus/pci/devices/%s/resource0 -w -o x.bin" % (root, address))
        sys.stdout.flush()
        os.kill(os.getpid(), 9)
    ok = address != failing
    print("Command Executed: ./nic_fw/hfi1_eprom -d %s/sys/bus/pci/devices/%s/resource0 -w -o x.bin" % (root, address))
    log.write("[INFO]      [t] MAC              Upgrade SUCCESS\n" if ok else
              "[ERROR]     [t] Firmware Upgrade failed\n[ERROR]     [t] %s: step 1 (hfi1_eprom) ended with exit status 3\n" % address)
    steps = [dict(tool="hfi1_eprom", exit_status=0 if ok else 3, seconds=1)]
    if ok:
        print("Command Executed: ./nic_fw/hfi1_eprom -d %s/sys/bus/pci/devices/%s/resource0 -w -b x.rom" % (root, address))
        print("Command Executed: ./nic_fw/opatmmtool -v -h %d -f x-tmm.bin update" % number)
        log.write("[INFO]      [t] MAC              Upgrade SUCCESS\n" * 2)
        steps += [dict(tool="hfi1_eprom", exit_status=0, seconds=1), dict(tool="opatmmtool", exit_status=0, seconds=1)]
    record = dict(time="2026-12-18T10:00:00Z", run="ours", mode="-u", package_dir=os.getcwd(), address=address,
                  result="whole" if ok else "failed", steps=steps,
                  images=[dict(name="x.bin", size=4, sha256="%064d" % number)])
    if not ok:
        record["failed_step"] = 1
    lines.append(json.dumps(record))
if not os.path.exists(os.path.join(here, "nospace")):
    open(history, "a").write("garbage cut sh\n" + "\n".join(lines) + "\n")
open(os.path.join(here, "flashed"), "w").close()
sys.exit(0 if not failing else 2)
'''


def run_module(args):
    """upgrade.main() with args; returns what it printed, as ansible reads it."""
    basic._ANSIBLE_ARGS = json.dumps(dict(ANSIBLE_MODULE_ARGS=args)).encode()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        try:
            upgrade.main()
        except SystemExit:
            pass
    return json.loads(printed.getvalue())


class UpgradeModuleTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(collection_path.SCRATCH, "upgrade-module")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.package = os.path.join(self.dir, "package")
        self.root = os.path.join(self.dir, "root")
        self.bin = os.path.join(self.dir, "bin")
        for path in (self.package, self.root, self.bin):
            os.makedirs(path)
        self.vorex = os.path.join(self.bin, "vorex")
        with open(self.vorex, "w") as stream:
            stream.write(STAND_IN)
        os.chmod(self.vorex, stat.S_IRWXU)
        self.write("before.xml", report_xml(device_xml(A), device_xml(B)))
        self.write("after.xml", report_xml(device_xml(A, running="1.4.0", action="rewrite"),
                                           device_xml(B, running="1.4.0", action="rewrite")))
        boot = os.path.join(self.root, "proc", "sys", "kernel", "random", "boot_id")
        os.makedirs(os.path.dirname(boot))
        with open(boot, "w") as stream:
            stream.write("boot-one\n")
        # Records of an earlier run are in the history already: they are not this run's.
        self.history = history = os.path.join(self.root, "var", "lib", "vorex", "history.jsonl")
        os.makedirs(os.path.dirname(history))
        with open(history, "w") as stream:
            stream.write(json.dumps(dict(run="earlier", mode="-u", address=A, result="whole")) + "\n")

    def write(self, name, text):
        with open(os.path.join(self.bin, name), "w") as stream:
            stream.write(text)

    def args(self, **extra):
        args = dict(vorex=self.vorex, package_dir=self.package, sysroot=self.root, busy_delay=0, hold=[B])
        args.update(extra)
        return args

    def test_a_busy_server_is_tried_again_and_the_run_keeps_its_own_history(self):
        self.write("busy", "1")
        result = run_module(self.args(busy_retries=2))
        self.assertFalse(result["upgrade_failed"], result.get("msg"))
        self.assertEqual((result["attempts"], result["busy"], result["deferred"]), (2, False, False))
        self.assertEqual(result["boot_id"], "boot-one")
        self.assertEqual(result["flashed"], [A])
        self.assertEqual(result["held"], [B])
        self.assertEqual([(r["run"], r["result"]) for r in result["history"]], [("ours", "begun"), ("ours", "whole")])
        first, second = result["devices"]
        self.assertEqual((first["history"]["run"], first["history"]["images"][0]["sha256"]), ("ours", "%064d" % 1))
        self.assertNotIn("history", second)
        # What the history gained since the state read it: the earlier run too, without a mark.
        read = result["history_read"]
        self.assertEqual([(r["run"], r["result"]) for r in read["records"]],
                         [("earlier", "whole"), ("other", "whole"), ("ours", "begun"), ("ours", "whole")])
        self.assertEqual(read["end"], dict(size=os.path.getsize(self.history), run="ours"))
        self.assertFalse(result["history_failed"])

    def test_vorex_u_runs_in_a_session_of_its_own(self):
        # So that the hangup of a session that drops, or the kill of an async job, does not reach it.
        run_module(self.args())
        with open(os.path.join(self.bin, "session")) as stream:
            self.assertNotEqual(int(stream.read()), os.getsid(0))

    def test_the_history_is_read_from_the_state_mark(self):
        mark = dict(size=os.path.getsize(self.history), run="earlier")
        result = run_module(self.args(history_mark=mark))
        self.assertEqual(result["history_read"]["start"], mark)
        self.assertEqual([r["run"] for r in result["history_read"]["records"]], ["other", "ours", "ours"])

    def test_a_flashing_vorex_never_ended_is_interrupted(self):
        self.write("killed", "")
        result = run_module(self.args())
        self.assertTrue(result["failed"] and result["upgrade_failed"])
        device = result["devices"][0]
        self.assertEqual((device["result"], device["history"]["result"]), ("interrupted", "begun"))
        self.assertIn("may hold a partly written image", device["reason"])
        self.assertEqual(result["failed_adapters"], [A])
        self.assertEqual(device["failure"]["step"], None)

    def test_a_history_vorex_could_not_write_is_a_warning(self):
        self.write("nospace", "")
        result = run_module(self.args())
        self.assertFalse(result["upgrade_failed"], result.get("msg"))
        self.assertTrue(result["history_failed"])
        self.assertEqual(len(result["history_warnings"]), 1)
        self.assertTrue(result["history_warnings"][0].startswith("vorex: warning: flash history "))
        self.assertIn("vorex could not write its flash history on this server: vorex: warning: flash history",
                      " ".join(result["warnings"]))
        self.assertEqual(result["flashed"], [A])

    def test_still_busy_it_is_deferred_without_failing(self):
        self.write("busy", "5")
        result = run_module(self.args(busy_retries=1))
        self.assertEqual((result["attempts"], result["deferred"], result["upgrade_failed"]), (2, True, False))
        self.assertFalse(result.get("failed"))
        self.assertIn("deferred", result["msg"])

    def test_a_failed_adapter_says_its_step_tool_status_and_vorex_line(self):
        self.write("failing", A)
        result = run_module(self.args())
        # fail_json's failed (true) is what ansible reads first; upgrade_failed stays under failed_when.
        self.assertTrue(result["failed"] and result["upgrade_failed"])
        self.assertEqual(result["failed_adapters"], [A])
        device = result["devices"][0]
        self.assertEqual(device["result"], "failed")
        self.assertEqual(device["failure"], dict(
            step=1, tool="hfi1_eprom", tool_status="exit status 3",
            message="0000:05:00.0: step 1 (hfi1_eprom) ended with exit status 3"))


if __name__ == "__main__":
    unittest.main()
