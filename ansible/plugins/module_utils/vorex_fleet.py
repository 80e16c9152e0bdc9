# The fleet summaries drawn from the fleet state: every server of the inventory and its adapters, as JSON, CSV and one HTML page.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io
import json
import os
import re

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_rollout, vorex_state
from ansible_collections.rarud.vorex.plugins.module_utils.vorex_fleet_html import to_html

# Servers in the order the summaries list them: the ones that need a look first.
STATUS_ORDER = ("failed", "quarantined", "lost", "unreachable", "deferred", "busy", "not_reached",
                "reboot_pending", "held", "no_adapter", "never_seen", "ok")
# The standings whose record says which run set them (since_run), when it is one run id.
SINCE_RUN = ("quarantined", "held", "deferred", "lost")
# Where an adapter is in the release: it runs the offered version, it holds it and waits for a
# reboot, it runs an older one, a newer one, or the package offers it nothing.
RELEASE_STATES = ("running", "reboot_pending", "old", "newer", "not_offered")
HISTORY_FAILED = "vorex could not write its flash history on the server"
# Servers named one by one in the progress line; beyond, only their number.
MAX_NAMED = 5

DEVICE_COLUMNS = ("address", "card_type", "product", "venid", "devid", "subvenid", "subdevid",
                  "running_version", "offered_version", "action")
# Result and reason first: what a person reads first.
FLEET_COLUMNS = ("result", "reason", "host", "address", "status", "message", "last_seen", "card_type",
                 "product", "running_version", "offered_version", "action", "venid", "devid",
                 "subvenid", "subdevid")
UPGRADE_COLUMNS = ("result", "reason", "host", "address", "status", "message", "last_seen", "card_type",
                   "product", "running_version", "running_version_after", "offered_version", "action",
                   "venid", "devid", "subvenid", "subdevid")


def _rank(status):
    # A status this collection does not know yet (a newer state's) sorts before ok.
    return STATUS_ORDER.index(status) if status in STATUS_ORDER else len(STATUS_ORDER) - 1


def _ordered(hosts):
    return sorted(hosts, key=lambda host: (_rank(host["status"]), host["host"]))


def _names(state, inventory):
    return sorted(set(inventory)) if inventory else sorted(state["servers"])


def _record(state, name):
    return state["servers"].get(name) or vorex_state.server(vorex_state.empty_state(), name)


def release_state(adapter):
    """(where the adapter is in the release, the version that says it) from its record in the
    state: running, reboot_pending (written, the new firmware waits for a reboot), old, newer
    or not_offered. The running version of an adapter that waits is what its chip holds, not
    what it runs, so it counts by the version written."""
    pending = adapter.get("reboot_pending")
    running = adapter.get("running_version") or ""
    if pending:
        return "reboot_pending", pending.get("version") or adapter.get("written_version") or running
    action = (adapter.get("action") or "").strip().lower()
    if action == "upgrade":
        return "old", running
    if action == "downgrade":
        return "newer", running
    if action == "rewrite" or (running and running == adapter.get("offered_version")):
        return "running", running
    return "not_offered", running


def _release_into(device, adapter):
    device["release"], device["release_version"] = release_state(adapter)
    device["reboot_pending"] = adapter.get("reboot_pending")
    device["history"] = adapter.get("history", [])


def _standing_devices(record):
    devices = []
    for address in sorted(record["adapters"]):
        adapter = record["adapters"][address]
        device = dict((key, adapter.get(key, "")) for key in DEVICE_COLUMNS if key != "address")
        device["address"] = address
        device["result"], device["reason"] = vorex_state.adapter_standing(record, address)
        _release_into(device, adapter)
        devices.append(device)
    return devices


def _slurm_reason(record):
    """The site's own reason of a Slurm node that was left as the site set it, not rebooted."""
    return record.get("slurm_reason") or (record.get("reboot") or {}).get("slurm_reason") or ""


