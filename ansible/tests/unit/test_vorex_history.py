# vorex's flash history as the upgrade module reads it: the records its own run appended, damaged lines skipped.

import fcntl
import json
import os
import shutil
import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_history as vh
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_run
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_upgrade as vu

A, B = "0000:05:00.0", "0000:81:00.0"
PACKAGE = "/opt/rarud/package"


def record(run, address, result="whole", package=PACKAGE, mode="-u", **extra):
    entry = dict(time="2026-12-18T10:00:00Z", run=run, vorex="1.6.0", mode=mode, package_dir=package,
                 address=address, result=result, images=[dict(name="x.bin", size=4, sha256="0" * 64)],
                 steps=[dict(tool="hfi1_eprom", exit_status=0, seconds=1)])
    entry.update(extra)
    return json.dumps(entry)


class AppendedTest(unittest.TestCase):
    def setUp(self):
        root = os.path.join(collection_path.SCRATCH, "history-root")
        shutil.rmtree(root, ignore_errors=True)
        self.path = vh.history_path(root)
        os.makedirs(os.path.dirname(self.path))
        self.assertTrue(self.path.startswith(root + "/var/lib/vorex/"))

    def write(self, text, mode="a"):
        with open(self.path, mode) as stream:
            stream.write(text)

    def test_only_what_was_appended_after_the_offset(self):
        self.assertEqual(vh.history_size(self.path), 0)
        self.write(record("old", A) + "\n")
        offset = vh.history_size(self.path)
        self.write(record("new", A) + "\n" + record("new", B) + "\n")
        self.assertEqual([(r["run"], r["address"]) for r in vh.read_appended(self.path, offset)],
                         [("new", A), ("new", B)])

    def test_damaged_lines_are_skipped(self):
        # An earlier record cut short, the line end vorex writes first, a line that is not an
        # object, one without a run id.
        self.write('{"run": "old", "addr')
        offset = vh.history_size(self.path)
        self.write("\n" + record("new", A) + "\n[1, 2]\n{\"address\": \"x\"}\n\xff\xfe garbage\n" + record("new", B))
        self.assertEqual([r["address"] for r in vh.read_appended(self.path, offset)], [A, B])

    def test_a_replaced_file_is_read_from_its_start(self):
        self.write(record("old", A) + "\n" + record("old", B) + "\n")
        offset = vh.history_size(self.path)
        self.write(record("new", A) + "\n", mode="w")
        self.assertEqual([r["run"] for r in vh.read_appended(self.path, offset)], ["new"])

    def test_no_file(self):
        self.assertEqual(vh.read_appended(self.path + ".none", 0), [])


