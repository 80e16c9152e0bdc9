#!/usr/bin/python
# The check_variables module: what its action does on the controller, documented; the module itself only says so.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: check_variables
short_description: Check the variables of a role's entry point on every server at once
description:
  - >-
    Runs on the controller (C(run_once: true)), among the tasks of a role: its
    action checks, for each server of I(hosts), the variables of
    I(argument_spec) that the server sets or the role gives a default for,
    templated as that server sees them, as ansible's own role validation does
    (C(ansible.builtin.validate_argument_spec)), with the same messages.
  - >-
    One task for every server, where the role's validation task is a round
    of its own over all of them. It fails no server itself, and the others
    go on; the servers with wrong variables come back in I(invalid), for the
    playbook to leave out and fail, and each is named in a warning.
  - upgrade.yml checks with it the variables of the upgrade before it looks
    at any server.
version_added: "1.1.0"
options:
  argument_spec:
    description: The options of the entry point, as a role's C(argument_specs) give them.
    type: dict
    required: true
  hosts:
    description: The servers whose variables are checked.
    type: list
    elements: str
    required: true
notes:
  - The action does the work; run on a server, the module only fails and says so.
author:
  - vorex developers (@vorex-dev)
"""

EXAMPLES = r"""
- name: Check the variables of the upgrade on every server
  rarud.vorex.check_variables:
    argument_spec: "{{ (lookup('ansible.builtin.file', role_path ~ '/meta/main.yml') | from_yaml).argument_specs.plan.options }}"
    hosts: "{{ ansible_play_hosts_all }}"
  run_once: true
  register: checked
"""

RETURN = r"""
invalid:
  description: "{server: the message of ansible's role validation} of the servers whose variables are wrong."
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(
        argument_spec=dict(
            argument_spec=dict(type="dict", required=True),
            hosts=dict(type="list", elements="str", required=True),
        ),
        supports_check_mode=True,
    )
    module.fail_json(msg="rarud.vorex.check_variables is carried out by its action, on the controller, where "
                         "every server's variables are known", invalid={})


if __name__ == "__main__":
    main()