def _run_of(state, run_id):
    """The run that set a standing: its id, kind and start, as far as the state keeps it."""
    if not run_id:
        return {}
    known = state.get("runs", {}).get(run_id) or {}
    return dict(id=run_id, kind=known.get("kind") or "", started=known.get("started") or "")


def _since_run(record, standing):
    """The id of the run that set this standing of the server, or "": since_run holds it for
    a quarantined, held, deferred or lost server (or one per standing)."""
    value = record.get("since_run")
    if isinstance(value, dict):
        value = value.get(standing)
    elif standing not in SINCE_RUN:
        value = None
    # Or the standing's own record says it: the quarantine (which has always kept its run), the holds.
    own = dict(quarantined=record.get("quarantine"), held=record.get("holds")).get(standing) or {}
    value = value or own.get("since_run") or (own.get("run") if standing == "quarantined" else None)
    return value if isinstance(value, str) else ""


def _held_addresses(record):
    holds = record.get("holds") or {}
    return sorted(holds.get("addresses") or [])


def _standings(record, state):
    """{standing: dict(message, run)} of what holds for the server now, across runs:
    quarantined, held (the server or some of its adapters), and the last run's failed,
    deferred, busy, lost or unreachable, each with the run that set it (its id, kind and
    start) where the state says it."""
    found = {}
    if record["quarantine"]:
        found["quarantined"] = dict(
            message="; ".join(vorex_state.failure_text(f) for f in record["quarantine"]["failures"]),
            since=record["quarantine"].get("since", ""))
    addresses = _held_addresses(record)
    if vorex_state.held(record) or addresses:
        found["held"] = dict(message="the whole server" if vorex_state.held(record) else ", ".join(addresses))
    if record.get("status") in ("failed", "deferred", "busy", "lost", "unreachable") and not record["quarantine"]:
        found[record["status"]] = dict(message=record.get("message", ""))
    for standing, entry in found.items():
        entry["run"] = _run_of(state, _since_run(record, standing))
    return found


def _host(name, record, status, message, devices, state=None):
    """A server of a summary: what this page says of it (status, message), and its standings
    in the release across runs, each with the run that set it."""
    state = state or {}
    history_failed = bool(record.get("history_failed"))
    if history_failed and HISTORY_FAILED not in message:
        message = "%s; %s" % (message, HISTORY_FAILED) if message else HISTORY_FAILED
    slurm_reason = _slurm_reason(record)
    if slurm_reason and status == "reboot_pending" and slurm_reason not in message:
        message = "%s; the Slurm node is left as the site set it: %s" % (message, slurm_reason)
    return dict(host=name, status=status, message=message, last_seen=record["last_seen"],
                boot_id=record["boot_id"], reboot_required=vorex_state.reboot_pending(record),
                quarantine=record["quarantine"], holds=record["holds"], devices=devices,
                standings=_standings(record, state), reboot=record.get("reboot"),
                history_failed=history_failed, slurm_reason=slurm_reason)


def fleet_hosts(state, inventory=()):
    """Every server of the inventory as the fleet state has it (a server never seen too)."""
    hosts = []
    for name in _names(state, inventory):
        record = _record(state, name)
        status, message = vorex_state.standing(record)
        if status == "never_seen" and not message:
            message = "never reached by a vorex playbook"
        hosts.append(_host(name, record, status, message, _standing_devices(record), state))
    return _ordered(hosts)


def _run_device(device, record):
    entry = dict((key, device.get(key, "")) for key in DEVICE_COLUMNS)
    for key in ("result", "reason", "running_version_after", "failure"):
        entry[key] = device.get(key, "")
    adapter = record["adapters"].get(device["address"]) or {}
    if entry["result"] == "flashed" and adapter.get("result") == "updated":
        # Rebooted within the batch, and verified.
        entry["result"], entry["reason"] = "updated", adapter["reason"]
    _release_into(entry, adapter or dict(device, action=device.get("action_after") or device.get("action"),
                                         running_version=device.get("running_version_after")
                                         or device.get("running_version")))
    return entry


