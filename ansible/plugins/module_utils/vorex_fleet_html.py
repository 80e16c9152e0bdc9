# The fleet summary as one self-contained HTML page: why a rollout stopped, counts as inline SVG bars, a sortable, filterable table.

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

# Everything the page needs is in it: clusters are often air-gapped, so no
# script, style sheet or font comes from elsewhere.
_STYLE = """
* { box-sizing: border-box; }
body { font-family: sans-serif; margin: 1em; color: #222; line-height: 1.35; }
h1 { font-size: 1.4em; margin: 0.2em 0; } h2 { font-size: 1.1em; margin: 1.2em 0 0.4em 0; }
.stop { border: 2px solid #b00; background: #fff3f3; padding: 0.6em 0.9em; margin: 0.8em 0; }
.stop h2 { margin-top: 0; color: #900; }
.stop pre { white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; font-size: 0.9em; }
.charts { display: flex; flex-wrap: wrap; gap: 1em 2em; }
.chart { flex: 1 1 20em; max-width: 26em; min-width: 0; }
.chart h3 { font-size: 0.95em; margin: 0 0 0.3em 0; }
.chart svg { width: 100%; height: auto; display: block; }
.chart text { font-size: 12px; }
ul.lists { padding-left: 1.2em; } ul.lists li { margin: 0.2em 0; overflow-wrap: anywhere; }
.legend span { display: inline-block; padding: 0.1em 0.5em; margin: 0.15em 0.3em 0.15em 0; border: 1px solid #bbb; }
#filter { margin: 0.5em 0; padding: 0.3em; width: 24em; max-width: 100%; }
table { border-collapse: collapse; font-size: 0.85em; width: 100%; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.4em; text-align: left; vertical-align: top; white-space: nowrap; }
td.wrap { white-space: normal; min-width: 9em; overflow-wrap: anywhere; }
td.reason, td.message { min-width: 15em; }
th { background: #eee; cursor: pointer; user-select: none; position: sticky; top: 0; white-space: normal; }
#sorter { display: none; }
.c-failed, .c-quarantined, .c-unreachable { background: #fcc; }
.c-quarantined { background: #f4b6c8; }
.c-deferred, .c-busy { background: #ffe0b0; }
.c-held, .c-held_back { background: #e4dcff; }
.c-not_reached { background: #eee; color: #555; }
.c-reboot_pending, .c-flashed, .c-would_flash { background: #dcecff; }
.c-updated { background: #d8f5d8; }
@media (max-width: 700px) {
  body { margin: 0.5em; }
  table, thead, tbody, tr, td { display: block; width: 100%; }
  thead { position: absolute; left: -9999px; }
  tr { border: 1px solid #999; margin: 0 0 0.6em 0; }
  td { border: none; border-bottom: 1px solid #ddd; white-space: normal; overflow-wrap: anywhere;
       padding-left: 8.5em; position: relative; min-width: 0; }
  td.reason, td.wrap { min-width: 0; }
  td::before { content: attr(data-label); position: absolute; left: 0.4em; width: 7.8em;
               font-weight: bold; color: #444; }
  td:empty { display: none; }
  #sorter { display: inline; }
}
"""

_SCRIPT = """
(function () {
  var table = document.getElementById('fleet');
  var body = table.tBodies[0];
  var filter = document.getElementById('filter');
  var shown = document.getElementById('shown');
  function count() {
    var n = 0;
    for (var i = 0; i < body.rows.length; i++) {
      if (body.rows[i].style.display !== 'none') { n++; }
    }
    shown.textContent = n + ' of ' + body.rows.length + ' rows';
  }
  filter.addEventListener('input', function () {
    var words = filter.value.toLowerCase().split(/\\s+/).filter(function (w) { return w; });
    for (var i = 0; i < body.rows.length; i++) {
      var text = body.rows[i].textContent.toLowerCase();
      var keep = words.every(function (w) { return text.indexOf(w) >= 0; });
      body.rows[i].style.display = keep ? '' : 'none';
    }
    count();
  });
  function sortBy(column) {
    var up = table.getAttribute('data-column') !== String(column) ||
             table.getAttribute('data-order') !== 'up';
    var list = Array.prototype.slice.call(body.rows);
    list.sort(function (a, b) {
      var x = a.cells[column].getAttribute('data-key') || a.cells[column].textContent;
      var y = b.cells[column].getAttribute('data-key') || b.cells[column].textContent;
      var r = x.localeCompare(y, undefined, {numeric: true});
      return up ? r : -r;
    });
    list.forEach(function (row) { body.appendChild(row); });
    table.setAttribute('data-column', String(column));
    table.setAttribute('data-order', up ? 'up' : 'down');
  }
  var heads = table.tHead.rows[0].cells;
  for (var c = 0; c < heads.length; c++) {
    heads[c].addEventListener('click', (function (column) {
      return function () { sortBy(column); };
    })(c));
  }
  var sorter = document.getElementById('sorter');
  sorter.addEventListener('change', function () { if (sorter.value) { sortBy(Number(sorter.value)); } });
  count();
})();
"""


