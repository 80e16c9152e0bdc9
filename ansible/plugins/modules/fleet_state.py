#!/usr/bin/python
# The fleet state module: on the controller, merges a run's results into state.json and writes the summaries drawn from it.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: fleet_state
short_description: Keep the fleet state of a vorex rollout and write its summaries
description:
  - >-
    Runs on the controller (C(delegate_to: localhost), C(run_once: true)):
    its action carries the merge out in ansible's own process there, without
    a module run (the results of hundreds of servers would be written out,
    read in and sent back).
  - >-
    Merges the results of M(rarud.vorex.discover), M(rarud.vorex.upgrade),
    M(rarud.vorex.slurm_node) and C(ansible.builtin.reboot) on each server
    into one fleet state, C(state.json) in I(dest), kept across runs: a run
    changes only the servers it reached (a C(--limit) run keeps the others),
    each result is merged once, and the file is written atomically under a
    lock.
  - Per server the state holds when it was last seen, the status and
    message of the last run, its boot id, its holds, its quarantine and per
    adapter (by address) the ids, card type, running and offered version,
    action, C(reboot_pending) since the flash that needs it, and the history
    of its flashes with the image SHA-256 sums of vorex's flash history.
  - >-
    Takes in what the modules read of each server's flash history that the
    state has not seen yet (the last line of each vorex run and adapter): a
    C(whole) record leaves the adapter C(reboot_pending), a C(failed) or
    C(written) one quarantines the server, and a C(begun) one, a flashing
    that never ended, makes the adapter C(interrupted) and quarantines the
    server; a server whose session was lost during its upgrade is C(lost).
  - An adapter that waits for a reboot is C(updated) once the server has
    another boot id and runs the flashed version; with another boot id and
    another version the new firmware did not take, and the server is
    quarantined, as is a server with an adapter whose flash failed. A
    quarantined server is not due for flashing until I(release) names it.
  - Writes C(fleet.json), C(fleet.csv) and C(fleet.html) (every server of
    I(inventory) as the state has it) and, for an upgrade, C(upgrade.json),
    C(upgrade.csv) and C(upgrade.html) (what this run did). The pages are
    self-contained, with the result and reason of each adapter first.
  - For a batch of an upgrade (I(batch) given), says which of its servers
    fail (I(failing)), whether that stops the rollout under
    I(max_fail_percentage), and then the lines of I(block)
    (the batch, the failed servers and why, how many were not reached, and
    the command that goes on).
version_added: "1.1.0"
options:
  kind:
    description: What the run is; an upgrade writes the upgrade summary too.
    type: str
    choices: [discovery, verify, upgrade]
    required: true
  run_id:
    description: The id of this run, the same for every call of one playbook run; it begins with the run's start time.
    type: str
    required: true
  results:
    description:
      - Per server, its results in this run by step (C(discovery), C(drain),
        C(upgrade), C(slurm_reboot), C(reboot), C(after_reboot)), as the
        filter C(rarud.vorex.run_results) gathers them.
    type: dict
    default: {}
  inventory:
    description: Every server of the inventory; the summaries list each one, a server never seen too.
    type: list
    elements: str
    default: []
  hosts:
    description: The servers still in the play, of which I(due) says which have something to flash.
    type: list
    elements: str
    default: []
  due:
    description: For a batch, the servers the run found due at its start (those without a result yet are not reached).
    type: list
    elements: str
  holds:
    description:
      - >-
        Per server where C(vorex_hold) is set, its value (a list, or a text
        of entries split by commas or blanks): C(HOST) holds the whole
        server, C(HOST:ADDRESS) one adapter. It replaces that server's holds
        in the state; servers where it is not set keep theirs.
    type: dict
    default: {}
  release:
    description:
      - Servers whose quarantine ends (C(all) for every one), as a list or a
        text split by commas; carried out once per I(run_id).
    type: raw
  actions:
    description: The report actions an upgrade carries out, for I(due).
    type: list
    elements: str
    default: [upgrade]
  reports_dir:
    description:
      - For a discovery, where the reports are kept (C(HOST.xml)). The report that
        M(rarud.vorex.discover) returned with I(content) is written there (a server whose discovery
        gave none loses its old one; one not reached keeps it), and the adapters are read from it.
    type: path
  dest:
    description: The controller's fleet directory, which holds C(state.json) and the summaries.
    type: path
    required: true
  check:
    description: A check-mode run (C(ansible_check_mode)) merges in memory only and writes only the summaries.
    type: bool
    default: false
  batch:
    description: For an upgrade, the servers of this batch (C(ansible_play_batch)).
    type: list
    elements: str
    default: []
  play_hosts:
    description: For an upgrade, every server of the rollout play (C(ansible_play_hosts_all)), in order.
    type: list
    elements: str
    default: []
  serial:
    description: The play's C(serial), to number the batches as ansible makes them.
    type: raw
    default: 0
  max_fail_percentage:
    description: Failed servers per batch, in per cent, above which the rollout stops (a whole batch failed stops it always).
    type: raw
    default: 0
  last_try:
    description: For an upgrade, the batch is the last try of the servers that were busy in their batch.
    type: bool
    default: false
  command:
    description: The words of the running ansible-playbook command (from C(rarud.vorex.playbook_command)).
    type: list
    elements: str
    default: []
  cwd:
    description: The directory that command runs in.
    type: str
    default: ""
