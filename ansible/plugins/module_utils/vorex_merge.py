# The fleet state's merge of one playbook run (the fleet_state module and its action, which carries it out
# in ansible's own process on the controller): the release, holds and results merged into state.json,
# what is due, how a batch of the rollout ends, and the summaries written.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import binascii
import os

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_fleet, vorex_rollout, vorex_state

# The arguments of the module and its action.
ARGUMENT_SPEC = dict(
    kind=dict(type="str", choices=["discovery", "verify", "upgrade"], required=True),
    run_id=dict(type="str", required=True),
    results=dict(type="dict", default={}),
    inventory=dict(type="list", elements="str", default=[]),
    hosts=dict(type="list", elements="str", default=[]),
    due=dict(type="list", elements="str"),
    holds=dict(type="dict", default={}),
    release=dict(type="raw"),
    actions=dict(type="list", elements="str", default=["upgrade"]),
    reports_dir=dict(type="path"),
    dest=dict(type="path", required=True),
    check=dict(type="bool", default=False),
    batch=dict(type="list", elements="str", default=[]),
    play_hosts=dict(type="list", elements="str", default=[]),
    serial=dict(type="raw", default=0),
    max_fail_percentage=dict(type="raw", default=0),
    command=dict(type="list", elements="str", default=[]),
    cwd=dict(type="str", default=""),
    last_try=dict(type="bool", default=False),
)


def write_reports(params):
    """The reports the discoveries returned, into reports_dir; a server whose discovery gave none
    loses its old one there, so that a report there is always from the last run that reached the
    server."""
    directory = params["reports_dir"]
    for name, steps in sorted(params["results"].items()):
        result = (steps or {}).get("discovery")
        if not result or result.get("unreachable") or result.get("skipped"):
            continue
        path = os.path.join(directory, "%s.xml" % name)
        if not result.get("report_content"):
            if os.path.lexists(path):
                os.remove(path)
            continue
        try:
            content = base64.b64decode(result["report_content"], validate=True)
        except (TypeError, ValueError, binascii.Error):
            raise vorex_state.StateError("the report of %s came back damaged" % name)
        try:
            with open(path, "rb") as stream:
                if stream.read() == content:
                    continue
        except (IOError, OSError):
            pass
        if not os.path.isdir(directory):
            os.makedirs(directory)
        temporary = "%s.%d.tmp" % (path, os.getpid())
        with open(temporary, "wb") as stream:
            stream.write(content)
        os.rename(temporary, path)


def merge(params, state, now):
    """Release, holds and the results, in that order; returns the servers released."""
    run_id = params["run_id"]
    vorex_state.note_run(state, dict(id=run_id, kind=params["kind"], started=now, check=params["check"]))
    released = vorex_state.release(state, params["release"], now, run_id)
    vorex_state.apply_holds(state, dict((host, value) for host, value in params["holds"].items()
                                        if value is not None), run_id)
    for name in sorted(params["results"]):
        # A server without a result in this run (not in it) is left as it was.
        if params["results"][name]:
            vorex_state.merge_server(state, name, params["results"][name], now, run_id, params["reports_dir"])
    return released


# What the state keeps of a server's results in an upgrade run, for the run's summary: all but
# what the modules read of the flash history, which the state took in already.
RUN_RESULT_DROPPED = ("history_read", "history", "report_content")


def run_results(params, state):
    """Every server's results in this upgrade run: those the state kept from the run's earlier
    batches, and the ones given now, which it keeps too (a check-mode run gives all of them)."""
    run = state["runs"].setdefault(params["run_id"], {})
    kept = run.setdefault("results", {})
    for name, steps in params["results"].items():
        if steps:
            kept[name] = dict((step, dict((key, value) for key, value in result.items()
                                          if key not in RUN_RESULT_DROPPED))
                              for step, result in steps.items() if isinstance(result, dict))
    # Only the newest upgrade run's results are kept.
    for run_id, other in state["runs"].items():
        if run_id != params["run_id"]:
            other.pop("results", None)
    found = dict(kept)
    found.update(params["results"])
    return found


