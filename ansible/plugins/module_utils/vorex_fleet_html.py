# The fleet summary as one self-contained HTML page: where the release stands, why a rollout stopped, the table, the lists and the charts.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from html import escape

# Adapter results from the ones that need a look to the ones that do not.
RESULT_ORDER = ("failed", "interrupted", "quarantined", "lost", "unreachable", "deferred", "busy", "not_reached",
                "held", "held_back", "would_flash", "due", "reboot_pending", "flashed", "updated", "none")
# The table's columns: result and reason first, then the server and what it said. The PCI ids
# are in the JSON and CSV files.
_COLUMNS = (("result", "result"), ("reason", "reason"), ("host", "host"), ("address", "address"),
            ("status", "status"), ("message", "message"), ("card_type", "card type"), ("product", "product"),
            ("running_version", "running version"), ("running_version_after", "runs after"),
            ("offered_version", "offered version"), ("action", "action"), ("last_seen", "last seen"))
_WRAPPED = ("reason", "message", "product")
# vorex's action for an adapter that already runs the offered version: it would flash it again,
# which is not what a reader should take it for.
_SHOWN_ACTION = {"rewrite": "current"}
# The colours of the legend, in its order.
_LEGEND = ("failed", "quarantined", "lost", "deferred", "held", "not_reached", "reboot_pending", "updated")
# Where an adapter is in the release, in the words and colours of the version chart.
_RELEASE_WORDS = (("running", "running", "#2e7d32"), ("reboot_pending", "waits for a reboot", "#4a7ebb"),
                  ("old", "old", "#b35900"), ("newer", "newer than offered", "#6b5b95"),
                  ("not_offered", "no firmware offered", "#666666"))

# Everything the page needs is in it: clusters are often air-gapped, so no
# script, style sheet or font comes from elsewhere.
_STYLE = """
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { font-family: sans-serif; margin: 0; color: #222; background: #fff; line-height: 1.35; }
main { margin: 1em; }
h1 { font-size: 1.4em; margin: 0.2em 0; } h2 { font-size: 1.15em; margin: 0.9em 0 0.3em 0; }
h3 { font-size: 1.05em; margin: 0.9em 0 0.3em 0; } h4 { font-size: 1em; margin: 0.6em 0 0.2em 0; }
a { color: #0645ad; }
.progress { font-size: 1.05em; margin: 0.3em 0; }
.about { margin: 0.2em 0; font-size: 0.9em; color: #444; }
.attention { margin: 0.3em 0; }
nav ul { list-style: none; padding: 0; margin: 0.3em 0; display: flex; flex-wrap: wrap; gap: 0.2em 1.2em; }
.stop { border: 2px solid #b00; background: #fff3f3; padding: 0.6em 0.9em; margin: 0.6em 0; }
.stop h2 { margin-top: 0; color: #900; }
.stop pre { white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; font-size: 0.9em; }
.controls { display: flex; flex-wrap: wrap; align-items: center; gap: 0.3em 0.8em; margin: 0.4em 0; }
#filter { padding: 0.3em; width: 22em; max-width: 100%; }
.sorter { display: none; }
.above { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0 1.5em; }
.shown { margin: 0.2em 0; }
.legend { margin: 0.2em 0; font-size: 0.9em; }
.legend span { display: inline-block; padding: 0 0.5em; margin: 0.1em 0.3em 0.1em 0; border: 1px solid #bbb; }
table { border-collapse: collapse; font-size: 0.85em; width: 100%; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.4em; text-align: left; vertical-align: top; white-space: nowrap; }
td.wrap { white-space: normal; min-width: 9em; overflow-wrap: anywhere; }
td.reason, td.message { min-width: 12em; }
td.last_seen { white-space: normal; }
.nw { white-space: nowrap; }
th { background: #eee; position: sticky; top: 0; white-space: normal; }
th button { font: inherit; font-weight: bold; color: inherit; background: none; border: 0; padding: 0.1em 0;
            margin: 0; width: 100%; text-align: left; cursor: pointer; }
th button:focus-visible { outline: 2px solid #0645ad; outline-offset: 1px; }
th[aria-sort=ascending] button::after { content: " \\25B2" / ""; }
th[aria-sort=descending] button::after { content: " \\25BC" / ""; }
.c-failed, .c-interrupted, .c-unreachable, .c-lost { background: #fcc; }
.c-quarantined { background: #f4b6c8; }
.c-deferred, .c-busy { background: #ffe0b0; }
.c-held, .c-held_back { background: #e4dcff; }
.c-not_reached { background: #eee; color: #444; }
.c-reboot_pending, .c-flashed, .c-would_flash { background: #dcecff; }
.c-updated { background: #d8f5d8; }
.lists { padding-left: 1.2em; margin: 0.2em 0; }
.lists li { margin: 0.15em 0; overflow-wrap: anywhere; }
.names { columns: 14em; column-gap: 1.5em; }
.names li { break-inside: avoid; }
.run { color: #555; }
.none { margin: 0.2em 0; }
.charts { display: flex; flex-wrap: wrap; gap: 1em 2em; }
.chart { flex: 1 1 20em; max-width: 30em; min-width: 0; }
.chart svg { max-width: 100%; height: auto; display: block; }
.chart text { font-size: 12px; fill: #222; }
@media (max-width: 700px) {
  main { margin: 0.5em; }
  table, tbody, tr, td { display: block; width: 100%; }
  thead { display: none; }
  tr { border: 1px solid #999; margin: 0 0 0.6em 0; }
  td { border: none; border-bottom: 1px solid #ddd; white-space: normal; overflow-wrap: anywhere;
       padding-left: 8.5em; position: relative; min-width: 0; }
  td.reason, td.message, td.wrap { min-width: 0; }
  td::before { content: attr(data-label); position: absolute; left: 0.4em; width: 7.8em;
               font-weight: bold; color: #444; }
  td:empty { display: none; }
  .sorter { display: inline; }
}
@page { size: A4 landscape; margin: 10mm; }
@media print {
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  body { font-size: 9pt; }
  main { margin: 0; }
  nav, .controls, .above { display: none !important; }
  a { color: inherit; text-decoration: none; }
  table { font-size: 7pt; width: 100%; }
  thead { display: table-header-group; }
  th { position: static; }
  th, td { padding: 1px 2px; min-width: 0 !important; }
  th, td.product { white-space: normal; overflow-wrap: normal; }
  td.reason, td.message { white-space: normal; overflow-wrap: anywhere; }
  th button::after { content: none !important; }
  tr, li, .chart, .stop { break-inside: avoid; page-break-inside: avoid; }
  h2, h3, h4 { break-after: avoid; page-break-after: avoid; }
}
"""

