#!/usr/bin/python
# The upgrade module: fresh discovery, vorex -u on the planned devices, verification by a second discovery.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: upgrade
short_description: Flash the Rarud Rede-Rezu adapters of a server with vorex -u and verify
description:
  - Runs a fresh C(vorex -d), decides per adapter whether it is flashed,
    writes a report in which only those adapters keep their action (every
    other one says C(Nothing), in its place), runs C(vorex -u) with it, and
    runs C(vorex -d) again to verify.
  - By default only adapters whose action is C(upgrade) are flashed, so a
    second run changes nothing (vorex marks an adapter that runs the
    offered version C(rewrite), and -u would flash it again).
  - With I(reviewed_report) or I(reviewed_report_content), a report an
    administrator reviewed on the controller, an adapter is flashed only when the reviewed report holds
    it with the same action, running and offered version as the fresh
    discovery; setting its action to C(Nothing) there holds it back, and an
    adapter the review did not see, or whose state moved since, is held
    back too.
  - An adapter whose address is in I(hold) is not flashed, whatever its
    action.
  - Another vorex run holding the server's lock (status 4, nothing done) is
    no failure. The module waits I(busy_delay) seconds and tries again, up
    to I(busy_retries) times; still busy, it ends with I(deferred) and
    without failing.
  - Reports "changed" when something was flashed. Fails when C(vorex -u)
    ends with a status other than 0, when it logs an error, or when after
    the run an adapter that was to be flashed is still marked C(upgrade);
    each failed adapter says in I(failure) at which step, by which tool,
    and what vorex logged about it.
  - >-
    Before C(vorex -u) it notes the size of vorex's flash history
    (C(/var/lib/vorex/history.jsonl) under I(sysroot)), and afterwards
    returns the records of its own run (by their C(run) id) in I(history),
    each adapter's in its C(history): versions, steps and the SHA-256 of
    the three images written. An adapter whose last record of the run is
    the C(begun) line vorex writes before the first step (its flashing never
    ended) is C(interrupted): it may hold a partly written image.
  - When vorex warns that it could not write its flash history, the module
    warns too, and returns I(history_failed).
  - >-
    Unless the server stayed busy, it also returns in I(history_read) what the
    flash history gained since I(history_mark), as M(rarud.vorex.discover)
    does, so that the fleet state takes in what it has not seen.
  - Reboots nothing. The new firmware takes effect at the next reboot,
    which I(reboot_required) asks for; I(boot_id) is the server's boot id,
    by which a later discovery tells that it rebooted.
  - In check mode only the fresh discovery runs, once, and the result says
    what would be flashed; a busy server is deferred at once.
  - >-
    The module's action runs it on the server detached from the session that
    starts it: in a process and a session of their own, its outcome kept in a
    record in the remote C(async_dir) (C(~/.ansible_async)) until the
    controller has read it. A session that drops neither signals the module
    (nor vorex, which C(vorex -u) runs in a session of its own besides) nor
    loses its result: the action looks again every I(detached_poll) seconds
    until the server answers, for I(detached_timeout) seconds at most. A run
    that did not end by then is stopped on the server (vorex goes on), and its
    result is left to the next run, which reads vorex's flash history. One
    command starts the run, one waits for it: no poll interval is waited
    while the session holds. In check mode, or with I(detached_timeout) C(0),
    the module runs as any other.
