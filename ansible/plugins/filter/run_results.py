# The run_results filter: a run's registered results of every server, gathered for the fleet state.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: run_results
short_description: Gather the results a vorex playbook registered on each server
description:
  - From C(hostvars), the results that the collection's playbooks register on each
    server (C(vorex_discovery), C(vorex_drain), C(vorex_upgrade),
    C(vorex_slurm_reboot), C(vorex_resume), C(vorex_rebooted), C(vorex_after_reboot)), as one dict
    per server for M(rarud.vorex.fleet_state), without the programs' output.
positional: hosts
options:
  _input:
    description: C(hostvars).
    type: dict
    required: true
  hosts:
    description: The servers whose results are gathered.
    type: list
    elements: str
    required: true
"""

EXAMPLES = r"""
results: "{{ hostvars | rarud.vorex.run_results(ansible_play_hosts_all) }}"
"""

RETURN = r"""
_value:
  description:
    - "{server: {step: result}}, the steps discovery, drain, upgrade, slurm_reboot, resume, reboot and after_reboot."
    - Without what the programs printed, and without the upgrade's list of its flash-history records,
      which its devices carry each.
  type: dict
"""

# The step of the fleet state and the variable a playbook registers it in.
STEP_VARIABLES = (
    ("discovery", "vorex_discovery"),
    ("drain", "vorex_drain"),
    ("upgrade", "vorex_upgrade"),
    ("slurm_reboot", "vorex_slurm_reboot"),
    ("resume", "vorex_resume"),
    ("reboot", "vorex_rebooted"),
    ("after_reboot", "vorex_after_reboot"),
)
# Left out: the fleet state does not need what the programs printed.
DROPPED = ("stdout", "stderr", "stdout_lines", "stderr_lines", "invocation", "module_stdout")
# Carried by each of the upgrade's devices as well (their history): the state takes them from there.
DROPPED_FROM = dict(upgrade=("history",))


def _plain(value):
    """The value with only what JSON holds: a module's arguments are JSON (ansible.builtin.reboot
    returns a datetime, for one)."""
    if isinstance(value, dict):
        return dict((str(key), _plain(item)) for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def run_results(hostvars, hosts):
    gathered = {}
    for host in hosts:
        variables = hostvars[host]
        steps = {}
        for step, name in STEP_VARIABLES:
            if name in variables and isinstance(variables[name], dict):
                steps[step] = _plain(dict((key, value) for key, value in variables[name].items()
                                          if key not in DROPPED and key not in DROPPED_FROM.get(step, ())))
        gathered[host] = steps
    return gathered


class FilterModule(object):
    def filters(self):
        return {"run_results": run_results}