def looked_at(steps):
    """Whether this run's look at a server worked (it may have found it busy); True without one."""
    result = (steps or {}).get("discovery")
    if not result:
        return True
    return not result.get("unreachable") and (result.get("busy") or not result.get("discovery_failed", True))


def unlooked_message(steps):
    """Why a server could not be looked at, as its look said."""
    return ((steps or {}).get("discovery") or {}).get("msg") or "vorex -d gave no result"


def plan(params, state):
    due, not_due = [], {}
    for name in params["hosts"]:
        if not looked_at(params["results"].get(name)):
            not_due[name] = "could not be looked at"
            continue
        is_due, why = vorex_state.due(vorex_state.server(state, name), tuple(params["actions"]))
        if is_due:
            due.append(name)
        else:
            not_due[name] = why
    held = dict((name, record["holds"]["addresses"]) for name, record in state["servers"].items()
                if record["holds"]["addresses"])
    quarantined = sorted(name for name, record in state["servers"].items() if record["quarantine"])
    return due if params["due"] is None else list(params["due"]), not_due, held, quarantined


def batch_outcome(params, state, due, results):
    """(failing, stop, block, run view) of the batch, when one is given."""
    batch = params["batch"]
    failing = vorex_rollout.failing(batch, results)
    for name in failing:
        held = state["servers"].get(name, {}).get("quarantine")
        if held:
            failing[name] = "quarantined: " + "; ".join(vorex_state.failure_text(f) for f in held["failures"])
    number, total = vorex_rollout.batch_number(params["play_hosts"], batch, params["serial"])
    if params["last_try"]:
        number, total = 0, 0
    view = dict(id=params["run_id"], kind="upgrade", batch=number, batches=total, check=params["check"], stop=None,
                last_try=params["last_try"])
    if not vorex_rollout.stops(len(failing), len(batch), params["max_fail_percentage"]):
        return failing, False, [], view
    play_hosts = params["play_hosts"]
    last = max(play_hosts.index(name) for name in batch if name in play_hosts) if play_hosts else -1
    not_reached = [name for name in play_hosts[last + 1:] if name in due]
    deferred = [name for name in play_hosts[:last + 1]
                if (results.get(name) or {}).get("upgrade", {}).get("deferred")]
    block = vorex_rollout.stop_block(number, total, batch, failing, state, not_reached, deferred,
                                     params["max_fail_percentage"], params["command"], params["cwd"])
    view["stop"] = block
    return failing, True, block, view


def _named(names):
    return ", ".join(sorted(names)) or "none"


def summary_lines(params, state, outcome, results):
    """The lines a playbook prints after its merge: what the run found, each unreachable server
    by its name."""
    unreachable = sorted(name for name, steps in results.items()
                         if any(isinstance(result, dict) and result.get("unreachable") for result in steps.values())
                         and name not in outcome["lost"])
    lines = []
    if params["kind"] == "discovery":
        busy = sorted(name for name, steps in results.items() if (steps.get("discovery") or {}).get("busy"))
        looked = [name for name, steps in results.items() if steps and looked_at(steps) and name not in busy]
        lines.append("Discovered %d of %d servers." % (len(looked), len(results)))
        lines.append("Busy with another vorex run, not failed (the next run looks again): %s" % _named(busy))
    elif params["kind"] == "upgrade" and not params["batch"]:
        unlooked = sorted(name for name, why in outcome["not_due"].items() if why == "could not be looked at")
        lines.append("%d of %d servers have something due.%s" % (
            len(outcome["due"]), len(params["hosts"]) - len(unlooked),
            " Not looked at: %s." % _named(unlooked) if unlooked else ""))
    waiting = [name for name in outcome["reboot_pending"] if not params["inventory"] or name in params["inventory"]]
    lines.append("Waiting for a reboot: %s" % _named(waiting))
    lines.append("Quarantined until released (-e vorex_release=HOST): %s" % _named(outcome["quarantined"]))
    if params["kind"] != "discovery":
        lines.append("Released now: %s" % _named(outcome["released"]))
    if params["kind"] == "upgrade" and not params["batch"]:
        lines.append("Nothing due: %d" % len([name for name, why in outcome["not_due"].items()
                                              if why != "could not be looked at"]))
    lines.append("Unreachable: %s" % _named(unreachable))
    return lines


