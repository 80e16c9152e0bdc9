# Running vorex on a server for the modules: its command lines, exit statuses and event log.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re
import subprocess
import uuid

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report

# Exit statuses of vorex.
STATUS_OK = 0
STATUS_REFUSED = 1
STATUS_FAILED = 2
STATUS_BUSY = 4

EVENT_LOG = "rarud_OPA.log"
# The kernel's id of the running boot, under the server's root: a reboot gives a new one.
BOOT_ID_FILE = os.path.join("proc", "sys", "kernel", "random", "boot_id")
# A boot id is a UUID; anything longer is not one.
MAX_BOOT_ID = 64
# The kernel's statistics, whose btime line is the time the server booted.
KERNEL_STAT_FILE = os.path.join("proc", "stat")
MAX_KERNEL_STAT = 64 * 1024
# The server's lock, under its root: a vorex run that flashes holds it exclusively, one that
# only looks holds it shared (flock).
LOCK_FILE = os.path.join("run", "vorex", "vorex.lock")

BUSY_MESSAGE = (
    "another vorex run is using the adapters of this server (vorex exit status 4); "
    "nothing was done here: run again when it has ended"
)

_ADDRESS = r"[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]"
_EPROM_STEP = re.compile(r"^Command Executed: \S*hfi1_eprom -d \S*/(" + _ADDRESS + r")/resource0 -w -([ob]) ")
_TMM_STEP = re.compile(r"^Command Executed: \S*opatmmtool -v -h ([0-9]+) -f ")


def boot_id(sysroot):
    """The server's boot id, read under sysroot (empty: the real server); "" when unreadable."""
    try:
        with open(os.path.join(sysroot or "/", BOOT_ID_FILE)) as stream:
            text = stream.read(MAX_BOOT_ID + 1).strip()
    except (IOError, OSError, UnicodeDecodeError):
        return ""
    return text if 0 < len(text) <= MAX_BOOT_ID and text.isprintable() else ""


def boot_time(sysroot):
    """When the server booted, in seconds since the epoch (the btime of the kernel's
    statistics under sysroot); None when unreadable, as under most simulation roots."""
    try:
        with open(os.path.join(sysroot or "/", KERNEL_STAT_FILE)) as stream:
            text = stream.read(MAX_KERNEL_STAT)
    except (IOError, OSError, UnicodeDecodeError):
        return None
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "btime" and words[1].isdigit():
            return int(words[1])
    return None


def result_id():
    """A fresh id for one module result, so that the fleet state merges each result once."""
    return uuid.uuid4().hex


def vorex_command(vorex, mode, report):
    """The argument list of one vorex run: mode is "-d" or "-u"."""
    return [vorex, mode, report]


def environment(sysroot):
    """What the run's environment adds: the simulation root, when one is given. Without one it
    is set empty, so that vorex never inherits a simulation root from the module's environment."""
    return {"VOREX_SYSROOT": sysroot or ""}


def log_offset(package_dir):
    """The size of the event log now, so that the lines a run adds can be read afterwards."""
    try:
        return os.path.getsize(os.path.join(package_dir, EVENT_LOG))
    except OSError:
        return 0


def log_since(package_dir, offset):
    """The text the event log gained after offset."""
    try:
        with open(os.path.join(package_dir, EVENT_LOG), "rb") as stream:
            stream.seek(offset)
            return stream.read().decode("utf-8", "replace")
    except (IOError, OSError):
        return ""


def error_lines(log_text):
    """The event-log lines tagged as errors."""
    return [line.strip() for line in log_text.splitlines() if line.startswith("[ERROR]")]


def step_outcomes(log_text):
    """One True (a step succeeded) or False (a step failed) per flashing step, in order."""
    outcomes = []
    for line in log_text.splitlines():
        if "Upgrade SUCCESS" in line:
            outcomes.append(True)
        elif "Firmware Upgrade failed" in line:
            outcomes.append(False)
    return outcomes


