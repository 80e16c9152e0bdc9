# The upgrade module's action: on the controller, it runs the module on the server detached from the
# session that starts it, and waits for its result.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import inspect
import shlex
import time
import uuid

from ansible.errors import AnsibleError
from ansible.plugins.action import ActionBase
from ansible.utils.unsafe_proxy import wrap_var
from ansible.utils.vars import merge_hash
from ansible.vars.clean import remove_internal_keys
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_detached

# What runs on the server, with the module's own Python: module_utils/vorex_detached.py, handed over whole
# as the program of `python -S -c` (the standard library only: no site packages to set up at each start).
SHIM = inspect.getsource(vorex_detached)


class ActionModule(ActionBase):
    """rarud.vorex.upgrade: in check mode, or with detached_timeout 0, the module runs as any
    other; else it runs detached from the session (SHIM), and this action waits for its result,
    looking again every detached_poll seconds after a session was lost, for detached_timeout
    seconds at most."""

    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        try:
            limit = int(args.get("detached_timeout", 3600))
            poll = float(args.get("detached_poll", 1))
        except (TypeError, ValueError) as error:
            raise AnsibleError("detached_timeout and detached_poll must be numbers: %s" % error)
        if self._task.check_mode or limit <= 0:
            result = merge_hash(result, self._execute_module(task_vars=task_vars))
            self._remove_tmp_path(self._connection._shell.tmpdir)
            return result
        started = self._start(uuid.uuid4().hex, self.get_shell_option("async_dir", default="~/.ansible_async"),
                              limit, task_vars)
        if not started.get("vorex_record"):
            return merge_hash(result, started)
        outcome = self._wait(started["vorex_record"], limit, max(0.1, poll))
        if outcome.get("finished"):
            self._forget(started["vorex_record"])
            # The module has ended: what it ran from a temporary directory may go now.
            self._remove_tmp_path(self._connection._shell.tmpdir)
            outcome = self._module_result(outcome, started, limit)
        return merge_hash(result, outcome)

    def _interpreter(self):
        return (self._used_interpreter or "#!/usr/bin/python").replace("#!", "").strip()

    def _start(self, job, directory, limit, task_vars):
        """The module started detached through SHIM (in place of the command that would run it),
        with everything else as ansible runs a module: pipelined or from a temporary directory,
        with the task's environment and become. Returns SHIM's answer, vorex_record its record."""
        shell = self._connection._shell
        build = shell.build_module_command

        def detached(env_string, shebang, cmd, arg_path=None):
            command = build(env_string, shebang, cmd, arg_path=arg_path)
            interpreter = (shebang or "#!/usr/bin/python").replace("#!", "").strip()
            piped = "0" if cmd.strip() else "1"
            return " ".join([interpreter, "-S", "-c", shlex.quote(SHIM), "start", shlex.quote(directory), job,
                             str(limit), piped, shlex.quote(command)])

        shell.build_module_command = detached
        try:
            return self._execute_module(task_vars=task_vars)
        finally:
            del shell.build_module_command

    def _wait(self, record, limit, poll):
        """The record once the module has ended; a failure when it did not end within limit
        seconds. A session lost while waiting is looked at again every poll seconds (its
        connection reset), until limit; then the last connection error is raised, as ansible's
        own async does."""
        deadline = time.time() + limit
        unparsed = None
        while True:
            left = max(0.0, deadline - time.time())
            try:
                command = " ".join([self._interpreter(), "-S", "-c", shlex.quote(SHIM), "wait", shlex.quote(record),
                                    "%.1f" % left])
                answer = self._parse_returned_data(self._low_level_execute_command(command, sudoable=True))
                if not answer.get("_ansible_parsed"):
                    unparsed = answer
                elif answer.get("finished"):
                    return answer
                elif answer.get("missing"):
                    return dict(failed=True, msg="the record of the detached run %s is gone from the server" % record)
            except Exception:  # pylint: disable=broad-except
                # As ansible's async: a connection that fails while the run goes on is no failure
                # of the run, until the time is up.
                if time.time() >= deadline:
                    raise
                try:
                    self._connection.reset()
                except Exception:  # pylint: disable=broad-except
                    pass
            if time.time() >= deadline:
                if unparsed is not None:
                    return dict(unparsed, msg="the detached run gave no result that could be read")
                return dict(failed=True, msg="the detached run did not end within %d s" % limit)
            time.sleep(min(poll, max(0.0, deadline - time.time())))

    def _forget(self, record):
        try:
            paths = " ".join(shlex.quote(record + suffix) for suffix in ("", ".tmp", ".lock"))
            self._low_level_execute_command("rm -f -- %s" % paths, sudoable=True)
        except Exception:  # pylint: disable=broad-except
            # The record is left behind, as ansible's async leaves one it could not clean up.
            pass

    def _module_result(self, outcome, started, limit):
        """The module's result from the record of its run, as ansible would return it had the
        module run attached: parsed, its internal keys removed, with what the start learned."""
        if outcome.get("timed_out"):
            return dict(failed=True, msg="the detached run did not end within %d s and was stopped" % limit)
        if outcome.get("vanished"):
            return dict(failed=True, msg="the detached run ended on the server without a result (the server "
                                         "stopped, or the run was killed)")
        data = self._parse_returned_data(dict(rc=outcome.get("rc"), stdout=outcome.get("stdout") or "",
                                              stderr=outcome.get("stderr") or ""))
        remove_internal_keys(data)
        for name in ("stdout", "stderr"):
            if name in data and name + "_lines" not in data:
                data[name + "_lines"] = (data[name] or "").splitlines()
        for name in ("warnings", "deprecations"):
            if started.get(name):
                data[name] = list(started[name]) + list(data.get(name) or [])
        if started.get("ansible_facts"):
            data["ansible_facts"] = merge_hash(started["ansible_facts"], data.get("ansible_facts") or {})
        return wrap_var(data)
