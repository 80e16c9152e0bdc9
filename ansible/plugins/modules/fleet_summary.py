#!/usr/bin/python
# The fleet summary module: on the controller, writes fleet.json, fleet.csv and fleet.html from the servers' results.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: fleet_summary
short_description: Write the fleet summary of a vorex discovery or upgrade
description:
  - >-
    Runs on the controller (C(delegate_to: localhost), C(run_once: true)).
    From the results of M(rarud.vorex.discover) or M(rarud.vorex.upgrade)
    on every server, and for a discovery from the reports fetched to the
    controller, writes three files into I(dest)
    C(BASENAME.json), C(BASENAME.csv) and C(BASENAME.html).
  - They hold the counts of adapters per action, per card type and per
    running version (and per result of an upgrade), and one row per server
    and adapter, failed and busy servers first.
  - The HTML page is self-contained (no script, style sheet or font from
    elsewhere), with bar charts in inline SVG, a table sorted by a click on a
    column and filtered by words.
  - An upgrade summary also lists what was flashed, what failed, what was
    held back, the servers not reached, and the servers that need a reboot.
version_added: "1.0.0"
options:
  kind:
    description: What the results are of.
    type: str
    choices: [discovery, upgrade]
    required: true
  results:
    description:
      - Per inventory host, the registered result of the discover or the
        upgrade module; an empty or missing one counts as a server that was
        not reached.
    type: dict
    required: true
  hosts:
    description: Every server of the play; those without a result are listed too.
    type: list
    elements: str
    default: []
  reports_dir:
    description: For a discovery, where the reports were fetched to, one C(HOST.xml) per server.
    type: path
  dest:
    description: The directory the three files are written to.
    type: path
    required: true
  basename:
    description: The name of the three files without suffix.
    type: str
    default: fleet
author:
  - vorex developers
"""

EXAMPLES = r"""
- name: Write the fleet summary
  rarud.vorex.fleet_summary:
    kind: discovery
    results: "{{ dict(ansible_play_hosts_all | zip(ansible_play_hosts_all | map('extract', hostvars)
                 | map(attribute='vorex_discovery', default={}))) }}"
    hosts: "{{ ansible_play_hosts_all }}"
    reports_dir: /srv/vorex-fleet/reports
    dest: /srv/vorex-fleet
  run_once: true
  delegate_to: localhost
"""

RETURN = r"""
files:
  description: The paths of the files written.
  returned: success
  type: list
  elements: str
counts:
  description: The counts of the summary (status, action, card_type, running_version, result).
  returned: success
  type: dict
"""

import datetime

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_fleet


def main():
    module = AnsibleModule(
        argument_spec=dict(
            kind=dict(type="str", choices=["discovery", "upgrade"], required=True),
            results=dict(type="dict", required=True),
            hosts=dict(type="list", elements="str", default=[]),
            reports_dir=dict(type="path"),
            dest=dict(type="path", required=True),
            basename=dict(type="str", default="fleet"),
        ),
        required_if=[("kind", "discovery", ("reports_dir",))],
        supports_check_mode=True,
    )
    params = module.params
    basename = params["basename"]
    if not basename or "/" in basename or basename.startswith("."):
        module.fail_json(msg="basename %r is not a plain file name" % basename)
    results = dict(params["results"])
    for host in params["hosts"]:
        results.setdefault(host, {})
    if params["kind"] == "discovery":
        hosts = vorex_fleet.discovery_hosts(results, params["reports_dir"])
    else:
        hosts = vorex_fleet.upgrade_hosts(results)
    generated = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S UTC")
    data = vorex_fleet.summary(params["kind"], hosts, generated)
    if module.check_mode:
        module.exit_json(changed=True, files=[], counts=data["counts"])
    try:
        files = vorex_fleet.write_summary(params["dest"], basename, data)
    except (IOError, OSError) as error:
        module.fail_json(msg="cannot write the summary into %s: %s" % (params["dest"], error))
    module.exit_json(changed=True, files=files, counts=data["counts"])


if __name__ == "__main__":
    main()