def _chart(title, counts):
    """A horizontal bar chart of counts as inline SVG that scales to the page's width."""
    items = list(counts.items())
    if not items:
        return '<div class="chart"><h3>%s</h3><p>none</p></div>' % escape(title)
    largest = max(value for _, value in items)
    label_width, bar_width, row = 130, 200, 20
    width, height = label_width + bar_width + 50, row * len(items) + 4
    parts = ['<div class="chart"><h3>%s</h3>' % escape(title),
             '<svg viewBox="0 0 %d %d" width="%d" height="%d" preserveAspectRatio="xMinYMin meet" '
             'role="img" aria-label="%s">' % (width, height, width, height, escape(title))]
    for index, (label, value) in enumerate(items):
        y = index * row + 2
        bar = max(1, int(round(bar_width * value / float(largest))))
        parts.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                     % (label_width - 6, y + 14, escape(label or "(empty)")))
        parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#4a7ebb"/>'
                     % (label_width, y + 2, bar, row - 6))
        parts.append('<text x="%d" y="%d">%d</text>' % (label_width + bar + 4, y + 14, value))
    parts.append("</svg></div>")
    return "\n".join(parts)


def _list(title, entries):
    if not entries:
        return "<li>%s: none</li>" % escape(title)
    return "<li>%s (%d): %s</li>" % (escape(title), len(entries), escape(", ".join(entries)))


def _lists(data):
    def pairs(key):
        return ["%s %s" % (entry["host"], entry["address"]) for entry in data[key]]

    items = []
    if data["kind"] == "upgrade":
        items += [_list("Flashed and verified", pairs("flashed")),
                  _list("Failed adapters", pairs("failed")),
                  _list("Held by vorex_hold", pairs("held")),
                  _list("Held back by the review", pairs("held_back")),
                  _list("Failed servers", data["failed_servers"]),
                  _list("Deferred (busy with another vorex run)", data["deferred"]),
                  _list("Not reached", data["not_reached"])]
    items += [_list("Quarantined until released", data["quarantined"]),
              _list("Need a reboot for the new firmware to take effect", data["reboot_required"])]
    return '<h2>Outcome</h2><ul class="lists">\n%s\n</ul>' % "\n".join(items)


def _stop(data):
    if not data.get("stop"):
        return ""
    return ('<section class="stop"><h2>The rollout stopped</h2><pre>%s</pre></section>'
            % escape("\n".join(data["stop"])))


def _cells(host, device, order, upgrade):
    values = dict(host=host["host"], status=host["status"], message=host["message"],
                  last_seen=host["last_seen"].replace("T", " ").replace("Z", ""))
    values.update(device or dict(result=host["status"], reason=host["message"]))
    if not device or values["message"] == values["reason"]:
        values["message"] = ""
    cells = []
    for key, label in _COLUMNS:
        if key == "running_version_after" and not upgrade:
            continue
        value = str(values.get(key) or "")
        attributes = ' data-label="%s"' % escape(label)
        if key in ("status", "result") and value in order[key]:
            attributes += ' data-key="%d %s" class="c-%s"' % (order[key].index(value), escape(value), escape(value))
        elif key in _WRAPPED:
            attributes += ' class="wrap %s"' % key
        cells.append("<td%s>%s</td>" % (attributes, escape(value)))
    return cells


def to_html(data, status_order):
    """The page of a summary dict; a click on the status column sorts the servers in
    status_order, on the result column the adapters in RESULT_ORDER."""
    upgrade = data["kind"] == "upgrade"
    title = "vorex fleet upgrade" if upgrade else "vorex fleet"
    charts = [("Servers by status", data["counts"]["status"]),
              ("Adapters by result", data["counts"]["result"]),
              ("Adapters by running version", data["counts"]["running_version"]),
              ("Adapters by card type", data["counts"]["card_type"]),
              ("Adapters by action", data["counts"]["action"])]
    out = ['<!DOCTYPE html>', '<html lang="en"><head><meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>%s</title>" % escape(title), "<style>%s</style></head><body>" % _STYLE,
           "<h1>%s</h1>" % escape(title), _stop(data),
           "<p>%d servers, %d adapters; written %s.</p>"
           % (data["servers"], data["adapters"], escape(data["generated"])),
           _lists(data),
           '<h2>Counts</h2><div class="charts">']
    out.extend(_chart(name, counts) for name, counts in charts)
    out.append("</div>")
    out.append("<h2>Servers and adapters</h2>")
    out.append('<p class="legend">' + "".join(
        '<span class="c-%s">%s</span>' % (name, name.replace("_", " "))
        for name in ("failed", "quarantined", "deferred", "held", "not_reached", "reboot_pending", "updated"))
        + "</p>")
    heads = [label for key, label in _COLUMNS if upgrade or key != "running_version_after"]
    out.append('<input id="filter" type="search" placeholder="filter: words that every shown row holds">'
               ' <span id="shown"></span> <select id="sorter" aria-label="sort by"><option value="">sort by'
               '</option>%s</select>' % "".join('<option value="%d">%s</option>' % (index, escape(label))
                                                for index, label in enumerate(heads)))
    out.append('<table id="fleet"><thead><tr>')
    out.extend("<th>%s</th>" % escape(label) for label in heads)
    out.append("</tr></thead><tbody>")
    order = dict(status=status_order, result=RESULT_ORDER + tuple(s for s in status_order if s not in RESULT_ORDER))
    for host in data["hosts"]:
        for device in host["devices"] or [None]:
            # The row takes the colour of what needs a look more: its adapter's result or its server's status.
            marks = [(device or {}).get("result") or host["status"], host["status"]]
            mark = min(marks, key=lambda name: order["result"].index(name) if name in order["result"] else 99)
            out.append('<tr class="c-%s">%s</tr>' % (escape(mark), "".join(_cells(host, device, order, upgrade))))
    out.append("</tbody></table>")
    out.append("<script>%s</script>" % _SCRIPT)
    out.append("</body></html>")
    return "\n".join(out) + "\n"
