# The upgrade module's detached run on the server (module_utils/vorex_detached.py, which its action hands to
# the server's Python; run here with Debian's Python as the server runs it): the run outlives the session
# that started it, its record is there at once and says how it ended, it is stopped at its limit, a run
# whose process vanished says so, and waiting answers the moment the run ends.

import inspect
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import uuid

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_detached

SHIM = inspect.getsource(vorex_detached)

WORK = os.path.join(collection_path.SCRATCH, "detached-run")


def shim(*words, **options):
    """SHIM with words, as the action runs it; its answer, parsed."""
    done = subprocess.run([sys.executable, "-c", SHIM] + [str(word) for word in words], input=options.get("stdin", b""),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=True)
    return json.loads(done.stdout.decode())


class DetachedRunTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        self.directory = os.path.join(WORK, "async")
        self.groups = []

    def tearDown(self):
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass

    def gate(self):
        """A shell line that waits until the test opens the gate (open_gate)."""
        self.gate_path = os.path.join(WORK, "gate")
        return "while [ ! -e %s ]; do sleep 0.02; done" % self.gate_path

    def open_gate(self):
        open(self.gate_path, "w").close()

    def start(self, command, limit=60, stdin=None):
        answer = shim("start", self.directory, uuid.uuid4().hex, limit, "1" if stdin is not None else "0", command,
                      stdin=stdin or b"")
        self.assertIn("vorex_record", answer, answer)
        return answer["vorex_record"]

    def test_the_run_ends_in_a_session_of_its_own_and_its_record_says_how(self):
        mark = os.path.join(WORK, "session")
        record = self.start("%s; cut -d' ' -f6 /proc/$$/stat > %s; cat; echo done >&2; exit 3" % (self.gate(), mark),
                            stdin=b'{"changed": true}')
        # The start answered while the run goes on; its record is there already.
        with open(record) as stream:
            self.assertEqual(json.load(stream), dict(started=1, finished=0))
        self.open_gate()
        outcome = shim("wait", record, 30)
        self.assertEqual((outcome["finished"], outcome["rc"], outcome["stdout"], outcome["stderr"]),
                         (1, 3, '{"changed": true}', "done\n"))
        with open(mark) as stream:
            self.assertNotEqual(int(stream.read()), os.getsid(0))
        # The record stays until the controller has read it and removes it.
        self.assertEqual(shim("wait", record, 1), outcome)
        self.assertEqual(sorted(os.listdir(self.directory)), sorted(os.path.basename(record) + suffix
                                                                    for suffix in ("", ".lock")))

    def test_waiting_answers_when_the_run_ends_and_not_before(self):
        record = self.start(self.gate())
        self.assertEqual(shim("wait", record, 0.2), dict(finished=0))
        self.open_gate()
        started = time.time()
        self.assertEqual(shim("wait", record, 30)["rc"], 0)
        self.assertLess(time.time() - started, 5)

    def test_a_run_past_its_limit_is_stopped(self):
        record = self.start("sleep 60", limit=1)
        started = time.time()
        outcome = shim("wait", record, 30)
        self.assertTrue(outcome["timed_out"], outcome)
        self.assertEqual(outcome["rc"], -signal.SIGKILL)
        self.assertLess(time.time() - started, 10)

    def test_a_run_whose_process_vanished_and_a_record_that_is_gone(self):
        mark = os.path.join(WORK, "pid")
        record = self.start("echo $$ $PPID > %s.new && mv %s.new %s; sleep 60" % (mark, mark, mark))
        deadline = time.time() + 10
        while not os.path.exists(mark) and time.time() < deadline:
            time.sleep(0.05)
        with open(mark) as stream:
            module, worker = [int(word) for word in stream.read().split()]
        self.groups.append(module)
        # What runs the module is killed, as a stopped server or the kernel's OOM killer would.
        os.kill(worker, signal.SIGKILL)
        self.assertEqual(shim("wait", record, 30), dict(finished=1, vanished=1))
        self.assertEqual(shim("wait", os.path.join(self.directory, "vorex-" + "0" * 32), 1), dict(missing=1))


if __name__ == "__main__":
    unittest.main()
