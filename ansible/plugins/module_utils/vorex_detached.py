# The detached run of a module on the server, for the upgrade module's action: this file, whole, is the program
# the action hands to the server's Python (python -c), in one of two modes.
#
#   start DIR JOB LIMIT PIPED COMMAND
#       runs COMMAND (the command that runs the module; with PIPED 1 the module comes on the standard
#       input, as ansible pipelines it) in a process of its own, in a session of its own, out of the one
#       of the connection, stopped after LIMIT seconds; its outcome goes to the record DIR/vorex-JOB.
#       Prints the record's path once the module has started.
#   wait RECORD SECONDS
#       prints the record once the module has ended, or after SECONDS {"finished": 0}; {"missing": 1}
#       when there is no such record, {"finished": 1, "vanished": 1} when what ran the module is gone
#       without saying how it ended (the server stopped, or it was killed).
#
# The process that runs the module holds RECORD.lock until the record says how it ended; wait takes the
# lock after it, so that it answers the moment the module has ended, without looking again and again. A
# session that drops neither signals the module nor loses its outcome: the record stays until the
# controller has read it and removed it (RECORD, RECORD.lock). Python 2.7 and 3, the standard library
# only, as the modules.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import errno
import fcntl
import json
import os
import re
import signal
import subprocess
import sys

JOB = re.compile(r"^[0-9a-f]{32}$")


def _text(data):
    return data.decode("utf-8", "replace")


def _answer(record):
    """The answer to the action: one line of JSON on the standard output (this is a program of its
    own, not a module)."""
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def _save(path, record):
    temporary = path + ".tmp"
    with open(temporary, "w") as stream:
        json.dump(record, stream)
    os.rename(temporary, path)


def start(directory, job, limit, piped, command):
    if not JOB.match(job):
        raise ValueError("not a job id: %r" % job)
    directory = os.path.expanduser(directory)
    try:
        os.makedirs(directory, 0o700)
    except OSError as error:
        if error.errno != errno.EEXIST:
            raise
    record = os.path.join(directory, "vorex-" + job)
    # Without pipelining the standard input may be a terminal, which is not read.
    payload = getattr(sys.stdin, "buffer", sys.stdin).read() if piped == "1" else b""
    descriptor = os.open(record + ".in", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(descriptor, payload)
    os.close(descriptor)
    _save(record, dict(started=1, finished=0))
    ready, told = os.pipe()
    if os.fork():
        os.close(told)
        os.wait()
        started = os.read(ready, 1)
        _answer(dict(changed=False, vorex_record=record) if started else
                dict(failed=True, msg="the detached run did not start on the server"))
        return
    os.close(ready)
    os.setsid()
    if os.fork():
        os._exit(0)
    _run(record, limit, command, told)


def _run(record, limit, command, told):
    """In the detached process: the module run, its outcome saved, then the end of this process."""
    null = os.open(os.devnull, os.O_RDWR)
    for descriptor in (0, 1, 2):
        os.dup2(null, descriptor)
    outcome = dict(started=1, finished=1, rc=None, stdout="", stderr="", timed_out=False)
    try:
        lock = os.open(record + ".lock", os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(record + ".in", "rb") as stdin:
            with open(record + ".out", "wb") as stdout:
                with open(record + ".err", "wb") as stderr:
                    child = subprocess.Popen(["/bin/sh", "-c", command], stdin=stdin, stdout=stdout, stderr=stderr,
                                             close_fds=True, preexec_fn=os.setpgrp)
        os.write(told, b"1")
        os.close(told)

        def stop(number, frame):
            outcome["timed_out"] = True
            os.killpg(child.pid, signal.SIGKILL)

        signal.signal(signal.SIGALRM, stop)
        signal.alarm(max(1, int(limit)))
        outcome["rc"] = child.wait()
        signal.alarm(0)
        for name in ("stdout", "stderr"):
            with open(record + "." + name[3:], "rb") as stream:
                outcome[name] = _text(stream.read())
    except Exception as error:  # pylint: disable=broad-except
        outcome.update(rc=1, stderr="the detached run failed on the server: %s" % error)
    _save(record, outcome)
    for suffix in (".in", ".out", ".err"):
        try:
            os.remove(record + suffix)
        except OSError:
            pass
    os._exit(0)


class _Late(Exception):
    pass


def _late(number, frame):
    raise _Late()


def wait(record, seconds):
    try:
        lock = os.open(record + ".lock", os.O_RDONLY)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise
        lock = None
    if lock is not None:
        signal.signal(signal.SIGALRM, _late)
        signal.setitimer(signal.ITIMER_REAL, max(0.01, float(seconds)))
        try:
            fcntl.flock(lock, fcntl.LOCK_SH)
        except _Late:
            _answer(dict(finished=0))
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
    try:
        with open(record) as stream:
            outcome = json.load(stream)
    except (IOError, OSError) as error:
        if error.errno == errno.ENOENT:
            _answer(dict(missing=1))
            return
        raise
    if not outcome.get("finished"):
        # Nothing holds the lock, and the record says the module runs: what ran it is gone.
        outcome = dict(finished=1, vanished=1)
    _answer(outcome)


def main(words):
    if words[0] == "start":
        start(*words[1:6])
    else:
        wait(*words[1:3])


if __name__ == "__main__":
    main(sys.argv[1:])
