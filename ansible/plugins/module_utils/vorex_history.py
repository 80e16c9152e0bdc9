# vorex's flash history on a server: the records a run appended to history.jsonl, and what the fleet state keeps of them.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import errno
import fcntl
import json
import os
import re

from ansible_collections.rarud.vorex.plugins.module_utils import vorex_run

# Where vorex appends one JSON line per adapter a run meant to flash, under the server's root.
HISTORY_FILE = os.path.join("var", "lib", "vorex", "history.jsonl")
# More than any one run appends (a record is well under 4 KiB, a server has at most 100
# adapters); what lies beyond is not read.
MAX_APPENDED_BYTES = 4 * 1024 * 1024
# The fields of a record that the fleet state keeps in an adapter's history.
KEPT_FIELDS = ("time", "run", "vorex", "mode", "from", "to", "result", "reason", "failed_step",
               "read_back", "images", "steps")
# The fields of a record that a catch-up hands to the fleet state.
READ_FIELDS = KEPT_FIELDS + ("address", "package_dir")
# The longest line looked at to tell that the file still holds the line a mark ends with.
MAX_LINE_BYTES = 64 * 1024
# The result of the line vorex writes (and syncs) before an adapter's first step; the
# adapter's final line follows its steps. A begun line that stays the last of its run and
# adapter is a flashing that never ended.
BEGUN = "begun"
# What vorex prints on standard error when it could not append a record.
_HISTORY_WARNING = re.compile(r"^vorex: warning: flash history (.*?) not written: (.*)$")


def history_path(sysroot):
    """The history file of the server whose root is sysroot (empty: the real server)."""
    return os.path.join(sysroot or "/", HISTORY_FILE)