_SCRIPT = """
(function () {
  var table = document.getElementById('fleet');
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var filter = document.getElementById('filter');
  var shown = document.getElementById('shown');
  var sorter = document.getElementById('sorter');
  var timer = null;
  function count() {
    var n = 0;
    for (var i = 0; i < body.rows.length; i++) {
      if (!body.rows[i].hidden) { n++; }
    }
    shown.textContent = n + ' of ' + body.rows.length + ' rows shown';
  }
  filter.addEventListener('input', function () {
    var words = filter.value.toLowerCase().split(/\\s+/).filter(function (w) { return w; });
    for (var i = 0; i < body.rows.length; i++) {
      var text = body.rows[i].textContent.toLowerCase();
      body.rows[i].hidden = !words.every(function (w) { return text.indexOf(w) >= 0; });
    }
    // The count is announced once the typing pauses, not at every key.
    clearTimeout(timer);
    timer = setTimeout(count, 300);
  });
  function key(row, column) {
    var cell = row.cells[column];
    return cell.getAttribute('data-key') || cell.textContent;
  }
  function sortBy(column, up) {
    var list = Array.prototype.slice.call(body.rows);
    list.sort(function (a, b) {
      var r = key(a, column).localeCompare(key(b, column), undefined, {numeric: true});
      return up ? r : -r;
    });
    list.forEach(function (row) { body.appendChild(row); });
    for (var c = 0; c < heads.length; c++) {
      if (c === column) {
        heads[c].setAttribute('aria-sort', up ? 'ascending' : 'descending');
      } else {
        heads[c].removeAttribute('aria-sort');
      }
    }
    sorter.value = column + (up ? ' up' : ' down');
  }
  // Without a script the headers stay plain text and the controls hidden: nothing on the
  // page offers what it cannot do.
  for (var c = 0; c < heads.length; c++) {
    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = heads[c].textContent;
    heads[c].textContent = '';
    heads[c].appendChild(button);
    button.addEventListener('click', (function (column) {
      return function () { sortBy(column, heads[column].getAttribute('aria-sort') !== 'ascending'); };
    })(c));
  }
  sorter.addEventListener('change', function () {
    var parts = sorter.value.split(' ');
    if (parts.length === 2) { sortBy(Number(parts[0]), parts[1] === 'up'); }
  });
  document.getElementById('controls').hidden = false;
  count();
})();
"""