class CatchUpTest(unittest.TestCase):
    """What the history gained since the fleet state's mark (its size and the run id of its last line)."""

    def setUp(self):
        self.root = os.path.join(collection_path.SCRATCH, "catch-up-root")
        shutil.rmtree(self.root, ignore_errors=True)
        self.path = vh.history_path(self.root)
        os.makedirs(os.path.dirname(self.path))

    def write(self, text, mode="a"):
        with open(self.path, mode) as stream:
            stream.write(text)

    def runs(self, found):
        return [r["run"] for r in found["records"]]

    def test_from_the_mark_on_and_from_the_start_when_the_file_was_replaced(self):
        self.write(record("old", A) + "\n")
        mark = vh.read_since(self.path, {})["end"]
        self.assertEqual(mark, dict(size=vh.history_size(self.path), run="old"))
        self.write(record("new", A) + "\n")
        found = vh.read_since(self.path, mark)
        self.assertEqual((self.runs(found), found["start"], found["end"]["run"]), (["new"], mark, "new"))
        cases = [
            ("smaller now", record("x", A) + "\n"),
            # As long as before, but the line where the mark ends is another run's.
            ("another file as long", record("odd", A) + "\n" + record("new", A) + "\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.write(text, mode="w")
                found = vh.read_since(self.path, mark)
                self.assertEqual(found["start"], dict(size=0, run=""))
                self.assertEqual(self.runs(found), [r["run"] for r in map(json.loads, text.splitlines())])

    def test_only_whole_lines_and_a_garbage_line_at_the_mark(self):
        self.write(record("one", A) + "\n" + '{"run": "two", "addr')
        found = vh.read_since(self.path, {})
        self.assertEqual(self.runs(found), ["one"])
        self.assertEqual(found["end"]["size"], len(record("one", A)) + 1)
        # vorex ends the cut line before its next record; the garbage line is skipped, the mark
        # that ends on it still holds.
        self.write("\n" + record("three", B) + "\n")
        found = vh.read_since(self.path, found["end"])
        self.assertEqual(self.runs(found), ["three"])
        self.write("garbage\n")
        mark = vh.read_since(self.path, found["end"])["end"]
        self.assertEqual(mark["run"], "")
        self.write(record("four", A) + "\n")
        self.assertEqual(self.runs(vh.read_since(self.path, mark)), ["four"])

    def test_not_read_while_a_vorex_run_flashes(self):
        self.write(record("r", A, result="begun") + "\n")
        lock = os.path.join(self.root, vorex_run.LOCK_FILE)
        os.makedirs(os.path.dirname(lock))
        with open(lock, "w") as stream:
            # A flashing run's hold is exclusive; a discovery's shared hold does not keep the history unread.
            fcntl.flock(stream.fileno(), fcntl.LOCK_EX)
            self.assertIsNone(vh.catch_up(self.root, {}))
            fcntl.flock(stream.fileno(), fcntl.LOCK_SH)
            self.assertEqual(self.runs(vh.catch_up(self.root, {})), ["r"])
        os.remove(lock)
        self.assertEqual(self.runs(vh.catch_up(self.root, {})), ["r"])

    def test_the_warning_of_a_history_vorex_could_not_write(self):
        stderr = ("vorex: warning: flash history /r/var/lib/vorex/history.jsonl not written: cannot write it: No space "
                  "left on device; the event log holds the record\nsomething else\n")
        self.assertEqual(vh.warnings_of(stderr), [stderr.splitlines()[0]])
        self.assertEqual(vh.warnings_of("vorex: warning: something else\n"), [])


class RunTest(unittest.TestCase):
    def records(self, *lines):
        return [json.loads(line) for line in lines]

    def test_the_last_run_that_fits_is_this_one(self):
        cases = [
            ("only ours", [record("ours", A), record("ours", B)], "ours"),
            # Another run ended between the size noted and our vorex taking the lock.
            ("another run first", [record("other", A), record("ours", A), record("ours", B)], "ours"),
            ("a later run of another package", [record("ours", A), record("else", A, package="/srv/other")],
             "ours"),
            ("a record of another mode", [record("ours", A), record("else", A, mode="-s")], "ours"),
            ("an address not planned", [record("ours", A), record("else", "0000:09:00.0")], "ours"),
            ("nothing of ours", [record("else", A, package="/srv/other")], None),
        ]
        for name, lines, run in cases:
            with self.subTest(name):
                found = vh.records_of_run(self.records(*lines), PACKAGE + "/", [A, B])
                self.assertEqual(sorted(set(r["run"] for r in found)), [run] if run else [])

    def test_the_failed_step(self):
        failed = json.loads(record("r", A, result="failed", failed_step=2, steps=[
            dict(tool="hfi1_eprom", exit_status=0, seconds=1), dict(tool="hfi1_eprom", exit_status=3, seconds=1)]))
        killed = json.loads(record("r", A, result="failed", steps=[dict(tool="opatmmtool", signal=9, seconds=1)]))
        self.assertEqual(vh.failed_step(failed), (2, "hfi1_eprom", "exit status 3"))
        self.assertEqual(vh.failed_step(killed), (1, "opatmmtool", "signal 9"))
        self.assertIsNone(vh.failed_step(json.loads(record("r", A))))
        self.assertIsNone(vh.failed_step(None))


class FailureTest(unittest.TestCase):
    def test_the_failure_says_the_step_its_tool_status_and_vorex_lines_naming_the_adapter(self):
        log = "\n".join([
            "[ERROR]     [t] Firmware Upgrade failed",
            "[ERROR]     [t] 0000:05:00.0: step 3 (opatmmtool) ended with exit status 3; the adapter may hold",
            "[ERROR]     [t] 1 of 2 devices were not flashed",
        ])
        records = {A: json.loads(record("r", A, result="failed", failed_step=3, steps=[
            dict(tool="hfi1_eprom", exit_status=0), dict(tool="hfi1_eprom", exit_status=0),
            dict(tool="opatmmtool", exit_status=3)]))}
        devices = [dict(address=A, result="failed", reason="flashing step 3 failed"),
                   dict(address=B, result="failed", reason="flashing step 1 failed"),
                   dict(address="0000:09:00.0", result="flashed")]
        vu.describe_failures(devices, log, records)
        self.assertEqual(devices[0]["failure"], dict(
            step=3, tool="opatmmtool", tool_status="exit status 3",
            message="0000:05:00.0: step 3 (opatmmtool) ended with exit status 3; the adapter may hold"))
        # Without a record or a line naming it, the step from vorex's output and the reason.
        self.assertEqual(devices[1]["failure"], dict(step=1, tool="hfi1_eprom", tool_status="",
                                                     message="flashing step 1 failed"))
        self.assertNotIn("failure", devices[2])

    def test_without_a_record_the_tool_status_is_taken_from_vorex_line(self):
        log = ("[ERROR]     [Sat Dec 19 04:21:56 2026] Firmware Upgrade of interface 0000:05:00.0 failed at step 2 of 3, "
               "./nic_fw/hfi1_eprom: signal 9; the adapter may hold a partly written image\n")
        devices = [dict(address=A, result="failed", reason="flashing step 2 failed")]
        vu.describe_failures(devices, log, {})
        self.assertEqual(devices[0]["failure"], dict(
            step=2, tool="hfi1_eprom", tool_status="signal 9",
            message="Firmware Upgrade of interface 0000:05:00.0 failed at step 2 of 3, ./nic_fw/hfi1_eprom: signal 9; "
                    "the adapter may hold a partly written image"))


if __name__ == "__main__":
    unittest.main()
