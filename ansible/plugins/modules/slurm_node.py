#!/usr/bin/python
# The Slurm node module: drains a node before flashing, asks Slurm to reboot it when its jobs have ended, resumes it.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: slurm_node
short_description: Drain, reboot through Slurm, or resume the Slurm node of a server
description:
  - Runs C(scontrol) where Slurm's commands work (the playbooks delegate it to
    C(vorex_slurm_controller)), so that a server is rebooted for its new
    firmware without killing a running job.
  - >-
    C(state=rebooted) runs
    C(scontrol reboot ASAP nextstate=RESUME reason="vorex: firmware VERSION" NODE):
    Slurm drains the node, reboots it once its jobs have ended and resumes it
    when it is back.
  - >-
    A node that is drained, draining, down or failed for a reason that is not
    vorex's own (one that does not begin with C(vorex:)) is left as it is:
    rebooting it would put it back into service and lose the site's reason.
    The result says so in I(site_reason).
  - C(state=drained) drains the node and waits, at most I(timeout) seconds,
    until no job runs there. When jobs still run then, the drain it set is
    undone and the result says I(deferred); it does not fail.
  - C(state=resumed) resumes a drained node (after a drain that was not
    followed by a reboot).
version_added: "1.1.0"
options:
  node:
    description: The Slurm node name of the server.
    type: str
    required: true
  state:
    description: What to do.
    type: str
    choices: [drained, rebooted, resumed]
    required: true
  version:
    description: The firmware version flashed, for the reason Slurm shows.
    type: str
    default: ""
  reason:
    description: >-
      The reason given to Slurm; by default C(vorex: firmware VERSION) or
      C(vorex: flashing firmware).
    type: str
    default: ""
  timeout:
    description: For C(state=drained), how long to wait for the running jobs to end, in seconds.
    type: int
    default: 3600
  poll:
    description: For C(state=drained), seconds between two looks at the node.
    type: int
    default: 10
  scontrol:
    description: The scontrol program. The task's C(environment) gives what it needs, such as C(SLURM_CONF).
    type: path
    default: scontrol
notes:
  - In check mode nothing is asked of Slurm; the result says what would be.
author:
  - vorex developers (@vorex-dev)
"""

EXAMPLES = r"""
- name: Reboot the node through Slurm once its jobs have ended
  rarud.vorex.slurm_node:
    node: "{{ inventory_hostname_short }}"
    state: rebooted
    version: 1.4.0
  delegate_to: slurmctl01
  environment:
    SLURM_CONF: /etc/slurm/slurm.conf
"""

RETURN = r"""
node:
  description: The node.
  returned: always
  type: str
reason:
  description: The reason given to Slurm.
  returned: always
  type: str
node_state:
  description: The node's state as scontrol shows it afterwards, such as C(IDLE+DRAIN+REBOOT_REQUESTED).
  returned: always
  type: str
drained_by_vorex:
  description: For C(state=drained), True when this module set the drain (and it stands).
  returned: always
  type: bool
deferred:
  description: For C(state=drained), True when jobs still ran at the end of I(timeout); the drain was undone.
  returned: always
  type: bool
site_reason:
  description:
    - For C(state=rebooted), the site's reason of a node left as it is (drained, draining, down or
      failed for a reason not vorex's own); null when the reboot was asked for.
  returned: always
  type: str
result_id:
  description: A random id of this result, by which the fleet state merges it once.
  returned: always
  type: str
