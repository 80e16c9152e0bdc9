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
  - Reports "changed" when something was flashed. Fails when C(vorex -u)
    ends with a status other than 0, when it logs an error, when another
    vorex run holds the server's lock (status 4), or when after the run an
    adapter that was to be flashed is still marked C(upgrade).
  - Reboots nothing. The new firmware takes effect at the next reboot,
    which I(reboot_required) asks for.
  - In check mode only the fresh discovery runs; the result says what
    would be flashed.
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
  sysroot:
    description:
      - A simulation root handed to vorex as C(VOREX_SYSROOT). Empty for
        the real server.
    type: path
    default: ""
author:
  - vorex developers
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
    result:
      description: One of flashed, failed, held_back, would_flash (check mode) or none.
      type: str
    reason:
      description: Why, in words.
      type: str
flashed:
  description: Addresses of the adapters flashed and verified.
  returned: always
  type: list
  elements: str
failed:
  description: Addresses of the adapters whose flashing failed or did not verify.
  returned: always
  type: list
  elements: str
held_back:
  description: Addresses of the adapters held back by the review.
  returned: always
  type: list
  elements: str
reboot_required:
  description: True when new firmware waits for a reboot to take effect.
  returned: always
  type: bool
busy:
  description: True when another vorex run held the server's lock.
  returned: always
  type: bool
no_adapter:
  description: True when the server has no adapter vorex could report on.
  returned: always
  type: bool
upgrade_failed:
  description:
    - True when the module failed; it stays in the registered result when a
      playbook sets C(failed_when) to write its summary before it stops.
  returned: always
  type: bool
rc:
  description: The exit status of vorex -u; null when it did not run.
  returned: always
  type: int
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report, vorex_run
from ansible_collections.rarud.vorex.plugins.module_utils.vorex_upgrade import (
    outcome_lists,
    verify_run,
)


def in_package(package_dir, path):
    return os.path.join(package_dir, path) if path else ""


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
            sysroot=dict(type="path", default=""),
        ),
        mutually_exclusive=[("reviewed_report", "reviewed_report_content")],
        supports_check_mode=True,
    )
    params = module.params
    package_dir = params["package_dir"]
    vorex = params["vorex"]
    sysroot = params["sysroot"]
    report = in_package(package_dir, params["report"])
    result = dict(changed=False, rc=None, devices=[], flashed=[], failed=[], held_back=[],
                  reboot_required=False, busy=False, no_adapter=False, upgrade_failed=True)

    fresh, failure = vorex_run.discover(module.run_command, vorex, package_dir, report, sysroot)
    result.update(busy=fresh["busy"], no_adapter=fresh["no_adapter"])
    if failure:
        module.fail_json(msg="discovery before the upgrade: " + failure, **result)
    if fresh["no_adapter"]:
        result["upgrade_failed"] = False
        module.exit_json(msg=fresh["no_adapter_reason"], **result)

    reviewed = None
    try:
        if params["reviewed_report"]:
            reviewed = vorex_report.read_report(params["reviewed_report"])
        elif params["reviewed_report_content"]:
            reviewed = vorex_report.parse_report(params["reviewed_report_content"])
    except vorex_report.ReportError as error:
        module.fail_json(msg="the reviewed report: %s" % error, **result)
    planned = vorex_report.plan_upgrade(fresh["devices"], reviewed, tuple(params["actions"]),
                                        params["review_required"])
    to_flash = [device for device in planned if device["plan"] == "flash"]

    if module.check_mode or not to_flash:
        for device in planned:
            device["result"] = "would_flash" if device["plan"] == "flash" else device["plan"]
            device["running_version_after"] = "" if module.check_mode else device["running_version"]
        result.update(devices=planned, changed=bool(to_flash), upgrade_failed=False)
        result.update(outcome_lists(planned))
        module.exit_json(**result)

    upgrade_report = in_package(package_dir, params["upgrade_report"])
    try:
        with open(report, "rb") as stream:
            text = vorex_report.upgrade_report(stream.read(), planned)
        with open(upgrade_report, "w") as stream:
            stream.write(text)
    except (IOError, OSError, vorex_report.ReportError) as error:
        module.fail_json(msg="cannot write the report for vorex -u: %s" % error, **result)

    rc, out, err, log_text = vorex_run.run(module.run_command, vorex, "-u", upgrade_report,
                                           package_dir, sysroot)
    result.update(rc=rc, stdout=out, stderr=err)
    if rc == vorex_run.STATUS_BUSY:
        result["busy"] = True
        module.fail_json(msg=vorex_run.BUSY_MESSAGE, **result)

    after, after_failure = vorex_run.discover(module.run_command, vorex, package_dir, report,
                                              sysroot)
    verdict = verify_run(planned, rc, out, log_text, after["devices"], after_failure)
    result.update(verdict)
    if verdict["problems"]:
        module.fail_json(msg="; ".join(verdict["problems"]), **result)
    result["upgrade_failed"] = False
    module.exit_json(**result)


if __name__ == "__main__":
    main()