def _chart(title, items, label_width=130):
    """A horizontal bar chart as inline SVG that scales to the page's width; items: (label,
    value, colour). Its text alternative lists every bar."""
    if not items:
        return '<div class="chart"><h3>%s</h3><p class="none">none</p></div>' % escape(title)
    largest = max(item[1] for item in items)
    bar_width, row = 200, 20
    width, height = label_width + bar_width + 50, row * len(items) + 4
    described = "%s: %s" % (title, ", ".join("%s %d" % (item[0] or "(empty)", item[1]) for item in items))
    parts = ['<div class="chart"><h3>%s</h3>' % escape(title),
             '<svg viewBox="0 0 %d %d" width="%d" height="%d" preserveAspectRatio="xMinYMin meet" '
             'role="img" aria-label="%s">' % (width, height, width, height, escape(described))]
    for index, (label, value, colour) in enumerate(items):
        y = index * row + 2
        length = max(1, int(round(bar_width * value / float(largest))))
        parts.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                     % (label_width - 6, y + 14, escape(label or "(empty)")))
        parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>'
                     % (label_width, y + 2, length, row - 6, colour))
        parts.append('<text x="%d" y="%d">%d</text>' % (label_width + length + 4, y + 14, value))
    parts.append("</svg></div>")
    return "\n".join(parts)


def _bars(counts, shown=None):
    shown = shown or {}
    return [(shown.get(label, label), value, "#4a7ebb") for label, value in counts.items()]


def _version_bars(release):
    """The versions by where the adapters are in the release, newest version first."""
    items = []
    for state, words, colour in _RELEASE_WORDS:
        for version, value in sorted((release.get(state) or {}).items(), reverse=True):
            items.append(("%s %s" % (version or "(unknown)", words), value, colour))
    return items


def _when(text):
    return (text or "").replace("T", " ").replace("Z", " UTC").strip()


def _run_words(run, current):
    """Which run set a standing, in words."""
    if not run or not run.get("id"):
        return ""
    if run["id"] == current:
        return "set by this run"
    words = "set by the %s run" % run["kind"] if run.get("kind") else "set by the run"
    if run.get("started"):
        words += " of %s" % _when(run["started"])
    return "%s, %s" % (words, run["id"])


def _entry(host, text, extra=""):
    out = "<li><strong>%s</strong>" % escape(host)
    if text:
        out += ": %s" % escape(text)
    if extra:
        out += ' <span class="run">(%s)</span>' % escape(extra)
    return out + "</li>"


def _section(ident, title, entries, names=False, note=""):
    """One list under its own heading; a list of bare names flows in columns."""
    head = '<section id="%s"><h4>%s (%d)</h4>' % (ident, escape(title), len(entries))
    if not entries:
        return '<section id="%s"><h4>%s</h4><p class="none">none</p></section>' % (ident, escape(title))
    body = '<ul class="lists%s">%s</ul>' % (" names" if names else "", "".join(entries))
    return head + (("<p>%s</p>" % escape(note)) if note else "") + body + "</section>"


def _release_sections(data):
    """Every server that needs a look, whichever run set it."""
    release, current = data.get("release") or {}, (data.get("run") or {}).get("id")

    def standing(key):
        return [_entry(e["host"], e.get("message", ""), _run_words(e.get("run"), current))
                for e in release.get(key, [])]

    reboots = []
    for entry in release.get("reboot_pending", []):
        text = "; ".join("%s holds %s since %s" % (a["address"], a["version"], _when(a["since"]))
                         for a in entry["adapters"])
        asked = entry.get("asked") or {}
        if asked.get("how") == "slurm":
            text += "; the reboot was asked of Slurm at %s" % _when(asked.get("time"))
        elif asked.get("how") == "ansible":
            text += "; rebooted by Ansible at %s" % _when(asked.get("time"))
        if entry.get("reason"):
            text += "; not rebooted: the Slurm node is left as the site set it: %s" % entry["reason"]
        reboots.append(_entry(entry["host"], text))
    return [
        _section("l-quarantined", "Quarantined until released (-e vorex_release=HOST)", standing("quarantined")),
        _section("l-lost", "Lost: the session ended while vorex ran; the next run reads what it did",
                 standing("lost")),
        _section("l-failed", "Failed at their last run", standing("failed")),
        _section("l-unreachable", "Unreachable at their last run", standing("unreachable")),
        _section("l-deferred", "Deferred: busy with another vorex run; the next run takes them up",
                 standing("deferred")),
        _section("l-busy", "Busy with another vorex run at their last discovery; the next run looks again",
                 standing("busy")),
        _section("l-held", "Held by vorex_hold", standing("held")),
        _section("l-reboot", "Waiting for a reboot for the new firmware to take effect", reboots),
        _section("l-history", "Flash history not written", [_entry(name, "") for name in
                                                            release.get("history_failed", [])], names=True,
                 note="vorex flashed, but could not write its flash history under /var/lib/vorex (a full disk?): "
                      "the fleet state lacks its record of those flashes."),
    ]


