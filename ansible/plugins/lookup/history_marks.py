# The lookup of where the fleet state last read each server's flash history, for the modules that read on from there.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: history_marks
short_description: Where the fleet state last read each server's flash history
description:
  - >-
    Reads the fleet state C(state.json) in the fleet directory given as the
    term, and returns one dict, C({server: dict(size, run)}): the size of
    each server's C(history.jsonl) when the state last read it and the run
    id of the line that ends there, for the I(history_mark) of
    M(rarud.vorex.discover) and M(rarud.vorex.upgrade). A server the state
    has not read yet is not in it; without a state the dict is empty.
  - The state is written by renaming a whole file over it, so it is read
    without its lock.
options:
  _terms:
    description: The fleet directory (C(vorex_fleet_dir)).
    required: true
    type: list
    elements: path
"""

EXAMPLES = r"""
vorex_history_marks: "{{ lookup('rarud.vorex.history_marks', vorex_fleet_dir) }}"
"""

RETURN = r"""
_list:
  description: "One dict, C({server: dict(size, run)})."
  type: list
  elements: dict
"""

import json
import os

from ansible.errors import AnsibleLookupError
from ansible.plugins.lookup import LookupBase

STATE_FILE = "state.json"


def marks(directory):
    """{server: its history mark} from the fleet state in directory; {} without one."""
    path = os.path.join(directory, STATE_FILE)
    try:
        with open(path) as stream:
            state = json.load(stream)
    except (IOError, OSError):
        if os.path.exists(path):
            raise AnsibleLookupError("cannot read the fleet state %s" % path)
        return {}
    except ValueError as error:
        raise AnsibleLookupError("the fleet state %s is not JSON (%s): move it away to start a new one"
                                 % (path, error))
    servers = state.get("servers") if isinstance(state, dict) else None
    if not isinstance(servers, dict):
        raise AnsibleLookupError("%s is not a fleet state: move it away to start a new one" % path)
    return dict((name, record["history_mark"]) for name, record in servers.items()
                if isinstance(record, dict) and isinstance(record.get("history_mark"), dict)
                and record["history_mark"])


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        found = {}
        for term in terms:
            found.update(marks(term))
        return [found]