version_added: "1.0.0"
options:
  vorex:
    description: The vorex program on the server.
    type: path
    default: /usr/sbin/vorex
  package_dir:
    description: The unpacked firmware package (it holds C(nic_fw/)); vorex runs in it.
    type: path
    required: true
  report:
    description:
      - Where the fresh and the verifying discovery reports are written. A
        relative path is taken in I(package_dir).
    type: path
    default: nicdiscovery.xml
  upgrade_report:
    description:
      - Where the report handed to C(vorex -u) is written. A relative path
        is taken in I(package_dir).
    type: path
    default: nicupgrade.xml
  reviewed_report:
    description:
      - A reviewed discovery report on the server (copied there from the
        controller). Empty for none.
    type: path
    default: ""
  reviewed_report_content:
    description:
      - The text of a reviewed discovery report, handed over from the
        controller (the playbook reads C(reports/HOST.xml) there). Empty for
        none; not together with I(reviewed_report).
    type: str
    default: ""
  review_required:
    description:
      - Flash only what a reviewed report allows; without one every adapter
        is held back.
    type: bool
    default: false
  actions:
    description: The actions of the discovery that are carried out.
    type: list
    elements: str
    choices: [upgrade, rewrite, downgrade]
    default: [upgrade]
  hold:
    description:
      - Addresses of adapters not to flash (the playbooks take them from
        C(vorex_hold) and the fleet state).
    type: list
    elements: str
    default: []
  busy_retries:
    description:
      - How many times a server whose lock another vorex run holds is tried
        again before it is deferred.
    type: int
    default: 3
  busy_delay:
    description: Seconds between two tries of a busy server.
    type: int
    default: 60
  sysroot:
    description:
      - A simulation root handed to vorex as C(VOREX_SYSROOT); the boot id
        and the flash history are read under it too. Empty for the real
        server.
    type: path
    default: ""
  history_mark:
    description:
      - Where the fleet state last read the server's flash history, C(size)
        (bytes) and C(run) (the run id of the line that ends there); empty to
        read it from its start.
    type: dict
    default: {}
  detached_timeout:
    description:
      - Seconds the run may take detached from the session (see above); C(0)
        runs the module attached to the session, as any other.
    type: int
    default: 3600
  detached_poll:
    description:
      - Seconds between two looks at a detached run whose session was lost.
    type: int
    default: 1
author:
  - vorex developers (@vorex-dev)
"""

EXAMPLES = r"""
- name: Flash every outdated adapter and verify
  rarud.vorex.upgrade:
    package_dir: /opt/rarud/opa-firmware
  register: upgrade

- name: Flash what the administrator's reviewed report allows
  rarud.vorex.upgrade:
    package_dir: /opt/rarud/opa-firmware
    reviewed_report: /opt/rarud/opa-firmware/reviewed.xml
    review_required: true
