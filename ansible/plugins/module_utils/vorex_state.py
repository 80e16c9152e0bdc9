# The fleet state on the controller: each server's last facts, adapters, history and standing, merged run after run.
#
# Plain functions without Ansible: the fleet_state module loads the state,
# merges a run's module results into it and saves it; the summaries are
# drawn from it.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import calendar
import contextlib
import datetime
import fcntl
import json
import os
import time

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_history, vorex_report

STATE_FILE = "state.json"
STATE_VERSION = 1
# What is kept: the newest history entries of an adapter, the newest result ids of a server.
MAX_HISTORY = 100
MAX_MERGED = 64
# The newest runs whose record (kind, start, releases) the state keeps.
MAX_RUNS = 200
# The results of one server in one run, in the order they happened.
STEPS = ("discovery", "drain", "upgrade", "slurm_reboot", "resume", "reboot", "after_reboot")
IDS = ("venid", "devid", "subvenid", "subdevid", "card_type")
FACTS = IDS + ("product", "running_version", "offered_version", "action")
# The standings of a server whose record says which run set them (since_run).
SINCE_RUN = ("quarantined", "held", "deferred", "lost")
# What the fleet state makes of the last line vorex wrote for an adapter in one run.
HISTORY_RESULTS = {"whole": "flashed", "written": "failed", "failed": "failed", "refused": "refused",
                   vorex_history.BEGUN: "interrupted"}
INTERRUPTED = "the adapter may hold a partly written image"


class StateError(ValueError):
    """A state file that cannot be read as one: it is left as it is."""


def utc_now():
    return datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")


def empty_state():
    return dict(version=STATE_VERSION, servers={}, runs={})


def load(path):
    """The state at path; an empty one when there is no file. Raises StateError for a file
    that is not a state, so that it is never overwritten by an empty one."""
    try:
        with open(path) as stream:
            data = json.load(stream)
    except (IOError, OSError) as error:
        if not os.path.exists(path):
            return empty_state()
        raise StateError("cannot read the fleet state %s: %s" % (path, error))
    except ValueError as error:
        raise StateError("the fleet state %s is not JSON (%s): move it away to start a new one"
                         % (path, error))
    if not isinstance(data, dict) or not isinstance(data.get("servers"), dict):
        raise StateError("%s is not a fleet state: move it away to start a new one" % path)
    data.setdefault("runs", {})
    return data