def upgrade_hosts(state, inventory, results, due):
    """Every server of the inventory as this upgrade run left it: the servers it reached with
    their results, those still due as not reached, and the others as the state has them."""
    hosts = []
    for name in _names(state, inventory):
        record = _record(state, name)
        steps = results.get(name) or {}
        upgrade = steps.get("upgrade") or {}
        drain = steps.get("drain") or {}
        why = vorex_rollout.failure_of(steps)
        lost = record.get("status") == "lost" or upgrade.get("lost")
        if why or (lost and upgrade):
            status = "unreachable" if (why or "").startswith("unreachable") else "failed"
            if lost:
                # The session was lost while vorex ran: what it did is read from the
                # server's history at the next contact.
                status, why = "lost", record.get("message") or upgrade.get("msg") or why
            if record["quarantine"]:
                why = "quarantined: " + "; ".join(
                    vorex_state.failure_text(f) for f in record["quarantine"]["failures"])
            devices = [_run_device(device, record) for device in upgrade.get("devices", [])]
            hosts.append(_host(name, record, status, why, devices or _standing_devices(record), state))
        elif upgrade.get("deferred") or drain.get("deferred"):
            message = upgrade.get("msg") if upgrade.get("deferred") else drain.get("msg", "")
            hosts.append(_host(name, record, "deferred", message, _standing_devices(record), state))
        elif upgrade and not upgrade.get("skipped"):
            status = "no_adapter" if upgrade.get("no_adapter") else "ok"
            if status == "ok" and vorex_state.reboot_pending(record):
                status = "reboot_pending"
            devices = [_run_device(device, record) for device in upgrade.get("devices", [])]
            message = upgrade.get("msg", "") if status == "no_adapter" else ""
            hosts.append(_host(name, record, status, message, devices, state))
        elif name in due:
            hosts.append(_host(name, record, "not_reached",
                               "the rollout stopped before this server's batch",
                               _standing_devices(record), state))
        else:
            status, message = vorex_state.standing(record)
            if status == "ok":
                message = vorex_state.due(record)[1]
            hosts.append(_host(name, record, status, message, _standing_devices(record), state))
    return _ordered(hosts)


def _count(values):
    counts = {}
    for value in values:
        counts[value] = counts.get(value, 0) + 1
    return dict(sorted(counts.items()))


def _pairs(hosts, result):
    return [dict(host=host["host"], address=device["address"])
            for host in hosts for device in host["devices"] if device.get("result") == result]


def _servers(hosts, *statuses):
    return [host["host"] for host in hosts if host["status"] in statuses]


def _named(names):
    names = sorted(names)
    if len(names) <= MAX_NAMED:
        return ", ".join(names)
    return "%s and %d more" % (", ".join(names[:MAX_NAMED]), len(names) - MAX_NAMED)


# Why an adapter that runs an older version than offered is not written yet, in the order and
# the words of the progress line (for one adapter, for more).
_LEFT = (("quarantined", "quarantined", "quarantined"),
         ("failed", "on a failed server", "on failed servers"),
         ("lost", "on a lost server", "on lost servers"),
         ("unreachable", "on an unreachable server", "on unreachable servers"),
         ("deferred", "deferred", "deferred"), ("busy", "on a busy server", "on busy servers"),
         ("not_reached", "not reached", "not reached"), ("held", "held", "held"),
         ("held_back", "held back by the review", "held back by the review"),
         ("would_flash", "would be flashed", "would be flashed"), ("due", "due", "due"),
         ("never_seen", "on a server never seen", "on servers never seen"))
# Servers whose adapters the state does not know, in the words of the progress line.
_NO_ADAPTERS = (("no_adapter", "without an adapter"), ("failed", "failed"), ("lost", "lost"),
                ("unreachable", "unreachable"), ("deferred", "deferred"), ("busy", "busy"),
                ("not_reached", "not reached"), ("never_seen", "never seen"))
# The servers named in the progress line: those no later run may reach by itself.
_NAMED = ("failed", "lost", "unreachable")


