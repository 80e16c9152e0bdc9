# The fleet summary: per-server outcomes and adapters gathered into JSON, CSV and one HTML page.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io
import json
import os

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report
from ansible_collections.rarud.vorex.plugins.module_utils.vorex_fleet_html import to_html

# Servers in the order the summary lists them: the ones that need a look first.
STATUS_ORDER = ("failed", "busy", "unreachable", "not_reached", "no_adapter", "ok")

DEVICE_COLUMNS = ("address", "card_type", "product", "venid", "devid", "subvenid", "subdevid",
                  "running_version", "offered_version", "action")
UPGRADE_COLUMNS = ("result", "reason", "running_version_after")


def host_status(result, kind="upgrade"):
    """(status, message) of one server from its module result ({} when there is none)."""
    if not result and kind == "discovery":
        return "unreachable", "no result from this server: unreachable, or the play ended early"
    if not result:
        return "not_reached", "not reached: the rollout stopped before this server's batch"
    if result.get("unreachable"):
        return "unreachable", result.get("msg", "unreachable")
    if result.get("busy"):
        return "busy", result.get("msg", "another vorex run is using the adapters")
    if result.get("skipped"):
        return "not_reached", "skipped"
    if result.get("failed") or result.get("upgrade_failed"):
        return "failed", result.get("msg", "failed")
    if kind == "upgrade" and "upgrade_failed" not in result:
        # The module did not end by itself (a playbook's failed_when hides that).
        return "failed", "the upgrade module gave no result: %s" % (
            result.get("msg") or result.get("module_stderr") or "unknown")
    if result.get("no_adapter"):
        return "no_adapter", result.get("no_adapter_reason") or result.get("msg", "")
    return "ok", ""


def discovery_hosts(results, reports_dir):
    """The servers of a discovery: status from each result, adapters from each fetched report."""
    hosts = []
    for name in sorted(results):
        status, message = host_status(results[name], "discovery")
        devices = []
        if status == "ok":
            path = os.path.join(reports_dir, "%s.xml" % name)
            try:
                devices = vorex_report.read_report(path)
            except vorex_report.ReportError as error:
                status, message = "failed", "the fetched report: %s" % error
        hosts.append(dict(host=name, status=status, message=message, devices=devices))
    return _ordered(hosts)


def upgrade_hosts(results):
    """The servers of an upgrade: status and adapters from each upgrade result."""
    hosts = []
    for name in sorted(results):
        result = results[name] or {}
        status, message = host_status(result)
        devices = [_upgrade_device(device) for device in result.get("devices", [])]
        hosts.append(dict(host=name, status=status, message=message, devices=devices,
                          reboot_required=bool(result.get("reboot_required"))))
    return _ordered(hosts)


def _upgrade_device(device):
    return dict((key, device.get(key, "")) for key in DEVICE_COLUMNS + UPGRADE_COLUMNS)


def _ordered(hosts):
    return sorted(hosts, key=lambda host: (STATUS_ORDER.index(host["status"]), host["host"]))


def _count(values):
    counts = {}
    for value in values:
        counts[value] = counts.get(value, 0) + 1
    return dict(sorted(counts.items()))


def summary(kind, hosts, generated):
    """The whole summary as one dict (what fleet.json holds)."""
    devices = [device for host in hosts for device in host["devices"]]
    data = dict(
        kind=kind,
        generated=generated,
        servers=len(hosts),
        adapters=len(devices),
        counts=dict(
            status=_count(host["status"] for host in hosts),
            action=_count(device["action"] for device in devices),
            card_type=_count(device["card_type"] for device in devices),
            running_version=_count(device["running_version"] for device in devices),
        ),
        hosts=hosts,
    )
    if kind == "upgrade":
        data["counts"]["result"] = _count(device["result"] for device in devices)
        data["flashed"] = _pairs(hosts, "flashed")
        data["failed"] = _pairs(hosts, "failed")
        data["held_back"] = _pairs(hosts, "held_back")
        data["failed_servers"] = [host["host"] for host in hosts
                                  if host["status"] in ("failed", "busy", "unreachable")]
        data["not_reached"] = [host["host"] for host in hosts if host["status"] == "not_reached"]
        data["reboot_required"] = [host["host"] for host in hosts if host.get("reboot_required")]
    return data


def _pairs(hosts, result):
    return [dict(host=host["host"], address=device["address"])
            for host in hosts for device in host["devices"] if device.get("result") == result]


def columns(kind):
    base = ("host", "status", "message") + DEVICE_COLUMNS
    return base + UPGRADE_COLUMNS if kind == "upgrade" else base


def rows(kind, hosts):
    """One row per adapter; a server without adapters has one row of its own."""
    names = columns(kind)
    table = []
    for host in hosts:
        head = dict(host=host["host"], status=host["status"], message=host["message"])
        for device in host["devices"] or [{}]:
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
    """Writes BASENAME.json, .csv and .html into dest; returns their paths."""
    if not os.path.isdir(dest):
        os.makedirs(dest)
    texts = (
        ("json", to_json(data)),
        ("csv", to_csv(data["kind"], data["hosts"])),
        ("html", to_html(data, columns(data["kind"]), rows(data["kind"], data["hosts"]), STATUS_ORDER)),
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