def flashing_steps(stdout, log_text, addresses):
    """What each device of a -u run went through: {position: [True/False per step]}.

    stdout holds one "Command Executed:" line per flashing step; the first
    two name the adapter's address, the third its number (position + 1) in
    the report. The event log holds the outcome of each step in the same
    order. Returns None when the two do not line up (then nothing is known
    per device).
    """
    positions = []
    for line in stdout.splitlines():
        match = _EPROM_STEP.match(line)
        if match:
            if match.group(1) not in addresses:
                return None
            positions.append(addresses.index(match.group(1)))
            continue
        match = _TMM_STEP.match(line)
        if match:
            positions.append(int(match.group(1)) - 1)
    outcomes = step_outcomes(log_text)
    if len(outcomes) != len(positions):
        return None
    steps = {}
    for position, outcome in zip(positions, outcomes):
        steps.setdefault(position, []).append(outcome)
    return steps


def detached(command, cwd=None, environ_update=None):
    """run_command's (status, stdout, stderr) of a program started in a session of its own: a
    signal to the module's session or process group (the hangup of an SSH session that drops,
    the kill of an async job whose time ran out) does not reach it. A vorex that flashes ends
    the adapter it writes, and its flash history tells what it did."""
    env = dict(os.environ)
    env.update(environ_update or {})
    child = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def run(run_command, vorex, mode, report, package_dir, sysroot):
    """One vorex run in package_dir through run_command (AnsibleModule.run_command); a run that
    flashes (-u) in a session of its own (detached).

    Returns (exit status, stdout, stderr, the text the run added to the event log).
    """
    offset = log_offset(package_dir)
    start = detached if mode == "-u" else run_command
    rc, out, err = start(vorex_command(vorex, mode, report), cwd=package_dir, environ_update=environment(sysroot))
    return rc, out, err, log_since(package_dir, offset)


def no_adapter_reason(stdout):
    """Why vorex -d found nothing to report, from what it printed."""
    if "NO Interface Found" in stdout:
        return "no fabric-class PCI function on this server"
    return "no Rarud adapter whose firmware version and card type vorex could read"


def discovery_failure(rc, stdout, stderr, log_text):
    """The message of a vorex -d run that failed, or None when it wrote a
    report (rc 0) or found no usable adapter (rc 2 without an error logged)."""
    if rc == STATUS_OK:
        return None
    if rc == STATUS_BUSY:
        return BUSY_MESSAGE
    errors = error_lines(log_text)
    if rc == STATUS_FAILED and not errors:
        return None
    detail = "; ".join(errors + [line for line in stderr.splitlines() if line.strip()][-3:])
    return "vorex -d ended with exit status %d%s" % (rc, (": " + detail) if detail else "")


def discover(run_command, vorex, package_dir, report, sysroot):
    """vorex -d into report, run through run_command (AnsibleModule.run_command).

    Returns (result dict, failure message or None). The result's discovery_failed says
    the same as the failure, and stays true where a playbook's failed_when hides failed.
    """
    result = dict(changed=False, rc=None, report="", devices=[], no_adapter=False,
                  no_adapter_reason="", busy=False, boot_id=boot_id(sysroot), booted_at=boot_time(sysroot),
                  result_id=result_id())
    failure = _discover(run_command, vorex, package_dir, report, sysroot, result)
    result["discovery_failed"] = failure is not None
    if failure:
        result["devices"] = []
    return result, failure


def _discover(run_command, vorex, package_dir, report, sysroot, result):
    if not os.path.isdir(package_dir):
        return "the package directory %s does not exist" % package_dir
    if not os.path.isfile(vorex):
        return "the vorex program %s does not exist" % vorex
    rc, out, err, log_text = run(run_command, vorex, "-d", report, package_dir, sysroot)
    result.update(rc=rc, stdout=out, stderr=err)
    result["busy"] = rc == STATUS_BUSY
    failure = discovery_failure(rc, out, err, log_text)
    if failure:
        return failure
    if rc == STATUS_FAILED:
        result["no_adapter"] = True
        result["no_adapter_reason"] = no_adapter_reason(out)
        return None
    try:
        result["devices"] = vorex_report.read_report(report)
    except vorex_report.ReportError as error:
        return "vorex -d wrote a report that cannot be read: %s" % error
    result["report"] = report
    return None
