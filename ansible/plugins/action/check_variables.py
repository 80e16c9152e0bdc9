# The check_variables module's action: every server's variables of a role's entry point checked against its
# argument_spec at once, on the controller, as ansible's own role validation checks them server by server.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleError
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.template import Templar

# Servers named one by one in the warnings; beyond, only their number.
MAX_WARNED = 20


class ActionModule(ActionBase):
    """rarud.vorex.check_variables: for each server of hosts, the options of argument_spec that the
    server sets or the role gives a default for, templated as that server sees them (the role's
    defaults under its own variables), and checked as the role's validation task checks them. One
    task on the controller, where ansible's validation would be a round of its own over every
    server; the servers whose variables are wrong come back in invalid, with the same message."""

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("argument_spec", "hosts"))

    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        argument_spec = self._task.args.get("argument_spec")
        hosts = self._task.args.get("hosts")
        if not isinstance(argument_spec, dict) or not isinstance(hosts, list):
            raise AnsibleError("check_variables takes argument_spec (a dict) and hosts (a list)")
        role = self._task._role
        if role is None:
            raise AnsibleError("check_variables checks a role's variables: it runs among the role's tasks")
        defaults = role.get_default_vars()
        hostvars = (task_vars or {})["hostvars"]
        validator = ArgumentSpecValidator(argument_spec)
        invalid = {}
        for host in hosts:
            variables = dict(defaults)
            variables.update(hostvars.raw_get(host))
            templar = Templar(loader=self._loader, variables=variables)
            try:
                values = dict((name, templar.template(variables[name])) for name in argument_spec if name in variables)
            except AnsibleError as error:
                invalid[host] = "Validation of arguments failed:\n%s" % to_text(error)
                continue
            checked = validator.validate(values, validate_role_argument_spec=True)
            if checked.error_messages:
                invalid[host] = "Validation of arguments failed:\n%s" % "\n".join(checked.error_messages)
        result.update(changed=False, invalid=invalid)
        if invalid:
            shown = sorted(invalid)[:MAX_WARNED]
            result["warnings"] = ["%s, left out of this run: %s" % (host, invalid[host].replace("\n", " "))
                                  for host in shown]
            if len(invalid) > len(shown):
                result["warnings"].append("%d more servers with wrong variables are left out of this run"
                                          % (len(invalid) - len(shown)))
        result["msg"] = "%d of %d servers have wrong variables" % (len(invalid), len(hosts)) if invalid else \
            "The variables of every server are right"
        return result