def save(path, state):
    """Writes the state atomically: a temporary file in the same directory, then a rename."""
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        os.makedirs(directory)
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w") as stream:
        json.dump(state, stream, indent=1, sort_keys=True)
        stream.write("\n")
        stream.flush()
        os.fsync(stream.fileno())
    os.rename(temporary, path)


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock beside the state file while a run reads, merges and writes it,
    so that two playbooks that end at once do not lose each other's results."""
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        os.makedirs(directory)
    with open(path + ".lock", "a") as stream:
        fcntl.flock(stream.fileno(), fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(stream.fileno(), fcntl.LOCK_UN)


def server(state, name):
    """The record of one server, made when it is new."""
    record = state["servers"].setdefault(name, {})
    for key, value in (("last_seen", ""), ("last_run", ""), ("status", "never_seen"), ("message", ""),
                       ("boot_id", ""), ("quarantine", None), ("reboot", None), ("adapters", {}),
                       ("merged", []), ("history_mark", {}), ("history_failed", False), ("history_warning", ""),
                       ("slurm_reason", ""), ("since_run", {})):
        record.setdefault(key, value)
    record.setdefault("holds", dict(server=False, addresses=[]))
    return record


def _adapter():
    return dict(result="", reason="", reboot_pending=None, history=[])


def _add_history(adapter, entry):
    adapter["history"].append(entry)
    del adapter["history"][:-MAX_HISTORY]


# ---------------------------------------------------------------- holds and releases

def hold_entries(value):
    """[(host, address or None)] of a vorex_hold value: a list, or a text of entries split by
    commas or blanks. An entry is HOST (the whole server) or HOST:ADDRESS."""
    if value is None:
        return []
    if isinstance(value, str):
        value = value.replace(",", " ").split()
    entries = []
    for item in value:
        item = str(item).strip()
        if not item:
            continue
        host, _colon, address = item.partition(":")
        entries.append((host, address.lower() or None))
    return entries


def apply_holds(state, given, run_id=""):
    """given: {host: its vorex_hold value}, only for servers where it is set. Those servers'
    holds become what it says of them; the holds of other servers stay as they were. A hold
    that changes notes the run that gave it."""
    for host, value in sorted(given.items()):
        entries = [address for name, address in hold_entries(value) if name == host]
        record = server(state, host)
        holds = dict(server=None in entries, addresses=sorted(set(a for a in entries if a)))
        if holds != dict((key, record["holds"].get(key)) for key in ("server", "addresses")):
            record["since_run"]["held"] = run_id if holds["server"] or holds["addresses"] else ""
        record["holds"] = holds


def note_run(state, run):
    """The record of one run (id, kind, start), kept for the newest MAX_RUNS runs. Run ids
    begin with their start time, so their order is that of the runs."""
    record = state["runs"].setdefault(run["id"], {})
    for key in ("kind", "started", "check"):
        record.setdefault(key, run.get(key))
    if run.get("kind") == "upgrade":
        # An upgrade begins with its verify.
        record["kind"] = "upgrade"
    for old in sorted(state["runs"])[:-MAX_RUNS]:
        del state["runs"][old]
    return record


def release(state, names, now, run_id):
    """Ends the quarantine of the named servers ("all": every one), once per run: a server
    that fails again later in the same run stays quarantined."""
    runs = state["runs"].setdefault(run_id, {})
    if runs.get("released") is not None or not names:
        return []
    if isinstance(names, str):
        names = names.replace(",", " ").split()
    every = "all" in names
    released = []
    for name, record in sorted(state["servers"].items()):
        if (every or name in names) and record.get("quarantine"):
            record["quarantine"] = None
            record["since_run"].pop("quarantined", None)
            record["message"] = "released from quarantine at %s" % now
            for adapter in record["adapters"].values():
                if adapter["result"] in ("failed", "interrupted"):
                    adapter["result"], adapter["reason"] = "", "released at %s" % now
            released.append(name)
    runs["released"] = released
    return released


def quarantine(record, address, failure, now, run_id):
    """Keeps the server from later flashing until released; one failure per adapter. A failure
    read from vorex's flash history keeps the vorex run it came from (vorex_run), and whether
    that run was interrupted."""
    entry = dict(address=address, time=now, step=failure.get("step"), tool=failure.get("tool", ""),
                 tool_status=failure.get("tool_status", ""), message=failure.get("message", ""))
    for key in ("vorex_run", "interrupted"):
        if failure.get(key):
            entry[key] = failure[key]
    held = record["quarantine"] or dict(since=now, run=run_id, failures=[])
    held["failures"] = [f for f in held["failures"] if f["address"] != address] + [entry]
    record["quarantine"] = held
    record["since_run"]["quarantined"] = held["run"]


def _unquarantine(record, address, vorex_run):
    """Lifts the failure of one adapter that a begun line of vorex_run set, once its final
    line shows that the run did end."""
    held = record["quarantine"]
    if not held:
        return
    held["failures"] = [f for f in held["failures"]
                        if not (f["address"] == address and f.get("interrupted") and f.get("vorex_run") == vorex_run)]
    if not held["failures"]:
        record["quarantine"] = None
        record["since_run"].pop("quarantined", None)


def failure_text(failure):
    """One failure of a quarantine in words."""
    step = ""
    if failure.get("step"):
        step = "step %s" % failure["step"]
        detail = ", ".join(part for part in (failure.get("tool"), failure.get("tool_status")) if part)
        step += " (%s)" % detail if detail else ""
        step += ": "
    return "%s: %s%s" % (failure["address"], step, failure.get("message", ""))


# ---------------------------------------------------------------- merging one server's results

def _devices_into(record, devices):
    """The adapters of a fresh discovery; an adapter that another card replaced starts anew."""
    adapters = {}
    for device in devices:
        adapter = record["adapters"].get(device["address"]) or _adapter()
        if any(adapter.get(key) and adapter[key].lower() != device.get(key, "").lower() for key in IDS):
            history = adapter["history"]
            adapter = _adapter()
            adapter["history"] = history
        for key in FACTS:
            adapter[key] = device.get(key, "")
        adapters[device["address"]] = adapter
    record["adapters"] = adapters


def judge_reboots(record, now, run_id):
    """An adapter that waits for a reboot is updated once the server has another boot id and
    runs the flashed version; with another boot id and another version the new firmware did
    not take, and the server is quarantined."""
    boot = record["boot_id"]
    if not boot:
        return
    for address, adapter in sorted(record["adapters"].items()):
        pending = adapter.get("reboot_pending")
        if not pending or not pending.get("boot_id") or pending["boot_id"] == boot:
            continue
        adapter["reboot_pending"] = None
        if adapter["running_version"] == pending["version"]:
            adapter["result"] = "updated"
            adapter["reason"] = "rebooted; runs %s" % pending["version"]
        else:
            adapter["result"] = "failed"
            adapter["reason"] = ("rebooted, but runs %s, not the flashed %s: the new firmware did not take"
                                 % (adapter["running_version"], pending["version"]))
            quarantine(record, address, dict(message=adapter["reason"]), now, run_id)
        _add_history(adapter, dict(time=now, run=run_id, result=adapter["result"], reason=adapter["reason"],
                                   to=adapter["running_version"], boot_id=boot))
    if record["reboot"] and record["reboot"].get("boot_id") != boot:
        record["reboot"] = None
    if not reboot_pending(record):
        record["slurm_reason"] = ""


def _reached(record, result, now, kind):
    """False when the result says the server was not reached (then its status says so)."""
    if kind == "upgrade" and lost(result):
        record["status"] = "lost"
        record["message"] = ("the session was lost during the upgrade (%s); what vorex wrote there is read from its "
                             "flash history at the next contact" % (result.get("msg") or "no result"))
        return False
    if result.get("unreachable"):
        record["status"], record["message"] = "unreachable", result.get("msg", "unreachable")
        return False
    record["last_seen"], record["last_run"] = now, kind
    return True


def observe(record, result, now, run_id, kind="discovery", devices=None):
    """A result of the discover module (or its devices read from the fetched report)."""
    if not _reached(record, result, now, kind):
        return
    if result.get("busy"):
        record["status"], record["message"] = "busy", result.get("msg", "another vorex run is using the adapters")
        return
    if result.get("failed") or result.get("discovery_failed") or "devices" not in result:
        record["status"] = "failed"
        record["message"] = result.get("msg") or result.get("module_stderr") or "discovery failed"
        return
    record["boot_id"] = result.get("boot_id") or record["boot_id"]
    if result.get("no_adapter"):
        record["status"], record["message"] = "no_adapter", result.get("no_adapter_reason", "")
        record["adapters"] = {}
        return
    record["status"], record["message"] = "ok", ""
    _devices_into(record, result["devices"] if devices is None else devices)
    judge_reboots(record, now, run_id)
    take_history(record, result.get("history_read"), now, run_id, result.get("booted_at"))


def lost(result):
    """Whether an upgrade's result says its session was lost while the server was flashed: the
    server became unreachable, or no result of the module came back (the looks at the flashing
    failed until the wait for it ran out, or the task ran out of time). A module that did end,
    if in a crash, is no lost session."""
    if result.get("unreachable"):
        return True
    return bool("upgrade_failed" not in result and result.get("failed") and not result.get("module_stderr")
                and not result.get("module_stdout"))


# ---------------------------------------------------------------- vorex's flash history

def _epoch(text):
    try:
        return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
    except (TypeError, ValueError):
        return None


def _history_entry(line, result, reason, now, run_id):
    entry = dict(time=now, run=run_id, result=result, reason=reason, to=line.get("to", ""))
    entry["from"] = line.get("from", "")
    kept = vorex_history.kept(line)
    entry["vorex_run"] = kept.pop("run", "")
    entry.update(kept)
    return entry


def _last_lines(lines):
    """The last line of each run and adapter, in the order of those last lines."""
    order, last = [], {}
    for line in lines:
        if not isinstance(line.get("address"), str):
            continue
        key = (line["run"], line["address"])
        if key in last:
            order.remove(key)
        order.append(key)
        last[key] = line
    return [last[key] for key in order]


def take_history(record, read, now, run_id, booted_at=None):
    """Takes in what a module read of the server's flash history (history_read) and the state
    has not seen: the last line of each vorex run and adapter. whole: the adapter holds the
    version written, and waits for a reboot (unless the server booted since); failed or
    written: the server is quarantined as for a failed flash; begun (the flashing never
    ended): interrupted, quarantined; refused: noted only. The state's mark moves on when the
    read began where the state last read, or at the file's start."""
    if not isinstance(read, dict):
        return
    for line in _last_lines(read.get("records") or []):
        adapter = record["adapters"].get(line["address"])
        if adapter is not None:
            _take_line(record, line["address"], adapter, line, now, run_id, booted_at)
    start, mark = read.get("start") or {}, record["history_mark"] or {}
    if isinstance(read.get("end"), dict) and (not start.get("size") or (
            start.get("size") == mark.get("size") and start.get("run") == mark.get("run"))):
        record["history_mark"] = dict(size=read["end"].get("size", 0), run=read["end"].get("run", ""))


def _take_line(record, address, adapter, line, now, run_id, booted_at):
    vorex_result = line.get("result")
    result = HISTORY_RESULTS.get(vorex_result)
    if not result:
        return
    same_run = [e for e in adapter["history"] if e.get("vorex_run") == line["run"]]
    if any(e.get("vorex_result") == vorex_result for e in same_run):
        return
    if vorex_result == vorex_history.BEGUN and same_run:
        # The run's final line was taken already (the upgrade module's own run).
        return
    if any(e.get("vorex_result") == vorex_history.BEGUN for e in same_run):
        # The final line of a flashing that was read while it was begun.
        adapter["history"] = [e for e in adapter["history"]
                              if not (e.get("vorex_run") == line["run"] and e.get("vorex_result") == vorex_history.BEGUN)]
        _unquarantine(record, address, line["run"])
    version = line.get("to", "")
    if vorex_result == "whole":
        reason = "vorex run %s wrote %s (read from its flash history)" % (line["run"], version)
        written_at = _epoch(line.get("time"))
        if booted_at and written_at and written_at < booted_at:
            if adapter["running_version"] == version and not adapter.get("reboot_pending"):
                result, reason = "updated", "%s; the server booted since" % reason
        elif not (adapter.get("reboot_pending") or {}).get("version") == version:
            adapter["reboot_pending"] = dict(since=line.get("time") or now, boot_id=record["boot_id"],
                                             version=version, run=run_id)
            adapter["reboot_pending"]["from"] = line.get("from", "")
    elif vorex_result == "refused":
        reason = "vorex run %s refused to flash it: %s" % (line["run"], line.get("reason", ""))
    elif vorex_result == vorex_history.BEGUN:
        reason = "vorex run %s began flashing %s at %s and never ended: %s" % (
            line["run"], version, line.get("time", "?"), INTERRUPTED)
        quarantine(record, address, dict(message=reason, vorex_run=line["run"], interrupted=True), now, run_id)
    else:
        found = vorex_history.failed_step(line)
        step, tool, status = found if found else (None, "", "")
        if vorex_result == "written":
            reason = "vorex run %s wrote %s, but it reads back %s" % (line["run"], version, line.get("read_back", "?"))
        else:
            reason = "vorex run %s failed to flash %s%s" % (line["run"], version,
                                                            (" at step %s" % step) if step else "")
        quarantine(record, address, dict(step=step, tool=tool, tool_status=status, message=reason,
                                         vorex_run=line["run"]), now, run_id)
    if result != "refused":
        adapter["result"], adapter["reason"] = result, reason
    _add_history(adapter, _history_entry(line, result, reason, now, run_id))


def _flash_entry(device, now, run_id):
    entry = dict(time=now, run=run_id, result=device["result"], reason=device.get("reason", ""),
                 to=device.get("running_version_after", ""))
    entry["from"] = device.get("running_version", "")
    record = device.get("history")
    if record:
        kept = vorex_history.kept(record)
        entry["vorex_run"] = kept.pop("run", "")
        entry.update(kept)
    if device.get("failure"):
        entry["failure"] = device["failure"]
    return entry


def apply_upgrade(record, result, now, run_id):
    """A result of the upgrade module."""
    if not _reached(record, result, now, "upgrade"):
        return
    if result.get("deferred"):
        record["status"], record["message"] = "deferred", result.get("msg", "deferred")
        return
    if "upgrade_failed" not in result:
        record["status"] = "failed"
        record["message"] = "the upgrade module gave no result: %s" % (
            result.get("msg") or result.get("module_stderr") or "unknown")
        return
    record["boot_id"] = result.get("boot_id") or record["boot_id"]
    if result.get("no_adapter"):
        record["adapters"] = {}
    if result.get("devices"):
        _devices_into(record, result["devices"])
        judge_reboots(record, now, run_id)
    for device in result.get("devices", []):
        adapter = record["adapters"][device["address"]]
        adapter["result"], adapter["reason"] = device["result"], device.get("reason", "")
        if device["result"] not in ("flashed", "failed", "interrupted"):
            continue
        _add_history(adapter, _flash_entry(device, now, run_id))
        adapter["running_version"] = device.get("running_version_after") or adapter["running_version"]
        adapter["action"] = device.get("action_after") or adapter["action"]
        if device["result"] == "flashed":
            adapter["reboot_pending"] = dict(since=now, boot_id=record["boot_id"],
                                             version=adapter["running_version"], run=run_id)
            adapter["reboot_pending"]["from"] = device.get("running_version", "")
        else:
            failure = dict(device.get("failure") or dict(message=device.get("reason", "")))
            if device["result"] == "interrupted":
                failure.update(interrupted=True, vorex_run=(device.get("history") or {}).get("run", ""))
            quarantine(record, device["address"], failure, now, run_id)
    if result.get("history_failed"):
        record["history_failed"] = True
        record["history_warning"] = "; ".join(result.get("history_warnings") or [])
    elif result.get("rc") is not None:
        # vorex -u ran and wrote its history.
        record["history_failed"], record["history_warning"] = False, ""
    take_history(record, result.get("history_read"), now, run_id, result.get("booted_at"))
    if result.get("upgrade_failed"):
        record["status"], record["message"] = "failed", result.get("msg", "failed")
    elif result.get("no_adapter"):
        record["status"], record["message"] = "no_adapter", result.get("msg", "")
    else:
        record["status"], record["message"] = "ok", ""


def apply_drain(record, result, now):
    """A drain of the server's Slurm node before its flashing (slurm_node, state drained)."""
    if result.get("failed") or result.get("unreachable"):
        record["status"] = "failed"
        record["message"] = "draining the Slurm node failed: %s" % result.get("msg", "")
    elif result.get("deferred"):
        record["status"], record["message"] = "deferred", result.get("msg", "")


def apply_slurm_reboot(record, result, now):
    """A reboot asked of Slurm after the flashing (slurm_node, state rebooted). A node the site
    drained, or that is down, for a reason of its own was left as it is: its reason is kept."""
    if result.get("failed") or result.get("unreachable"):
        record["status"] = "failed"
        record["message"] = "asking Slurm for the reboot failed: %s" % result.get("msg", "")
        return
    if result.get("site_reason") is not None and not result.get("changed"):
        record["slurm_reason"] = result["site_reason"] or "(no reason given)"
        record["reboot"] = None
        return
    record["slurm_reason"] = ""
    record["reboot"] = dict(how="slurm", time=now, node=result.get("node", ""),
                            reason=result.get("reason", ""), boot_id=record["boot_id"])


def apply_resume(record, result):
    """The resume of a node drained for a flashing that did not happen."""
    if result.get("failed") or result.get("unreachable"):
        note = "resuming the Slurm node failed, and it stays drained: %s" % result.get("msg", "")
        record["message"] = "%s; %s" % (record["message"], note) if record["message"] else note


def apply_reboot(record, result, now):
    """A reboot by ansible.builtin.reboot."""
    if result.get("failed") or result.get("unreachable"):
        record["status"] = "failed"
        record["message"] = "the reboot failed: %s" % result.get("msg", "")
    elif result.get("rebooted"):
        record["reboot"] = dict(how="ansible", time=now, boot_id=record["boot_id"])


def merge_server(state, name, steps, now, run_id, reports_dir=None):
    """Merges the results of one server (steps: {step: result}) in their order, each once."""
    record = server(state, name)
    for step in STEPS:
        result = steps.get(step)
        if not result or result.get("skipped"):
            continue
        ident = result.get("result_id")
        if ident and ident in record["merged"]:
            continue
        before = record["status"]
        if step in ("discovery", "after_reboot"):
            devices = None
            if reports_dir and step == "discovery" and not any(
                    result.get(key) for key in ("failed", "discovery_failed", "busy", "no_adapter", "unreachable")):
                try:
                    devices = vorex_report.read_report(os.path.join(reports_dir, "%s.xml" % name))
                except vorex_report.ReportError as error:
                    result = dict(result, failed=True, msg="the fetched report: %s" % error)
            observe(record, result, now, run_id, "discovery" if step == "discovery" else "verify", devices)
        elif step == "upgrade":
            apply_upgrade(record, result, now, run_id)
        elif step == "drain":
            apply_drain(record, result, now)
        elif step == "slurm_reboot":
            apply_slurm_reboot(record, result, now)
        elif step == "resume":
            apply_resume(record, result)
        else:
            apply_reboot(record, result, now)
        _note_since(record, before, run_id)
        if ident:
            record["merged"] = (record["merged"] + [ident])[-MAX_MERGED:]


def _note_since(record, before, run_id):
    """since_run of a server deferred or lost: the run that made it so."""
    for standing in ("deferred", "lost"):
        if record["status"] != standing:
            record["since_run"].pop(standing, None)
        elif before != standing or not record["since_run"].get(standing):
            record["since_run"][standing] = run_id


# ---------------------------------------------------------------- standing

def held(record, address=None):
    holds = record["holds"]
    return bool(holds["server"] or (address is not None and address.lower() in holds["addresses"]))


def due(record, actions=("upgrade",)):
    """(whether an upgrade has something to do on the server, why)."""
    if record["quarantine"]:
        return False, "quarantined"
    if held(record):
        return False, "held by vorex_hold"
    if record["status"] in ("never_seen", "busy", "deferred"):
        return True, "not discovered since it was %s" % record["status"].replace("_", " ")
    for address, adapter in sorted(record["adapters"].items()):
        if adapter["action"] in actions and not held(record, address) and not adapter["reboot_pending"]:
            return True, "%s: %s" % (address, adapter["action"])
    return False, "nothing due"


def reboot_pending(record):
    return any(adapter.get("reboot_pending") for adapter in record["adapters"].values())


def standing(record):
    """(status, message) of a server as the fleet pages show it."""
    if record["quarantine"]:
        failures = "; ".join(failure_text(f) for f in record["quarantine"]["failures"])
        return "quarantined", "quarantined since %s: %s" % (record["quarantine"]["since"], failures)
    if record["status"] in ("failed", "unreachable", "lost", "deferred", "busy", "never_seen"):
        return record["status"], record["message"]
    if reboot_pending(record):
        asked = record["reboot"]
        if record.get("slurm_reason"):
            return "reboot_pending", ("new firmware waits for a reboot; the Slurm node is left as the site set it: %s"
                                      % record["slurm_reason"])
        if asked and asked.get("how") == "slurm":
            return "reboot_pending", "new firmware waits for the reboot asked of Slurm at %s" % asked["time"]
        return "reboot_pending", "new firmware waits for a reboot"
    if held(record):
        return "held", "held by vorex_hold"
    return record["status"], record["message"]


def adapter_standing(record, address):
    """(result, reason) of one adapter as the fleet pages show it."""
    adapter = record["adapters"][address]
    failures = [f for f in (record["quarantine"] or {}).get("failures", []) if f["address"] == address]
    if failures:
        return "interrupted" if failures[-1].get("interrupted") else "quarantined", failure_text(failures[-1])
    pending = adapter.get("reboot_pending")
    if pending:
        return "reboot_pending", "flashed %s at %s; takes effect at the next reboot" % (
            pending["version"], pending["since"])
    if held(record, address):
        return "held", "held by vorex_hold"
    if adapter["result"] == "updated" and adapter["action"] != "upgrade":
        return "updated", adapter["reason"]
    if adapter["action"] == "upgrade":
        return "due", "runs %s; the package offers %s" % (adapter["running_version"], adapter["offered_version"])
    return "none", vorex_report.no_flash_reason(adapter["action"])