def _left(host, device):
    if host["quarantine"] or device.get("result") in ("quarantined", "failed", "interrupted"):
        return "quarantined"
    if host["status"] in ("failed", "lost", "unreachable", "deferred", "busy", "not_reached", "never_seen"):
        return host["status"]
    if device.get("result") in ("held", "held_back", "would_flash"):
        return device["result"]
    return "due"


def progress(hosts):
    """Where the release stands: the adapters that hold the offered version (running it, or
    waiting for a reboot), those that still run an older one and why, and the servers whose
    adapters are not known; with one line that says it."""
    devices = [(host, device) for host in hosts for device in host["devices"]]
    placed = [device["release"] for host, device in devices]
    running = _count(device["release_version"] for host, device in devices if device["release"] == "running")
    waiting = placed.count("reboot_pending")
    left = _count(_left(host, device) for host, device in devices if device["release"] == "old")
    newer = placed.count("newer")
    not_offered = placed.count("not_offered")
    no_adapters = _count(host["status"] for host in hosts if not host["devices"])
    offered = len(devices) - newer - not_offered
    written = sum(running.values()) + waiting
    if offered:
        parts = ["%d of %d adapters written" % (written, offered)]
    else:
        parts = ["no adapter with firmware in the package known yet"]
    parts += ["%d running %s" % (count, version or "an unknown version") for version, count in running.items()]
    if waiting:
        parts.append("%d waiting for a reboot" % waiting)
    for key, one, many in _LEFT:
        if left.get(key):
            names = [host["host"] for host, device in devices
                     if device["release"] == "old" and _left(host, device) == key]
            named = " (%s)" % _named(set(names)) if key in _NAMED else ""
            parts.append("%d %s%s" % (left[key], one if left[key] == 1 else many, named))
    if newer:
        parts.append("%d running a newer version than the package offers" % newer)
    if not_offered:
        parts.append("%d without firmware in the package" % not_offered)
    for key, words in _NO_ADAPTERS:
        if no_adapters.get(key):
            names = [host["host"] for host in hosts if not host["devices"] and host["status"] == key]
            named = " (%s)" % _named(names) if key in _NAMED else ""
            parts.append("%d %s %s%s" % (no_adapters[key], "server" if no_adapters[key] == 1 else "servers",
                                         words, named))
    line = ", ".join(parts)
    return dict(line=line[0].upper() + line[1:] + ".", adapters=len(devices), offered=offered, written=written,
                running=running, reboot_pending=waiting, old=left, newer=newer, not_offered=not_offered,
                servers_without_adapters=no_adapters)


def release_lists(hosts):
    """The servers that need a look across runs, whichever run it was: {standing: [dict(host,
    message, run)]} for quarantined, failed, lost, unreachable, deferred, busy and held; reboot_pending, the
    servers whose new firmware waits for a reboot, with each adapter and the site's Slurm reason
    where one keeps the node from its reboot; history_failed, the servers where vorex could not
    write its flash history."""
    lists = {}
    for standing in ("quarantined", "failed", "lost", "unreachable", "deferred", "busy", "held"):
        lists[standing] = [dict(host["standings"][standing], host=host["host"])
                           for host in hosts if standing in host.get("standings", {})]
    lists["reboot_pending"] = [
        dict(host=host["host"], reason=host.get("slurm_reason", ""), asked=host.get("reboot") or {},
             adapters=[dict(address=device["address"], version=device["reboot_pending"].get("version", ""),
                            since=device["reboot_pending"].get("since", ""))
                       for device in host["devices"] if device.get("reboot_pending")])
        for host in hosts if any(device.get("reboot_pending") for device in host["devices"])]
    lists["history_failed"] = [host["host"] for host in hosts if host.get("history_failed")]
    for entries in lists.values():
        entries.sort(key=lambda entry: entry["host"] if isinstance(entry, dict) else entry)
    return lists