"""

RETURN = r"""
devices:
  description: The adapters of the fresh discovery, in report order, with what was done.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: PCI address.
      type: str
      sample: "0000:81:00.0"
    card_type:
      description: The card type.
      type: str
      sample: e8a5
    running_version:
      description: The firmware it ran before the run.
      type: str
      sample: 1.2.3
    running_version_after:
      description: The firmware it runs after the run; empty in check mode.
      type: str
    offered_version:
      description: The newest firmware the package offers.
      type: str
      sample: 1.4.0
    action:
      description: The action of the fresh discovery.
      type: str
      sample: upgrade
    action_after:
      description: The action of the verifying discovery; empty in check mode.
      type: str
    result:
      description:
        - One of flashed, failed, interrupted (vorex's run began flashing it and did not end),
          held, held_back, would_flash (check mode) or none.
      type: str
    reason:
      description: Why, in words.
      type: str
    history:
      description: The flash history's record of this adapter from this run, when vorex wrote one.
      type: dict
    failure:
      description:
        - For a failed adapter, C(step) (1 to 3, or null), C(tool), C(tool_status)
          (such as C(exit status 3), from the flash history; empty when unknown)
          and C(message), vorex's own lines naming the adapter.
      type: dict
flashed:
  description: Addresses of the adapters flashed and verified.
  returned: always
  type: list
  elements: str
failed_adapters:
  description:
    - Addresses of the adapters whose flashing failed or did not verify. (Not C(failed), which
      is ansible's flag of a failed task.)
  returned: always
  type: list
  elements: str
held_back:
  description: Addresses of the adapters held back by the review.
  returned: always
  type: list
  elements: str
held:
  description: Addresses of the adapters held by I(hold).
  returned: always
  type: list
  elements: str
deferred:
  description: True when the server was still busy after the last try; nothing was done there.
  returned: always
  type: bool
attempts:
  description: How many times the module tried (more than one when the server was busy).
  returned: always
  type: int
boot_id:
  description: The server's boot id at the fresh discovery; empty when unreadable.
  returned: always
  type: str
history:
  description: The records this run's vorex -u appended to the flash history.
  returned: always
  type: list
  elements: dict
result_id:
  description: A random id of this result, by which the fleet state merges it once.
  returned: always
  type: str
reboot_required:
  description: True when new firmware waits for a reboot to take effect.
  returned: always
  type: bool
busy:
  description: True when another vorex run held the server's lock at the last try.
  returned: always
  type: bool
no_adapter:
  description: True when the server has no adapter vorex could report on.
  returned: always
  type: bool
upgrade_failed:
  description:
    - True when the module failed; it stays in the registered result when a
      playbook sets C(failed_when) to write its summary before it stops. A
      deferred server has not failed.
  returned: always
  type: bool
rc:
  description: The exit status of vorex -u; null when it did not run.
  returned: always
  type: int
history_failed:
  description: True when vorex -u warned that it could not write a record of its flash history.
  returned: always
  type: bool
history_warnings:
  description: vorex's warnings that it could not write its flash history.
  returned: always
  type: list
  elements: str
booted_at:
  description: When the server booted (seconds since the epoch), from the kernel's C(btime); null when unknown.
  returned: always
  type: int
history_read:
  description:
    - What the flash history gained since I(history_mark) (null when it was not read), as
      M(rarud.vorex.discover) returns it.
  returned: always
  type: dict
"""

import os
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.rarud.vorex.plugins.module_utils import (
    vorex_history,
    vorex_report,
    vorex_run,
)
from ansible_collections.rarud.vorex.plugins.module_utils.vorex_upgrade import (
    describe_failures,
    outcome_lists,
    verify_run,
)


class Busy(Exception):
    """Another vorex run held the server's lock: nothing was done, try again later."""


def in_package(package_dir, path):
    return os.path.join(package_dir, path) if path else ""


def retrying(module, work):
    """(work's value, tries): work() until it raises no Busy, busy_retries more times at most,
    busy_delay apart; the value is None when the server stayed busy."""
    retries = 0 if module.check_mode else max(0, module.params["busy_retries"])
    tries = 0
    while True:
        tries += 1
        try:
            return work(), tries
        except Busy:
            if tries > retries:
                return None, tries
        time.sleep(max(0, module.params["busy_delay"]))


def fresh_discovery(module, result):
    params = module.params
    report = in_package(params["package_dir"], params["report"])
    fresh, failure = vorex_run.discover(module.run_command, params["vorex"], params["package_dir"],
                                        report, params["sysroot"])
    if fresh["busy"]:
        raise Busy()
    result.update(no_adapter=fresh["no_adapter"], boot_id=fresh["boot_id"])
    if failure:
        module.fail_json(msg="discovery before the upgrade: " + failure, **result)
    return fresh


def plan(module, fresh, result):
    params = module.params
    reviewed = None
    try:
        if params["reviewed_report"]:
            reviewed = vorex_report.read_report(params["reviewed_report"])
        elif params["reviewed_report_content"]:
            reviewed = vorex_report.parse_report(params["reviewed_report_content"])
    except vorex_report.ReportError as error:
        module.fail_json(msg="the reviewed report: %s" % error, **result)
    return vorex_report.plan_upgrade(fresh["devices"], reviewed, tuple(params["actions"]),
                                     params["review_required"], tuple(params["hold"]))


def flash(module, planned, result):
    """vorex -u on the planned devices; raises Busy when another run held the lock."""
    params = module.params
    package_dir = params["package_dir"]
    report = in_package(package_dir, params["report"])
    upgrade_report = in_package(package_dir, params["upgrade_report"])
    try:
        with open(report, "rb") as stream:
            text = vorex_report.upgrade_report(stream.read(), planned)
        with open(upgrade_report, "w") as stream:
            stream.write(text)
    except (IOError, OSError, vorex_report.ReportError) as error:
        module.fail_json(msg="cannot write the report for vorex -u: %s" % error, **result)
    history = vorex_history.history_path(params["sysroot"])
    offset = vorex_history.history_size(history)
    rc, out, err, log_text = vorex_run.run(module.run_command, params["vorex"], "-u", upgrade_report,
                                           package_dir, params["sysroot"])
    if rc == vorex_run.STATUS_BUSY:
        raise Busy()
    warnings = vorex_history.warnings_of(err)
    for line in warnings:
        module.warn("vorex could not write its flash history on this server: %s" % line)
    result.update(history_failed=bool(warnings), history_warnings=warnings)
    addresses = [device["address"] for device in planned if device["plan"] == "flash"]
    records = vorex_history.records_of_run(vorex_history.read_appended(history, offset), package_dir,
                                           addresses)
    return rc, out, err, log_text, records


def verifying_discovery(module, result):
    params = module.params
    report = in_package(params["package_dir"], params["report"])
    after, failure = vorex_run.discover(module.run_command, params["vorex"], params["package_dir"],
                                        report, params["sysroot"])
    if after["busy"]:
        raise Busy()
    return after, failure


def attempt(module, result):
    """One try: fresh discovery, plan, and (not in check mode) vorex -u. Raises Busy."""
    fresh = fresh_discovery(module, result)
    if fresh["no_adapter"]:
        return "no_adapter", fresh, None, None
    planned = plan(module, fresh, result)
    if module.check_mode or not any(device["plan"] == "flash" for device in planned):
        return "planned", fresh, planned, None
    return "flashed", fresh, planned, flash(module, planned, result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            vorex=dict(type="path", default="/usr/sbin/vorex"),
            package_dir=dict(type="path", required=True),
            report=dict(type="path", default="nicdiscovery.xml"),
            upgrade_report=dict(type="path", default="nicupgrade.xml"),
            reviewed_report=dict(type="path", default=""),
            reviewed_report_content=dict(type="str", default=""),
            review_required=dict(type="bool", default=False),
            actions=dict(type="list", elements="str", default=["upgrade"],
                         choices=["upgrade", "rewrite", "downgrade"]),
            hold=dict(type="list", elements="str", default=[]),
            busy_retries=dict(type="int", default=3),
            busy_delay=dict(type="int", default=60),
            sysroot=dict(type="path", default=""),
            history_mark=dict(type="dict", default={}),
            # Taken by the module's action, which runs it detached from the session.
            detached_timeout=dict(type="int", default=3600),
            detached_poll=dict(type="int", default=1),
        ),
        mutually_exclusive=[("reviewed_report", "reviewed_report_content")],
        supports_check_mode=True,
    )
    result = dict(changed=False, rc=None, devices=[], flashed=[], failed_adapters=[], held_back=[], held=[],
                  reboot_required=False, busy=False, deferred=False, attempts=0, no_adapter=False,
                  boot_id="", booted_at=vorex_run.boot_time(module.params["sysroot"]), history=[],
                  history_failed=False, history_warnings=[], history_read=None, upgrade_failed=True,
                  # rc stays null when vorex -u did not run: an explicit failed=False, or ansible takes the
                  # result for a failure by its rc. fail_json sets it.
                  failed=False,
                  result_id=vorex_run.result_id())

    outcome, result["attempts"] = retrying(module, lambda: attempt(module, result))
    if outcome is None:
        result.update(busy=True, deferred=True, upgrade_failed=False)
        module.exit_json(msg="deferred: %s (tried %d times)" % (vorex_run.BUSY_MESSAGE, result["attempts"]),
                         **result)
    kind, fresh, planned, flashing = outcome
    if kind != "no_adapter":
        result["history_read"] = vorex_history.catch_up(module.params["sysroot"], module.params["history_mark"])
    if kind == "no_adapter":
        result["upgrade_failed"] = False
        module.exit_json(msg=fresh["no_adapter_reason"], **result)
    if kind == "planned":
        for device in planned:
            device["result"] = "would_flash" if device["plan"] == "flash" else device["plan"]
            device["running_version_after"] = "" if module.check_mode else device["running_version"]
            device["action_after"] = "" if module.check_mode else device["action"]
        result.update(devices=planned, changed=any(d["plan"] == "flash" for d in planned),
                      upgrade_failed=False)
        result.update(outcome_lists(planned))
        module.exit_json(**result)

    rc, out, err, log_text, records = flashing
    result.update(rc=rc, stdout=out, stderr=err, history=records)
    # The flashing has been done; only the verifying discovery is tried again when busy.
    checked, _tries = retrying(module, lambda: verifying_discovery(module, result))
    after, after_failure = checked if checked else (dict(devices=[]), vorex_run.BUSY_MESSAGE)
    verdict = verify_run(planned, rc, out, log_text, after["devices"], after_failure)
    by_address = vorex_history.by_address(records)
    problems = verdict.pop("problems")
    for device in verdict["devices"]:
        if device["address"] in by_address:
            device["history"] = by_address[device["address"]]
        if device["plan"] == "flash" and (device.get("history") or {}).get("result") == vorex_history.BEGUN:
            # vorex began it and never wrote how it ended (killed, or its machine stopped).
            if device["result"] != "failed":
                problems.append("%s: vorex began flashing it and did not end" % device["address"])
            device["result"] = "interrupted"
            device["reason"] = "vorex began flashing it and did not end: the adapter may hold a partly written image"
    verdict.update(outcome_lists(verdict["devices"]))
    describe_failures(verdict["devices"], log_text, by_address)
    # The history as it is after vorex -u, with this run's records too.
    result["history_read"] = vorex_history.catch_up(module.params["sysroot"], module.params["history_mark"])
    result.update(verdict)
    if problems:
        module.fail_json(msg="; ".join(problems), **result)
    result["upgrade_failed"] = False
    module.exit_json(**result)


if __name__ == "__main__":
    main()