"""

import re
import time
import uuid

from ansible.module_utils.basic import AnsibleModule

_STATE = re.compile(r"(?:^|\s)State=(\S+)")
# The reason, up to the user and time Slurm adds ("[root@2026-12-19T10:00:00]") or the next field.
_REASON = re.compile(r"(?:^|\s)Reason=(.*?)(?:\s+\[[^\]]*@[^\]]*\]|(?=\s+[A-Za-z]+=)|$)")
# The reasons vorex gives begin with this.
OWN_REASON = "vorex:"
# The flags and states of a node that the site keeps out of service.
_OUT_OF_SERVICE = ("DRAIN", "DRAINING", "DRAINED", "DOWN", "FAIL", "FAILING")
# A node is drained when it has the drain flag and no job: idle or down.
_DRAINED_BASES = ("IDLE", "DOWN")


def node_state(text):
    """The State= value of `scontrol show node -o` output; "" when there is none."""
    match = _STATE.search(text)
    return match.group(1) if match else ""


def node_reason(text):
    """The Reason= value of `scontrol show node -o` output, without who set it when; "" when none."""
    match = _REASON.search(text)
    reason = match.group(1).strip() if match else ""
    return "" if reason in ("(null)", "none") else reason


def kept_by_site(state, reason):
    """Whether the node is out of service (drained, draining, down, failed) for a reason that is not vorex's own."""
    flags = [flag.rstrip("*$~#!%@^-") for flag in state.upper().split("+")]
    return any(flag in _OUT_OF_SERVICE for flag in flags) and not reason.startswith(OWN_REASON)


def is_drained(state):
    flags = state.upper().split("+")
    return "DRAIN" in flags and flags[0].rstrip("*") in _DRAINED_BASES and "COMPLETING" not in flags


def main():
    module = AnsibleModule(
        argument_spec=dict(
            node=dict(type="str", required=True),
            state=dict(type="str", choices=["drained", "rebooted", "resumed"], required=True),
            version=dict(type="str", default=""),
            reason=dict(type="str", default=""),
            timeout=dict(type="int", default=3600),
            poll=dict(type="int", default=10),
            scontrol=dict(type="path", default="scontrol"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    node, wanted = params["node"], params["state"]
    reason = params["reason"] or ("vorex: firmware %s" % params["version"] if wanted == "rebooted"
                                  else "vorex: flashing firmware")
    result = dict(changed=False, node=node, reason=reason, node_state="", drained_by_vorex=False,
                  deferred=False, site_reason=None, result_id=uuid.uuid4().hex)

    def scontrol(*words):
        rc, out, err = module.run_command([params["scontrol"]] + list(words))
        if rc != 0:
            module.fail_json(msg="scontrol %s ended with exit status %d: %s" % (
                " ".join(words), rc, (err or out).strip()), **result)
        return out

    shown = {}

    def look():
        shown["text"] = scontrol("show", "node", "-o", node)
        result["node_state"] = node_state(shown["text"])
        return result["node_state"]

    state = look()
    if wanted == "rebooted" and kept_by_site(state, node_reason(shown["text"])):
        result["site_reason"] = node_reason(shown["text"])
        module.exit_json(msg="%s is %s for the site's reason %r: left as it is, not rebooted; its new firmware "
                         "waits for the reboot the site gives it" % (node, state, result["site_reason"]), **result)
    if module.check_mode:
        result["changed"] = wanted != "drained" or not is_drained(state)
        module.exit_json(msg="would ask Slurm: %s %s" % (wanted, node), **result)
    if wanted == "rebooted":
        scontrol("reboot", "ASAP", "nextstate=RESUME", "reason=%s" % reason, node)
        result["changed"] = True
        look()
        module.exit_json(msg="Slurm reboots %s once its jobs have ended" % node, **result)
    if wanted == "resumed":
        if "DRAIN" in state.upper().split("+"):
            scontrol("update", "NodeName=%s" % node, "State=RESUME")
            result["changed"] = True
            look()
        module.exit_json(**result)
    if is_drained(state):
        module.exit_json(msg="%s was drained already" % node, **result)
    if "DRAIN" not in state.upper().split("+"):
        scontrol("update", "NodeName=%s" % node, "State=DRAIN", "Reason=%s" % reason)
        result.update(changed=True, drained_by_vorex=True)
    deadline = time.time() + max(0, params["timeout"])
    while not is_drained(look()):
        if time.time() >= deadline:
            if result["drained_by_vorex"]:
                scontrol("update", "NodeName=%s" % node, "State=RESUME")
                result["drained_by_vorex"] = False
                look()
            result["deferred"] = True
            module.exit_json(msg="jobs still ran on %s after %d s; its drain was undone, and the server is "
                             "deferred to the next run" % (node, params["timeout"]), **result)
        time.sleep(max(1, params["poll"]))
    module.exit_json(msg="%s is drained" % node, **result)


if __name__ == "__main__":
    main()
