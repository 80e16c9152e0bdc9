# A rollout in batches: which batch this is, whether it stops the rollout, and the block that says how to go on.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import shlex

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_state

# The extra variable that must not be given again when the rollout goes on: it was carried out.
ONCE_PER_RUN = ("vorex_release",)
# Servers named one by one in the block; beyond, only their number.
MAX_NAMED = 20


def batch_sizes(count, serial):
    """The sizes of the batches ansible makes of count servers for a play's serial: a
    number, a percentage ("25%"), or a list of them whose last one repeats. As ansible
    does: a percentage is of every server of the play, rounded down, at least one."""
    steps = serial if isinstance(serial, list) else [serial]
    steps = [step for step in steps if step not in (None, "")] or [0]
    sizes = []
    left, index = count, 0
    while left > 0:
        step = str(steps[index]).strip()
        if step.endswith("%"):
            size = int(float(step[:-1]) / 100.0 * count) or 1
        else:
            size = int(step)
        if size <= 0:
            size = left
        size = min(size, left)
        sizes.append(size)
        left -= size
        index = min(index + 1, len(steps) - 1)
    return sizes


def batch_number(play_hosts, batch, serial):
    """(number of this batch from 1, number of batches) of the play's hosts."""
    sizes = batch_sizes(len(play_hosts), serial)
    if not batch or batch[0] not in play_hosts:
        return 0, len(sizes)
    position = play_hosts.index(batch[0])
    start = 0
    for number, size in enumerate(sizes, 1):
        if position < start + size:
            return number, len(sizes)
        start += size
    return len(sizes), len(sizes)


def failure_of(steps):
    """Why a server's results in this run fail it for the rollout, or None. A deferred
    (busy) server has not failed; one not reached in its batch has."""
    for name in ("drain", "upgrade", "slurm_reboot", "reboot", "after_reboot"):
        result = steps.get(name) or {}
        if name == "upgrade" and vorex_state.lost(result):
            return "lost: the session was lost during the upgrade (%s)" % (result.get("msg") or "no result")
        if result.get("unreachable"):
            return "unreachable: %s" % result.get("msg", "")
        if name == "upgrade" and result and not result.get("skipped"):
            if result.get("deferred"):
                return None
            if result.get("upgrade_failed", True):
                return result.get("msg") or "the upgrade module gave no result"
        elif result.get("failed") or result.get("discovery_failed"):
            if name == "drain":
                return "draining the Slurm node failed: %s" % result.get("msg", "")
            if name == "after_reboot":
                return "the discovery after the reboot failed: %s" % result.get("msg", "")
            return "%s failed: %s" % (name.replace("_", " "), result.get("msg", ""))
    return None


def failing(batch, results):
    """{server: why} of the batch's servers that fail."""
    found = {}
    for name in batch:
        why = failure_of(results.get(name) or {})
        if why:
            found[name] = why
    return found


def stops(failed_count, batch_size, max_fail_percentage):
    """Whether ansible ends the play after this batch: more than max_fail_percentage of
    the batch failed, or every server of it."""
    if not failed_count or not batch_size:
        return False
    return failed_count == batch_size or failed_count / float(batch_size) > float(max_fail_percentage) / 100.0


def _without_once(value):
    """An -e value without the variables that are carried out once; None when nothing is left."""
    if value.startswith("@"):
        return value
    text = value.strip()
    if text.startswith("{"):
        try:
            data = json.loads(text)
        except ValueError:
            try:
                import yaml

                data = yaml.safe_load(text)
            except Exception:
                return value
        if not isinstance(data, dict) or not any(key in data for key in ONCE_PER_RUN):
            return value
        for key in ONCE_PER_RUN:
            data.pop(key, None)
        return json.dumps(data, sort_keys=True) if data else None
    try:
        words = shlex.split(text)
    except ValueError:
        return value
    kept = [word for word in words if word.split("=", 1)[0] not in ONCE_PER_RUN]
    if len(kept) == len(words):
        return value
    return " ".join(shlex.quote(word) for word in kept) if kept else None


def go_on_command(argv):
    """The command line that goes on with a rollout: this run's, without vorex_release."""
    if not argv:
        return ""
    words = [os.path.basename(argv[0]) if os.path.basename(argv[0]) == "ansible-playbook" else argv[0]]
    index = 1
    while index < len(argv):
        word = argv[index]
        if word in ("-e", "--extra-vars") and index + 1 < len(argv):
            value = _without_once(argv[index + 1])
            if value is not None:
                words += [word, value]
            index += 2
            continue
        for prefix in ("--extra-vars=", "-e"):
            if word.startswith(prefix) and len(word) > len(prefix):
                value = _without_once(word[len(prefix):])
                word = None if value is None else prefix + value
                break
        if word is not None:
            words.append(word)
        index += 1
    return " ".join(shlex.quote(word) for word in words)


def _names(names):
    names = sorted(names)
    if len(names) <= MAX_NAMED:
        return ", ".join(names)
    return "%s and %d more" % (", ".join(names[:MAX_NAMED]), len(names) - MAX_NAMED)


def stop_block(number, total, batch, failed, state, not_reached, deferred, max_fail_percentage,
               command, cwd):
    """The lines that say why the rollout stopped and how to go on.

    failed: {server: why}; state: the merged fleet state (for the quarantines);
    not_reached: the servers of later batches; deferred: servers left busy.
    """
    if len(failed) == len(batch):
        why = "every one of its %d servers failed" % len(batch)
    else:
        why = "%d of its %d servers failed, more than vorex_max_fail_percentage=%s%% allows" % (
            len(failed), len(batch), max_fail_percentage)
    where = "batch %d of %d" % (number, total) if number else "the last try of the servers that were busy"
    lines = ["The rollout stopped at %s: %s." % (where, why), "Failed:"]
    quarantined, lost = [], []
    for name in sorted(failed):
        record = state["servers"].get(name)
        if failed[name].startswith("lost:"):
            lost.append(name)
        if record and record.get("quarantine"):
            quarantined.append(name)
            for failure in record["quarantine"]["failures"]:
                lines.append("  %s, quarantined: %s" % (name, vorex_state.failure_text(failure)))
        else:
            lines.append("  %s: %s" % (name, failed[name]))
    lines.append("Not reached: %d servers with something due%s." % (
        len(not_reached), (" (%s)" % _names(not_reached)) if not_reached else ""))
    if deferred:
        lines.append("Deferred, busy with another vorex run: %s; the next run takes them up." % _names(deferred))
    if lost:
        lines.append("Lost: %s: vorex went on there without the session; the next run reads from each one's flash "
                     "history what it wrote, and flashes only what is still due." % _names(lost))
    if quarantined:
        lines.append("A quarantined server is left out of later runs until it is released, after it is "
                     "mended: add -e vorex_release=%s (or vorex_release=all)." % ",".join(sorted(quarantined)))
    lines.append("To go on with the servers not reached, run from %s:" % cwd)
    lines.append("  " + (go_on_command(command) or "the same ansible-playbook command again"))
    return lines