author:
  - vorex developers (@vorex-dev)
"""

EXAMPLES = r"""
- name: Merge the batch into the fleet state and write the summaries
  rarud.vorex.fleet_state:
    kind: upgrade
    run_id: "{{ vorex_run_id }}"
    results: "{{ hostvars | rarud.vorex.run_results(ansible_play_hosts_all) }}"
    inventory: "{{ query('inventory_hostnames', 'all') }}"
    due: "{{ vorex_plan.due }}"
    dest: /srv/vorex-fleet
    batch: "{{ ansible_play_batch }}"
    play_hosts: "{{ ansible_play_hosts_all }}"
    serial: 10%
    max_fail_percentage: 0
  run_once: true
  delegate_to: localhost
  register: vorex_rollout
"""

RETURN = r"""
due:
  description: The servers of I(hosts) (or I(due) as given) that have something to flash.
  returned: always
  type: list
  elements: str
not_due:
  description: "{server: why} of the servers of I(hosts) that have nothing to flash (quarantined, held, nothing due)."
  returned: always
  type: dict
unlooked:
  description: "{server: why} of the servers of I(hosts) that could not be looked at in this run (unreachable, or their discovery failed)."
  returned: always
  type: dict
held:
  description: "{server: [addresses]}: the adapters held by vorex_hold, as the state keeps them."
  returned: always
  type: dict
quarantined:
  description: The quarantined servers.
  returned: always
  type: list
  elements: str
reboot_pending:
  description: The servers with an adapter whose new firmware waits for a reboot.
  returned: always
  type: list
  elements: str
released:
  description: The servers whose quarantine this call ended.
  returned: always
  type: list
  elements: str
failing:
  description: "{server: why} of the servers of I(batch) that fail; a deferred one does not."
  returned: always
  type: dict
stop:
  description: True when the failures of I(batch) stop the rollout.
  returned: always
  type: bool
block:
  description: When the rollout stops, the lines that say why and which command goes on.
  returned: always
  type: list
  elements: str
deferred:
  description: The servers of I(batch) that were deferred (busy, or a drain that waited in vain).
  returned: always
  type: list
  elements: str
busy:
  description: The servers of I(batch) that another vorex run kept busy, to be tried again.
  returned: always
  type: list
  elements: str
lost:
  description: The servers whose session was lost during their upgrade in this run.
  returned: always
  type: list
  elements: str
summary:
  description: The lines a playbook prints of the run, every unreachable server named.
  returned: always
  type: list
  elements: str
files:
  description: The paths of the files written.
  returned: always
  type: list
  elements: str
history_marks:
  description:
    - "{server: dict(size, run)} of the servers of I(hosts): where the state last read each
      one's flash history, for the I(history_mark) of M(rarud.vorex.upgrade)."
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_merge


def main():
    # The module's action carries the merge out in ansible's own process (no module run); this is
    # the same merge, run as a module.
    module = AnsibleModule(argument_spec=vorex_merge.ARGUMENT_SPEC, supports_check_mode=True)
    outcome, failure = vorex_merge.run(module.params, module.check_mode)
    if failure:
        module.fail_json(msg=failure, invocation=vorex_merge.invocation(module.params), **outcome)
    module.exit_json(changed=False, invocation=vorex_merge.invocation(module.params), **outcome)


if __name__ == "__main__":
    main()
