# The tests' connection to a simulated server: ansible's local connection under another name.
#
# ansible.builtin.reboot refuses the local connection (it would reboot the controller). A
# simulated server runs on this machine too, and its "reboot" is a script that gives it a new
# boot id, so the tests reach it through this connection instead.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
    name: vorex_sim
    short_description: run on this machine, as the local connection does, for simulated servers
    description:
        - The local connection under another name, so that ansible.builtin.reboot runs the
          simulated server's own reboot command.
    author: vorex developers
    extends_documentation_fragment:
        - connection_pipelining
"""

from ansible.plugins.connection.local import Connection as LocalConnection


class Connection(LocalConnection):
    transport = "vorex_sim"