def summary(kind, hosts, generated, run=None):
    """The whole summary as one dict (what BASENAME.json holds): kind "fleet" (the fleet state)
    or "upgrade" (what the last upgrade did). run: the run that wrote it, its id and kind; for
    an upgrade also its batch, batches and the block that says why it stopped (stop) or None."""
    devices = [device for host in hosts for device in host["devices"]]
    versions = dict((state, _count(device["release_version"] for device in devices if device["release"] == state))
                    for state in RELEASE_STATES)
    data = dict(
        kind=kind,
        generated=generated,
        servers=len(hosts),
        adapters=len(devices),
        counts=dict(
            status=_count(host["status"] for host in hosts),
            result=_count(device["result"] for device in devices),
            action=_count(device["action"] for device in devices),
            card_type=_count(device["card_type"] for device in devices),
            # What the adapters' chips hold: after the rollout, where it flashed them.
            running_version=_count(device.get("running_version_after") or device["running_version"]
                                   for device in devices),
            # The versions by where each adapter is in the release: running, written and waiting
            # for a reboot, old, newer than offered, not offered.
            release=dict((state, counts) for state, counts in versions.items() if counts),
        ),
        progress=progress(hosts),
        release=release_lists(hosts),
        hosts=hosts,
        run=run or {},
        quarantined=[host["host"] for host in hosts if host["quarantine"]],
        reboot_required=[host["host"] for host in hosts if host["reboot_required"]],
        history_failed=[host["host"] for host in hosts if host.get("history_failed")],
    )
    if kind == "upgrade":
        data["flashed"] = _pairs(hosts, "flashed")
        data["failed"] = _pairs(hosts, "failed") + _pairs(hosts, "interrupted")
        data["held"] = _pairs(hosts, "held")
        data["held_back"] = _pairs(hosts, "held_back")
        data["failed_servers"] = _servers(hosts, "failed", "unreachable")
        data["deferred"] = _servers(hosts, "deferred")
        data["lost"] = _servers(hosts, "lost")
        data["not_reached"] = _servers(hosts, "not_reached")
        data["stop"] = (run or {}).get("stop")
    return data


def columns(kind):
    return UPGRADE_COLUMNS if kind == "upgrade" else FLEET_COLUMNS


def rows(kind, hosts):
    """One row per adapter; a server without adapters has one row of its own, whose result
    and reason are the server's status and message."""
    names = columns(kind)
    table = []
    for host in hosts:
        head = dict(host=host["host"], status=host["status"], message=host["message"],
                    last_seen=host["last_seen"])
        for device in host["devices"] or [dict(result=host["status"], reason=host["message"])]:
            row = dict(head)
            row.update(device)
            table.append([row.get(name, "") for name in names])
    return table


# A cell that a spreadsheet would take for a formula begins with one of these; a plain number
# (such as -1 or +2.5) it takes for a number, which is harmless.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
_PLAIN_NUMBER = re.compile(r"^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$")


def csv_cell(value):
    """The value as a CSV cell that no spreadsheet runs: text that begins like a formula gets
    a leading apostrophe, which spreadsheets show as text. The JSON and the page keep it as is."""
    text = "" if value is None else str(value)
    if text.startswith(_FORMULA_START) and not _PLAIN_NUMBER.match(text):
        return "'" + text
    return text


def to_csv(kind, hosts):
    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(columns(kind))
    writer.writerows([csv_cell(value) for value in row] for row in rows(kind, hosts))
    return stream.getvalue()


def to_json(data):
    return json.dumps(data, indent=2, sort_keys=True) + "\n"


def write_summary(dest, basename, data):
    """Writes BASENAME.json, .csv and .html into dest, each atomically; returns their paths."""
    if not os.path.isdir(dest):
        os.makedirs(dest)
    texts = (
        ("json", to_json(data)),
        ("csv", to_csv(data["kind"], data["hosts"])),
        ("html", to_html(data, STATUS_ORDER)),
    )
    paths = []
    for suffix, text in texts:
        path = os.path.join(dest, "%s.%s" % (basename, suffix))
        temporary = path + ".tmp"
        with open(temporary, "w") as stream:
            stream.write(text)
        os.rename(temporary, path)
        paths.append(path)
    return paths
