# The lookup of the ansible-playbook command line that is running, for the block that says how a rollout goes on.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: playbook_command
short_description: The command line of the running ansible-playbook and its directory
description:
  - Returns one dict, C(argv) (the words of the ansible-playbook command line
    that runs the playbook) and C(cwd) (the directory it runs in), so that a
    playbook can say which command goes on after it stopped.
"""

EXAMPLES = r"""
command: "{{ query('rarud.vorex.playbook_command')[0].argv }}"
"""

RETURN = r"""
_list:
  description: One dict with argv (a list of words) and cwd.
  type: list
  elements: dict
"""

import os
import sys

from ansible.plugins.lookup import LookupBase


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        # A lookup runs in ansible-playbook's own process on the controller.
        return [dict(argv=list(sys.argv), cwd=os.getcwd())]
