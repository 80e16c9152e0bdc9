# The fleet summary as one self-contained HTML page: counts, bar charts in inline SVG, a sortable, filterable table.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from html import escape

# Everything the page needs is in it: clusters are often air-gapped, so no
# script, style sheet or font comes from elsewhere.
_STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
.charts { display: flex; flex-wrap: wrap; gap: 2em; }
.chart h3 { font-size: 0.95em; margin: 0 0 0.3em 0; }
.chart text { font-size: 12px; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: left; white-space: nowrap; }
td.message { white-space: normal; min-width: 20em; }
th { background: #eee; cursor: pointer; user-select: none; }
tr.failed td, tr.busy td, tr.unreachable td { background: #fdd; }
tr.not_reached td { background: #eee; color: #666; }
tr.no_adapter td { background: #ffe; }
#filter { margin: 0.5em 0; padding: 0.3em; width: 24em; }
ul.lists li { margin: 0.2em 0; }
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
  var heads = table.tHead.rows[0].cells;
  for (var c = 0; c < heads.length; c++) {
    heads[c].addEventListener('click', (function (column) {
      return function () {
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
      };
    })(c));
  }
  count();
})();
"""

def _chart(title, counts):
    """A horizontal bar chart of counts as inline SVG."""
    items = list(counts.items())
    if not items:
        return '<div class="chart"><h3>%s</h3><p>none</p></div>' % escape(title)
    largest = max(value for _, value in items)
    label_width, bar_width, row = 130, 220, 20
    height = row * len(items) + 4
    parts = ['<div class="chart"><h3>%s</h3>' % escape(title),
             '<svg width="%d" height="%d" role="img" aria-label="%s">'
             % (label_width + bar_width + 50, height, escape(title))]
    for index, (label, value) in enumerate(items):
        y = index * row + 2
        width = max(1, int(round(bar_width * value / float(largest))))
        parts.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                     % (label_width - 6, y + 14, escape(label or "(empty)")))
        parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#4a7ebb"/>'
                     % (label_width, y + 2, width, row - 6))
        parts.append('<text x="%d" y="%d">%d</text>' % (label_width + width + 4, y + 14, value))
    parts.append("</svg></div>")
    return "\n".join(parts)


def _list(title, entries):
    if not entries:
        return "<li>%s: none</li>" % escape(title)
    return "<li>%s (%d): %s</li>" % (escape(title), len(entries), escape(", ".join(entries)))


def _upgrade_lists(data):
    def pairs(key):
        return ["%s %s" % (entry["host"], entry["address"]) for entry in data[key]]

    return "\n".join([
        '<h2>Outcome</h2><ul class="lists">',
        _list("Flashed and verified", pairs("flashed")),
        _list("Failed adapters", pairs("failed")),
        _list("Held back", pairs("held_back")),
        _list("Failed or busy servers", data["failed_servers"]),
        _list("Not reached", data["not_reached"]),
        _list("Need a reboot for the new firmware to take effect", data["reboot_required"]),
        "</ul>",
    ])


def to_html(data, names, table, status_order):
    """The page of a summary dict, its table's column names and rows; a click on the status
    column sorts the servers in status_order."""
    kind = data["kind"]
    title = "vorex fleet upgrade" if kind == "upgrade" else "vorex fleet discovery"
    charts = [("Servers by status", data["counts"]["status"]),
              ("Adapters by action", data["counts"]["action"]),
              ("Adapters by card type", data["counts"]["card_type"]),
              ("Adapters by running version", data["counts"]["running_version"])]
    if kind == "upgrade":
        charts.insert(1, ("Adapters by result", data["counts"]["result"]))
    out = ['<!DOCTYPE html>', '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title>" % escape(title), "<style>%s</style></head><body>" % _STYLE,
           "<h1>%s</h1>" % escape(title),
           "<p>%d servers, %d adapters; written %s.</p>"
           % (data["servers"], data["adapters"], escape(data["generated"]))]
    if kind == "upgrade":
        out.append(_upgrade_lists(data))
    out.append('<h2>Counts</h2><div class="charts">')
    out.extend(_chart(name, counts) for name, counts in charts)
    out.append("</div>")
    out.append("<h2>Servers and adapters</h2>")
    out.append('<input id="filter" type="search" placeholder="filter: words that every shown row holds">'
               ' <span id="shown"></span>')
    out.append('<table id="fleet"><thead><tr>')
    out.extend("<th>%s</th>" % escape(name) for name in names)
    out.append("</tr></thead><tbody>")
    status_column = names.index("status")
    message_column = names.index("message") if "message" in names else -1
    for row in table:
        status = row[status_column]
        cells = []
        for index, value in enumerate(row):
            key = ""
            if index == status_column and status in status_order:
                key = ' data-key="%d %s"' % (status_order.index(status), escape(status))
            elif index == message_column:
                key = ' class="message"'
            cells.append("<td%s>%s</td>" % (key, escape(str(value))))
        out.append('<tr class="%s">%s</tr>' % (escape(status), "".join(cells)))
    out.append("</tbody></table>")
    out.append("<script>%s</script>" % _SCRIPT)
    out.append("</body></html>")
    return "\n".join(out) + "\n"

