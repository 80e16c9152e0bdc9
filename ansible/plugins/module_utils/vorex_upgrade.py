# What a vorex -u run did to each planned device, checked against a verifying discovery.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report, vorex_run

STEPS_PER_DEVICE = 3


def outcome_lists(devices):
    """The addresses by outcome, and whether a reboot is needed for new firmware."""
    flashed = [device["address"] for device in devices if device.get("result") == "flashed"]
    return dict(
        flashed=flashed,
        failed=[device["address"] for device in devices if device.get("result") == "failed"],
        held_back=[device["address"] for device in devices if device.get("result") == "held_back"],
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