def _run_sections(data):
    def pairs(key):
        return [_entry(e["host"], e["address"]) for e in data.get(key, [])]

    def names(key):
        return [_entry(name, "") for name in data.get(key, [])]

    return [
        _section("r-flashed", "Flashed and verified", pairs("flashed"), names=True),
        _section("r-failed", "Failed adapters", pairs("failed"), names=True),
        _section("r-failed-servers", "Failed servers", names("failed_servers"), names=True),
        _section("r-lost", "Lost in this run", names("lost"), names=True),
        _section("r-deferred", "Deferred in this run", names("deferred"), names=True),
        _section("r-held", "Held by vorex_hold", pairs("held"), names=True),
        _section("r-held-back", "Held back by the review", pairs("held_back"), names=True),
        _section("r-not-reached", "Not reached", names("not_reached"), names=True),
    ]


def _attention(data):
    """The short summary above the table: what needs a look, each a link to its list."""
    release = data.get("release") or {}
    links = []
    for key, ident, words in (("quarantined", "l-quarantined", "quarantined"), ("failed", "l-failed", "failed"),
                              ("lost", "l-lost", "lost"), ("unreachable", "l-unreachable", "unreachable"),
                              ("deferred", "l-deferred", "deferred"), ("busy", "l-busy", "busy"),
                              ("held", "l-held", "held"),
                              ("reboot_pending", "l-reboot", "waiting for a reboot"),
                              ("history_failed", "l-history", "without their flash history")):
        if release.get(key):
            links.append('<a href="#%s">%d %s</a>' % (ident, len(release[key]), escape(words)))
    if not links:
        return '<p class="attention">No server needs a look.</p>'
    return '<p class="attention">Servers that need a look: %s.</p>' % ", ".join(links)


def _stop(data):
    if not data.get("stop"):
        return ""
    return ('<section class="stop" aria-labelledby="stop"><h2 id="stop">The rollout stopped</h2><pre>%s</pre>'
            '</section>' % escape("\n".join(data["stop"])))


def _cells(host, device, order, upgrade):
    values = dict(host=host["host"], status=host["status"], message=host["message"],
                  last_seen=host["last_seen"].replace("T", " ").replace("Z", ""))
    values.update(device or dict(result=host["status"], reason=host["message"]))
    if not device or values["message"] == values["reason"]:
        values["message"] = ""
    elif values.get("reason") and values["reason"] in values["message"]:
        # A quarantined server's message names every failure; the adapter's row has its own
        # as its reason already.
        values["message"] = _without(values["message"], values["reason"])
    values["action"] = _SHOWN_ACTION.get(values.get("action"), values.get("action"))
    cells = []
    for key, label in _COLUMNS:
        if key == "running_version_after" and not upgrade:
            continue
        value = str(values.get(key) or "")
        attributes = ' data-label="%s"' % escape(label)
        text = escape(value)
        if key in ("status", "result") and value in order[key]:
            attributes += ' data-key="%d %s" class="c-%s"' % (order[key].index(value), escape(value), escape(value))
        elif key in _WRAPPED:
            attributes += ' class="wrap %s"' % key
        elif key == "last_seen" and value:
            # The day and the time each in one piece: the cell breaks between them only.
            attributes += ' class="last_seen"'
            text = " ".join('<span class="nw">%s</span>' % escape(part) for part in value.split(" "))
        cells.append("<td%s>%s</td>" % (attributes, text))
    return cells


def _without(message, part):
    """The message without one of the "; "-separated failures it lists after its ": "."""
    if message.endswith(": " + part):
        return message[:-len(": " + part)]
    for old, new in ((": %s; " % part, ": "), ("; " + part, "")):
        if old in message:
            return message.replace(old, new, 1)
    return message