def invocation(params):
    """The invocation the result shows: the arguments, but of the results only which steps each
    server gave. They are every server's results of the run, large at hundreds of servers, and the
    controller has them already; sent back whole they would cost as much again."""
    shown = dict(params)
    shown["results"] = dict((name, sorted(steps or {})) for name, steps in params["results"].items())
    return dict(module_args=shown)


def run(params, check_mode=False):
    """(outcome, None) of a merge with params (as ARGUMENT_SPEC gives them), or (outcome so far, the
    message of why it failed)."""
    dest = params["dest"]
    path = os.path.join(dest, vorex_state.STATE_FILE)
    outcome = dict(due=[], not_due={}, unlooked={}, held={}, quarantined=[], reboot_pending=[], released=[],
                   failing={}, stop=False, block=[], files=[], history_marks={}, deferred=[], busy=[], lost=[],
                   summary=[])
    try:
        with vorex_state.locked(path):
            if params["kind"] == "discovery" and params["reports_dir"]:
                write_reports(params)
            state = vorex_state.load(path)
            now = vorex_state.utc_now()
            outcome["released"] = merge(params, state, now)
            due, outcome["not_due"], outcome["held"], outcome["quarantined"] = plan(params, state)
            outcome["due"] = due
            outcome["unlooked"] = dict((name, unlooked_message(params["results"].get(name)))
                                       for name in params["hosts"] if not looked_at(params["results"].get(name)))
            outcome["reboot_pending"] = sorted(name for name, record in state["servers"].items()
                                               if vorex_state.reboot_pending(record))
            outcome["history_marks"] = dict((name, state["servers"][name]["history_mark"])
                                            for name in params["hosts"] if name in state["servers"])
            view = None
            results = params["results"]
            if params["kind"] == "upgrade":
                results = run_results(params, state)
                failing, stop, block, view = batch_outcome(params, state, due, results) if params["batch"] else (
                    {}, False, [], dict(id=params["run_id"], kind="upgrade", batch=0, batches=0,
                                        check=params["check"], stop=None))
                outcome.update(failing=failing, stop=stop, block=block)
                outcome["deferred"] = [name for name in params["batch"] if any(
                    (results.get(name) or {}).get(step, {}).get("deferred") for step in ("drain", "upgrade"))]
                outcome["busy"] = [name for name in params["batch"]
                                   if ((results.get(name) or {}).get("upgrade") or {}).get("busy")]
                state["runs"][params["run_id"]]["view"] = view
            outcome["lost"] = sorted(name for name, steps in results.items()
                                     if vorex_state.lost((steps or {}).get("upgrade") or {}))
            outcome["summary"] = summary_lines(params, state, outcome, results)
            # A check-mode run leaves the state as it was: it only tells.
            if not (params["check"] or check_mode):
                vorex_state.save(path, state)
            generated = now.replace("T", " ").replace("Z", " UTC")
            fleet = vorex_fleet.summary("fleet", vorex_fleet.fleet_hosts(state, params["inventory"]), generated,
                                        dict(id=params["run_id"], kind=params["kind"], check=params["check"]))
            outcome["files"] = vorex_fleet.write_summary(dest, "fleet", fleet)
            if params["kind"] == "upgrade":
                hosts = vorex_fleet.upgrade_hosts(state, params["inventory"], results, due)
                data = vorex_fleet.summary("upgrade", hosts, generated, view)
                outcome["files"] += vorex_fleet.write_summary(dest, "upgrade", data)
    except vorex_state.StateError as error:
        return outcome, str(error)
    except (IOError, OSError) as error:
        return outcome, "cannot write the fleet state or its summaries into %s: %s" % (dest, error)
    return outcome, None
