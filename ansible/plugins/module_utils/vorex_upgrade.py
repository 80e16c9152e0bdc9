# What a vorex -u run did to each planned device, checked against a verifying discovery.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_history, vorex_report, vorex_run

STEPS_PER_DEVICE = 3
# The tool of each flashing step, in order.
STEP_TOOLS = ("hfi1_eprom", "hfi1_eprom", "opatmmtool")
# What a failure's message keeps of vorex's lines naming the adapter.
MAX_FAILURE_LINES = 5
# The level and time an event-log line begins with, which the failure has of its own.
_LOG_PREFIX = re.compile(r"^\[(?:ERROR|WARNING)\]\s+\[[^\]]*\]\s*")
# The results of an adapter whose flashing failed: interrupted, when vorex began it and never ended.
FAILED = ("failed", "interrupted")
# How vorex's failure line says how the tool ended.
_TOOL_STATUS = re.compile(r"\b(exit status -?[0-9]+|signal [0-9]+)\b")


def outcome_lists(devices):
    """The addresses by outcome, and whether a reboot is needed for new firmware."""
    flashed = [device["address"] for device in devices if device.get("result") == "flashed"]
    return dict(
        flashed=flashed,
        # Not "failed": ansible's own flag of a failed task has that name.
        failed_adapters=[device["address"] for device in devices if device.get("result") in FAILED],
        held_back=[device["address"] for device in devices if device.get("result") == "held_back"],
        held=[device["address"] for device in devices if device.get("result") == "held"],
        reboot_required=bool(flashed),
    )


def _judge(device, steps, after, run_clean):
    """(result, reason) of one device planned for flashing."""
    if steps is not None:
        if False in steps:
            return "failed", "flashing step %d failed" % (steps.index(False) + 1)
        if len(steps) != STEPS_PER_DEVICE:
            return "failed", "%d of the %d flashing steps ran" % (len(steps), STEPS_PER_DEVICE)
    if after is None:
        return "failed", "missing from the verifying discovery"
    if after["action"] == "upgrade":
        return "failed", "still runs %s after flashing; the package offers %s" % (
            after["running_version"], after["offered_version"])
    if steps is None and not run_clean:
        return "failed", "the flashing steps could not be told apart in vorex's output"
    return "flashed", "runs %s" % after["running_version"]


def verify_run(planned, rc, stdout, log_text, after_devices, after_failure):
    """Per device what the -u run did, and the problems that fail the run.

    planned: plan_upgrade's devices, in the order of the report -u read;
    rc, stdout, log_text: the -u run's status, output and new event-log
    text; after_devices, after_failure: the verifying discovery.
    """
    problems = []
    if rc != vorex_run.STATUS_OK:
        problems.append("vorex -u ended with exit status %d" % rc)
    errors = vorex_run.error_lines(log_text)
    if errors:
        problems.append("vorex -u logged: " + " | ".join(errors))
    if after_failure:
        problems.append("verifying discovery: " + after_failure)
    addresses = [device["address"] for device in planned]
    steps = vorex_run.flashing_steps(stdout, log_text, addresses)
    after_by_key = dict((vorex_report.device_key(device), device) for device in after_devices or [])
    run_clean = not problems

    devices = []
    wrote = False
    for position, device in enumerate(planned):
        entry = dict(device)
        mine = None if steps is None else steps.get(position, [])
        if mine:
            wrote = wrote or True in mine
        after = after_by_key.get(vorex_report.device_key(device))
        entry["running_version_after"] = after["running_version"] if after else ""
        entry["action_after"] = after["action"] if after else ""
        if device["plan"] == "flash":
            entry["result"], entry["reason"] = _judge(device, mine, after, run_clean)
            if steps is None and after and after["running_version"] != device["running_version"]:
                wrote = True
        else:
            entry["result"] = device["plan"]
            if mine:
                entry["result"] = "failed"
                entry["reason"] = "was flashed though it was not planned"
                problems.append("%s was flashed though it was not planned" % device["address"])
        devices.append(entry)
    for entry in devices:
        if entry["result"] == "failed" and entry["plan"] == "flash":
            problems.append("%s: %s" % (entry["address"], entry["reason"]))
    verdict = dict(devices=devices, changed=wrote, problems=problems)
    verdict.update(outcome_lists(devices))
    return verdict


def _step_of(reason):
    words = reason.split()
    if reason.startswith("flashing step ") and len(words) > 2 and words[2].isdigit():
        return int(words[2])
    return None


def adapter_lines(log_text, address):
    """vorex's own event-log lines of a run that name the adapter (errors and warnings)."""
    lines = []
    for line in log_text.splitlines():
        if address in line and (line.startswith("[ERROR]") or line.startswith("[WARNING]")):
            lines.append(" ".join(_LOG_PREFIX.sub("", line).split()))
    return lines[-MAX_FAILURE_LINES:]


def describe_failures(devices, log_text, records):
    """Gives each failed device its failure: the step, its tool and the tool's status (from
    vorex's flash history when it has a record, else from vorex's line), and vorex's lines
    naming the adapter.

    records: {address: the run's history record}. The closing line of a run (which names no
    adapter) is not taken; without a line naming the adapter, the module's reason stands.
    """
    for device in devices:
        if device.get("result") not in FAILED:
            continue
        found = vorex_history.failed_step(records.get(device["address"]))
        step, tool, status = found if found else (_step_of(device.get("reason", "")), "", "")
        if step and not tool and 1 <= step <= len(STEP_TOOLS):
            tool = STEP_TOOLS[step - 1]
        lines = adapter_lines(log_text, device["address"])
        if not status:
            said = [_TOOL_STATUS.search(line) for line in lines]
            status = ([found.group(1) for found in said if found] or [""])[-1]
        device["failure"] = dict(step=step, tool=tool, tool_status=status,
                                 message="; ".join(lines) or device.get("reason", ""))
    return devices