def _progress(line):
    """The progress line, its first words (what is written of how many) stressed."""
    if not line:
        return ""
    first, sep, rest = line.partition(", ")
    return '<p class="progress"><strong>%s</strong>%s%s</p>' % (escape(first), escape(sep), escape(rest))


def _about(data):
    run = data.get("run") or {}
    text = "Written %s" % data["generated"]
    if run.get("id"):
        text += " by the %s run %s" % (run["kind"], run["id"]) if run.get("kind") else " by run %s" % run["id"]
        if run.get("batches"):
            text += ", batch %d of %d" % (run.get("batch") or 0, run["batches"])
        if run.get("check"):
            text += " (check mode: nothing was flashed)"
    text += "; %d servers, %d adapters" % (data["servers"], data["adapters"])
    return '<p class="about">%s.</p>' % escape(text)


def to_html(data, status_order):
    """The page of a summary dict; a click on the status column sorts the servers in
    status_order, on the result column the adapters in RESULT_ORDER."""
    upgrade = data["kind"] == "upgrade"
    title = "vorex fleet upgrade" if upgrade else "vorex fleet"
    counts = data["counts"]
    charts = [("Servers by status", _bars(counts["status"])),
              ("Adapters by result", _bars(counts["result"])),
              ("Adapters by version: running, written and waiting for a reboot, old",
               _version_bars(counts.get("release") or {})),
              ("Adapters by card type", _bars(counts["card_type"])),
              ("Adapters by action", _bars(counts["action"], _SHOWN_ACTION))]
    jump = [("table", "Servers and adapters"), ("release", "The release across runs")]
    if upgrade:
        jump.append(("run", "This run"))
    jump.append(("counts", "Counts"))
    out = ['<!DOCTYPE html>', '<html lang="en"><head><meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>%s</title>" % escape(title), "<style>%s</style></head><body><main>" % _STYLE,
           "<h1>%s</h1>" % escape(title), _about(data), _progress((data.get("progress") or {}).get("line", "")),
           _stop(data), _attention(data),
           '<nav aria-label="On this page"><ul>%s</ul></nav>'
           % "".join('<li><a href="#%s">%s</a></li>' % (ident, escape(words)) for ident, words in jump)]

    heads = [label for key, label in _COLUMNS if upgrade or key != "running_version_after"]
    out.append('<h2 id="table">Servers and adapters</h2>')
    out.append('<div id="controls" class="controls" hidden>'
               '<label for="filter">Filter the rows by words</label>'
               '<input id="filter" type="search">'
               '<span class="sorter"><label for="sorter">Sort by</label> <select id="sorter">'
               '<option value="">as listed</option>%s</select></span></div>'
               % "".join('<option value="%d up">%s, ascending</option><option value="%d down">%s, descending'
                         '</option>' % (index, escape(label), index, escape(label))
                         for index, label in enumerate(heads)))
    out.append('<div class="above"><p id="shown" class="shown" aria-live="polite"></p>'
               '<p class="legend">Row colours: ' + "".join(
                   '<span class="c-%s">%s</span>' % (name, name.replace("_", " ")) for name in _LEGEND) + "</p></div>")
    out.append('<table id="fleet" aria-labelledby="table"><thead><tr>')
    out.extend('<th scope="col">%s</th>' % escape(label) for label in heads)
    out.append("</tr></thead><tbody>")
    order = dict(status=status_order, result=RESULT_ORDER + tuple(s for s in status_order if s not in RESULT_ORDER))
    for host in data["hosts"]:
        for device in host["devices"] or [None]:
            # The row takes the colour of what needs a look more: its adapter's result or its server's status.
            marks = [(device or {}).get("result") or host["status"], host["status"]]
            mark = min(marks, key=lambda name: order["result"].index(name) if name in order["result"] else 99)
            out.append('<tr class="c-%s">%s</tr>' % (escape(mark), "".join(_cells(host, device, order, upgrade))))
    out.append("</tbody></table>")
    out.append('<section id="outcome"><h2>Outcome</h2>')
    out.append('<h3 id="release">The release across runs</h3>')
    out.extend(_release_sections(data))
    if upgrade:
        out.append('<h3 id="run">This run</h3>')
        out.extend(_run_sections(data))
    out.append("</section>")
    out.append('<h2 id="counts">Counts</h2><div class="charts">')
    out.extend(_chart(name, items, 180 if name.startswith("Adapters by version") else 130)
               for name, items in charts)
    out.append("</div></main>")
    out.append("<script>%s</script>" % _SCRIPT)
    out.append("</body></html>")
    return "\n".join(line for line in out if line) + "\n"