def history_size(path):
    """The size of the history file now (0 when there is none), noted before vorex runs."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_appended(path, offset):
    """The records appended to the history after offset, in file order.

    A line that is not a JSON object (damaged, cut short, or the line end vorex
    writes first when the file did not end with one) is skipped. A file now
    smaller than offset was replaced, and is read from its start.
    """
    try:
        with open(path, "rb") as stream:
            stream.seek(0, os.SEEK_END)
            size = stream.tell()
            stream.seek(offset if offset <= size else 0)
            data = stream.read(MAX_APPENDED_BYTES)
    except (IOError, OSError):
        return []
    return _parsed_lines(data)


def _parsed_lines(data):
    """The records among the lines of data: each line that is a JSON object with a run id."""
    records = []
    for line in data.split(b"\n"):
        line = line.strip()
        if not line:
            continue
        try:
            record = json.loads(line.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            continue
        if isinstance(record, dict) and isinstance(record.get("run"), str):
            records.append(record)
    return records


def _same_dir(first, second):
    return os.path.realpath(first) == os.path.realpath(second)


def records_of_run(records, package_dir, addresses):
    """The records of the vorex -u run the module made, from those appended while it ran.

    The run holds the server's lock while it writes, so the records of one run
    are contiguous and this module's run wrote last: another run may have
    ended between the moment the module noted the file's size and the moment
    its own vorex took the lock. Of the runs whose records all fit this one
    (mode -u, this package directory, only addresses it meant to flash), the
    last is taken; records of other runs are left out.
    """
    groups = []
    for record in records:
        if groups and groups[-1][0] == record["run"]:
            groups[-1][1].append(record)
        else:
            groups.append((record["run"], [record]))
    wanted = set(addresses)
    for group in (entry[1] for entry in reversed(groups)):
        if all(_fits(record, package_dir, wanted) for record in group):
            return group
    return []


def _fits(record, package_dir, addresses):
    if record.get("mode") not in (None, "-u"):
        return False
    if isinstance(record.get("package_dir"), str) and not _same_dir(record["package_dir"], package_dir):
        return False
    return record.get("address") in addresses


def by_address(records):
    """{address: the last record for it}."""
    found = {}
    for record in records:
        if isinstance(record.get("address"), str):
            found[record["address"]] = record
    return found


def kept(record):
    """What the fleet state keeps of one record."""
    entry = dict((key, record[key]) for key in KEPT_FIELDS if key in record)
    images = []
    for image in record.get("images") or []:
        if isinstance(image, dict):
            images.append(dict((key, image.get(key)) for key in ("name", "size", "sha256")))
    if images:
        entry["images"] = images
    if "result" in entry:
        entry["vorex_result"] = entry.pop("result")
    return entry


def failed_step(record):
    """(step number, tool, exit status or signal as text) of a failed record, or None."""
    if not record or record.get("result") != "failed":
        return None
    steps = record.get("steps") or []
    number = record.get("failed_step")
    if not isinstance(number, int) or not 1 <= number <= len(steps):
        number = len(steps)
    if not steps:
        return (number or None, "", "")
    step = steps[number - 1] if isinstance(steps[number - 1], dict) else {}
    if "signal" in step:
        status = "signal %s" % step["signal"]
    elif "exit_status" in step:
        status = "exit status %s" % step["exit_status"]
    else:
        status = ""
    return (number, str(step.get("tool", "")), status)


def _run_of(line):
    """The run id of one history line; "" for a line that is not a record."""
    try:
        record = json.loads(line.decode("utf-8"))
    except (ValueError, UnicodeDecodeError, AttributeError):
        return ""
    run = record.get("run") if isinstance(record, dict) else None
    return run if isinstance(run, str) else ""


def _line_ending_at(stream, offset):
    """The bytes of the line that ends (with its line end) at offset; None when there is none."""
    if offset <= 0:
        return None
    start = max(0, offset - MAX_LINE_BYTES)
    stream.seek(start)
    data = stream.read(offset - start)
    if not data.endswith(b"\n"):
        return None
    cut = data.rfind(b"\n", 0, len(data) - 1)
    if cut < 0 and start > 0:
        return None
    return data[cut + 1:-1]


def _records(data):
    return [dict((key, record[key]) for key in READ_FIELDS if key in record)
            for record in _parsed_lines(data)]


def read_since(path, mark):
    """What the history gained since mark, the place where the fleet state last read it.

    mark: dict(size, run): the file's size then and the run id of its last line. When the file
    is smaller now, or the line that ends there is not that run's, the file was replaced, and
    it is read from its start. Only whole lines are read, MAX_APPENDED_BYTES at most; the rest
    is read the next time. Returns dict(start=mark read from, end=the new mark, records=the
    records in file order, complete=whether the file was read to its end).
    """
    mark = mark if isinstance(mark, dict) else {}
    size = mark.get("size") if isinstance(mark.get("size"), int) and mark.get("size") > 0 else 0
    run = mark.get("run") if isinstance(mark.get("run"), str) else ""
    try:
        with open(path, "rb") as stream:
            stream.seek(0, os.SEEK_END)
            total = stream.tell()
            if size:
                line = _line_ending_at(stream, size) if size <= total else None
                if line is None or _run_of(line) != run:
                    size, run = 0, ""
            stream.seek(size)
            data = stream.read(MAX_APPENDED_BYTES)
    except (IOError, OSError):
        return dict(start=dict(size=0, run=""), end=dict(size=0, run=""), records=[], complete=True)
    whole = data.rfind(b"\n") + 1
    records = _records(data[:whole])
    end_run = _run_of(data[:whole - 1].rsplit(b"\n", 1)[-1]) if whole else run
    return dict(start=dict(size=size, run=run), end=dict(size=size + whole, run=end_run), records=records,
                complete=size + len(data) >= total)


def catch_up(sysroot, mark):
    """read_since on the server's history, under a shared hold of the server's lock; None
    while a vorex run that flashes holds it (its begun lines are not yet followed by their
    final ones). Without a lock file, or one this user cannot open, it reads all the same."""
    try:
        descriptor = os.open(os.path.join(sysroot or "/", vorex_run.LOCK_FILE), os.O_RDONLY | os.O_NOCTTY)
    except OSError:
        descriptor = None
    try:
        if descriptor is not None:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except (IOError, OSError) as error:
                if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                    return None
        return read_since(history_path(sysroot), mark)
    finally:
        if descriptor is not None:
            os.close(descriptor)


def warnings_of(stderr):
    """vorex's warnings that it could not write a record of its flash history."""
    return [line.strip() for line in (stderr or "").splitlines() if _HISTORY_WARNING.match(line.strip())]
