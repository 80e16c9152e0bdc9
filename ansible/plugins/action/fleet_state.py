# The fleet state module's action: the merge carried out in ansible's own process on the controller, where
# the fleet state is, rather than in a module that ansible would start for it.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_merge


class ActionModule(ActionBase):
    """rarud.vorex.fleet_state, run in place: its arguments checked as the module checks them, the
    merge of module_utils/vorex_merge.py, and the result the module would give. A batch's merge
    takes every server's results of the run: handed to a module they would be written out, read in
    and sent back, which at hundreds of servers costs more than the merge itself."""

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        checked = ArgumentSpecValidator(vorex_merge.ARGUMENT_SPEC).validate(dict(self._task.args))
        if checked.error_messages:
            result.update(failed=True, msg="; ".join(checked.error_messages))
            return result
        params = checked.validated_parameters
        outcome, failure = vorex_merge.run(params, self._task.check_mode)
        result.update(outcome)
        result.update(changed=False, invocation=vorex_merge.invocation(params))
        if failure:
            result.update(failed=True, msg=failure)
        return result
