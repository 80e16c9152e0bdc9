# The report_sums lookup: the SHA-1 of each server's report on the controller, so that discover.yml can say
# which servers' reports changed.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: report_sums
short_description: The SHA-1 of each server's discovery report on the controller
description:
  - >-
    Returns one dict, C({server: sha1}), of the reports C(HOST.xml) in the
    directory given as the term (C(vorex_fleet_dir/reports)), so that a
    discovery is C(changed) only where the report it gives differs from the one
    kept (M(rarud.vorex.discover) returns C(report_sha1)). Without the
    directory the dict is empty.
options:
  _terms:
    description: The reports directory.
    required: true
    type: list
    elements: path
"""

EXAMPLES = r"""
vorex_report_sums: "{{ lookup('rarud.vorex.report_sums', vorex_fleet_dir ~ '/reports') }}"
"""

RETURN = r"""
_list:
  description: "One dict, C({server: sha1})."
  type: list
  elements: dict
"""

import hashlib
import os

from ansible.errors import AnsibleLookupError
from ansible.plugins.lookup import LookupBase

SUFFIX = ".xml"


def sums(directory):
    """{server: the SHA-1 of reports/server.xml} in directory; {} without it."""
    try:
        names = os.listdir(directory)
    except (IOError, OSError):
        if os.path.exists(directory):
            raise AnsibleLookupError("cannot read the reports directory %s" % directory)
        return {}
    found = {}
    for name in names:
        path = os.path.join(directory, name)
        if not name.endswith(SUFFIX) or not os.path.isfile(path):
            continue
        with open(path, "rb") as stream:
            found[name[:-len(SUFFIX)]] = hashlib.sha1(stream.read()).hexdigest()
    return found


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        found = {}
        for term in terms:
            found.update(sums(term))
        return [found]
