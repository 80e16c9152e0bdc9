#!/usr/bin/python
# The discovery module: vorex -d on one server, and the devices of the report it wrote.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: discover
short_description: Discover the Rarud Rede-Rezu adapters of a server with vorex -d
description:
  - Runs C(vorex -d REPORT) in the firmware package directory, reads the
    discovery report it wrote and returns each adapter with the firmware it
    runs, the newest firmware the package offers and the recommended action.
  - Never reports a change, since the adapters are only looked at.
  - A server without a usable adapter is not a failure; it returns no
    devices and says why.
  - Fails when another vorex run holds the server's lock (exit status 4),
    and for every other exit status but 0 and the "no adapter" 2.
  - Returns the server's boot id (C(/proc/sys/kernel/random/boot_id),
    under I(sysroot) when one is given), by which the fleet state tells that
    the server rebooted since its adapters were flashed.
  - >-
    After a discovery that found adapters, reads what vorex's flash history
    (C(/var/lib/vorex/history.jsonl) under I(sysroot)) gained since
    I(history_mark), under a shared hold of the server's lock, and returns it
    in I(history_read) for the fleet state: so the state learns what a run
    whose session was lost wrote. While a vorex run flashes the server, the
    history is not read.
version_added: "1.0.0"
options:
  vorex:
    description: The vorex program on the server.
    type: path
    default: /usr/sbin/vorex
  package_dir:
    description:
      - The unpacked firmware package (it holds C(nic_fw/)); vorex runs in it
        and appends to its event log C(rarud_OPA.log) there.
    type: path
    required: true
  report:
    description:
      - Where vorex writes the report. A relative path is taken in
        I(package_dir).
    type: path
    default: nicdiscovery.xml
  sysroot:
    description:
      - A simulation root handed to vorex as C(VOREX_SYSROOT), to rehearse
        on a simulated or recorded server; the boot id is read under it
        too. Empty for the real server.
    type: path
    default: ""
  history_mark:
    description:
      - Where the fleet state last read the server's flash history, C(size)
        (bytes) and C(run) (the run id of the line that ends there); empty to
        read it from its start.
    type: dict
    default: {}
  content:
    description:
      - Return the report itself too, in I(report_content), so that the
        controller keeps it without fetching it (M(rarud.vorex.fleet_state)
        writes it with I(reports_dir)).
    type: bool
    default: false
notes:
  - Runs also in check mode, since discovery writes only the report file.
author:
  - vorex developers (@vorex-dev)
"""

EXAMPLES = r"""
- name: Discover the adapters
  rarud.vorex.discover:
    package_dir: /opt/rarud/opa-firmware
  register: discovery

- name: Show what vorex recommends
  ansible.builtin.debug:
    msg: "{{ item.address }} runs {{ item.running_version }}: {{ item.action }}"
  loop: "{{ discovery.devices }}"
"""

RETURN = r"""
rc:
  description: The exit status of vorex -d.
  returned: always
  type: int
  sample: 0
report:
  description: The path of the report on the server; empty when none was written.
  returned: always
  type: str
  sample: /opt/rarud/opa-firmware/nicdiscovery.xml
report_content:
  description: With I(content), the report's bytes in base64; empty when none was written.
  returned: always
  type: str
report_sha1:
  description: With I(content), the SHA-1 of the report (as M(ansible.builtin.fetch) compares them); empty when none was written.
  returned: always
  type: str
devices:
  description: The adapters of the report, in report order.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: PCI address.
      type: str
      sample: "0000:81:00.0"
    venid:
      description: PCI vendor id.
      type: str
      sample: "8086"
    devid:
      description: PCI device id.
      type: str
      sample: "24F0"
    subvenid:
      description: PCI subsystem vendor id.
      type: str
      sample: "8086"
    subdevid:
      description: PCI subsystem device id.
      type: str
      sample: "E8A5"
    card_type:
      description: The card type, the subsystem device id in lower case.
      type: str
      sample: e8a5
    product:
      description: The name of the matching catalogue entry.
      type: str
    running_version:
      description: The firmware the adapter runs.
      type: str
      sample: 1.2.3
    offered_version:
      description: The newest firmware the package offers; empty when it offers none.
      type: str
      sample: 1.4.0
    action:
      description: What vorex recommends, one of upgrade, rewrite, downgrade or Nothing.
      type: str
      sample: upgrade
no_adapter:
  description: True when the server has no adapter vorex could report on.
  returned: always
  type: bool
no_adapter_reason:
  description: Why no adapter was reported; empty otherwise.
  returned: always
  type: str
busy:
  description: True when another vorex run held the server's lock.
  returned: always
  type: bool
discovery_failed:
  description:
    - True when the module failed; it stays in the registered result when a
      playbook sets C(failed_when) to go on.
  returned: always
  type: bool
boot_id:
  description: The server's boot id; empty when it cannot be read.
  returned: always
  type: str
  sample: 6f1c2a64-1f0e-4c52-9a53-2d3c1b7e9f10
result_id:
  description: A random id of this result, by which the fleet state merges it once.
  returned: always
  type: str
booted_at:
  description: When the server booted (seconds since the epoch), from the kernel's C(btime); null when unknown.
  returned: always
  type: int
history_read:
  description:
    - What the flash history gained since I(history_mark), null when it was not read, C(start)
      and C(end) (each a mark of C(size) and C(run)), C(records) (the records, in file order) and
      C(complete) (false when there is more than one read takes).
  returned: always
  type: dict
"""

import base64
import hashlib
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_history, vorex_run


def main():
    module = AnsibleModule(
        argument_spec=dict(
            vorex=dict(type="path", default="/usr/sbin/vorex"),
            package_dir=dict(type="path", required=True),
            report=dict(type="path", default="nicdiscovery.xml"),
            sysroot=dict(type="path", default=""),
            history_mark=dict(type="dict", default={}),
            content=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    package_dir = module.params["package_dir"]
    report = os.path.join(package_dir, module.params["report"])
    result, failure = vorex_run.discover(module.run_command, module.params["vorex"], package_dir,
                                         report, module.params["sysroot"])
    result.update(history_read=None, report_content="", report_sha1="")
    if module.params["content"] and result["report"]:
        try:
            with open(result["report"], "rb") as stream:
                data = stream.read()
        except (IOError, OSError) as error:
            result.update(discovery_failed=True, devices=[])
            module.fail_json(msg="cannot read the report vorex -d wrote: %s" % error, **result)
        result.update(report_content=base64.b64encode(data).decode("ascii"),
                      report_sha1=hashlib.sha1(data).hexdigest())
    if result["devices"]:
        result["history_read"] = vorex_history.catch_up(module.params["sysroot"], module.params["history_mark"])
    if failure:
        module.fail_json(msg=failure, **result)
    # rc 2 of a server without adapters is a fact, not a failure.
    module.exit_json(failed=False, **result)


if __name__ == "__main__":
    main()
