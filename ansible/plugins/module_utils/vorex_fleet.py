# The fleet summaries drawn from the fleet state: every server of the inventory and its adapters, as JSON, CSV and one HTML page.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io
import json
import os

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_rollout, vorex_state
from ansible_collections.rarud.vorex.plugins.module_utils.vorex_fleet_html import to_html

# Servers in the order the summaries list them: the ones that need a look first.
STATUS_ORDER = ("failed", "quarantined", "lost", "unreachable", "deferred", "busy", "not_reached",
                "reboot_pending", "held", "no_adapter", "never_seen", "ok")

DEVICE_COLUMNS = ("address", "card_type", "product", "venid", "devid", "subvenid", "subdevid",
                  "running_version", "offered_version", "action")
# Result and reason first: what a person reads first.
FLEET_COLUMNS = ("result", "reason", "host", "address", "status", "message", "last_seen", "card_type",
                 "product", "running_version", "offered_version", "action", "venid", "devid",
                 "subvenid", "subdevid")
UPGRADE_COLUMNS = ("result", "reason", "host", "address", "status", "message", "last_seen", "card_type",
                   "product", "running_version", "running_version_after", "offered_version", "action",
                   "venid", "devid", "subvenid", "subdevid")


def _ordered(hosts):
    return sorted(hosts, key=lambda host: (STATUS_ORDER.index(host["status"]), host["host"]))


def _names(state, inventory):
    return sorted(set(inventory)) if inventory else sorted(state["servers"])


def _record(state, name):
    return state["servers"].get(name) or vorex_state.server(vorex_state.empty_state(), name)


def _standing_devices(record):
    devices = []
    for address in sorted(record["adapters"]):
        adapter = record["adapters"][address]
        device = dict((key, adapter.get(key, "")) for key in DEVICE_COLUMNS if key != "address")
        device["address"] = address
        device["result"], device["reason"] = vorex_state.adapter_standing(record, address)
        device["reboot_pending"] = adapter.get("reboot_pending")
        device["history"] = adapter.get("history", [])
        devices.append(device)
    return devices


def _host(name, record, status, message, devices):
    return dict(host=name, status=status, message=message, last_seen=record["last_seen"],
                boot_id=record["boot_id"], reboot_required=vorex_state.reboot_pending(record),
                quarantine=record["quarantine"], holds=record["holds"], devices=devices)


def fleet_hosts(state, inventory=()):
    """Every server of the inventory as the fleet state has it (a server never seen too)."""
    hosts = []
    for name in _names(state, inventory):
        record = _record(state, name)
        status, message = vorex_state.standing(record)
        if status == "never_seen" and not message:
            message = "never reached by a vorex playbook"
        hosts.append(_host(name, record, status, message, _standing_devices(record)))
    return _ordered(hosts)


def _run_device(device, record):
    entry = dict((key, device.get(key, "")) for key in DEVICE_COLUMNS)
    for key in ("result", "reason", "running_version_after", "failure"):
        entry[key] = device.get(key, "")
    adapter = record["adapters"].get(device["address"]) or {}
    if entry["result"] == "flashed" and adapter.get("result") == "updated":
        # Rebooted within the batch, and verified.
        entry["result"], entry["reason"] = "updated", adapter["reason"]
    entry["reboot_pending"] = adapter.get("reboot_pending")
    entry["history"] = adapter.get("history", [])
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
        if why:
            status = "lost" if why.startswith("lost") else "unreachable" if why.startswith("unreachable") else "failed"
            if record["quarantine"]:
                why = "quarantined: " + "; ".join(
                    vorex_state.failure_text(f) for f in record["quarantine"]["failures"])
            devices = [_run_device(device, record) for device in upgrade.get("devices", [])]
            hosts.append(_host(name, record, status, why, devices))
        elif upgrade.get("deferred") or drain.get("deferred"):
            message = upgrade.get("msg") if upgrade.get("deferred") else drain.get("msg", "")
            hosts.append(_host(name, record, "deferred", message, _standing_devices(record)))
        elif upgrade and not upgrade.get("skipped"):
            status = "no_adapter" if upgrade.get("no_adapter") else "ok"
            if status == "ok" and vorex_state.reboot_pending(record):
                status = "reboot_pending"
            devices = [_run_device(device, record) for device in upgrade.get("devices", [])]
            hosts.append(_host(name, record, status, upgrade.get("msg", "") if status == "no_adapter" else "",
                                devices))
        elif name in due:
            hosts.append(_host(name, record, "not_reached",
                               "the rollout stopped before this server's batch",
                               _standing_devices(record)))
        else:
            status, message = vorex_state.standing(record)
            if status == "ok":
                message = vorex_state.due(record)[1]
            hosts.append(_host(name, record, status, message, _standing_devices(record)))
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


def summary(kind, hosts, generated, run=None):
    """The whole summary as one dict (what BASENAME.json holds): kind "fleet" (the fleet state)
    or "upgrade" (what the last upgrade did). run: the run that wrote it, its id and kind; for
    an upgrade also its batch, batches and the block that says why it stopped (stop) or None."""
    devices = [device for host in hosts for device in host["devices"]]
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
            # The versions the adapters run now: after the rollout, where it flashed them.
            running_version=_count(device.get("running_version_after") or device["running_version"]
                                   for device in devices),
        ),
        hosts=hosts,
        run=run or {},
        quarantined=[host["host"] for host in hosts if host["quarantine"]],
        reboot_required=[host["host"] for host in hosts if host["reboot_required"]],
    )
    if kind == "upgrade":
        data["flashed"] = _pairs(hosts, "flashed")
        data["failed"] = _pairs(hosts, "failed")
        data["held"] = _pairs(hosts, "held")
        data["held_back"] = _pairs(hosts, "held_back")
        data["failed_servers"] = _servers(hosts, "failed", "unreachable")
        data["deferred"] = _servers(hosts, "deferred")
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


def to_csv(kind, hosts):
    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(columns(kind))
    writer.writerows(rows(kind, hosts))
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
