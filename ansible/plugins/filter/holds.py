# The holds filter: the vorex_hold of every server where it is set, for the fleet state.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: holds
short_description: Gather the vorex_hold of each server where it is set
description:
  - From C(hostvars), C(vorex_hold) of each server that has it (inventory,
    group vars or C(-e)), for the I(holds) of M(rarud.vorex.fleet_state).
    A server without it keeps the holds the fleet state has for it.
positional: hosts
options:
  _input:
    description: C(hostvars).
    type: dict
    required: true
  hosts:
    description: The servers.
    type: list
    elements: str
    required: true
"""

EXAMPLES = r"""
holds: "{{ hostvars | rarud.vorex.holds(ansible_play_hosts_all) }}"
"""

RETURN = r"""
_value:
  description: "{server: its vorex_hold}."
  type: dict
"""


def holds(hostvars, hosts):
    found = {}
    for host in hosts:
        variables = hostvars[host]
        if "vorex_hold" in variables and variables["vorex_hold"] is not None:
            found[host] = variables["vorex_hold"]
    return found


class FilterModule(object):
    def filters(self):
        return {"holds": holds}
