# The reports a discovery run keeps on the controller: written from what the discover module returned,
# byte for byte, removed where the discovery gave none, kept where the server was not reached.

import base64
import os
import shutil
import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_merge, vorex_state

REPORTS = os.path.join(collection_path.SCRATCH, "merge-reports")


def discovery(content=None, **result):
    result.setdefault("report_content", "" if content is None else base64.b64encode(content).decode())
    return {"discovery": result}


class ReportsTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(REPORTS, ignore_errors=True)
        os.makedirs(REPORTS)
        for name in ("changed", "busy", "away", "kept"):
            with open(os.path.join(REPORTS, name + ".xml"), "wb") as stream:
                stream.write(b"an earlier run's report\n")

    def report(self, name):
        path = os.path.join(REPORTS, name + ".xml")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as stream:
            return stream.read()

    def test_the_reports_follow_the_discoveries(self):
        # Not UTF-8: the report is kept as the server wrote it.
        raw = b"<?xml version='1.0'?>\n<report>\xe9</report>\n"
        results = dict(new=discovery(raw), changed=discovery(raw), busy=discovery(busy=True),
                       away=dict(discovery=dict(unreachable=True, msg="no route")), kept={},
                       failed=discovery(discovery_failed=True))
        vorex_merge.write_reports(dict(reports_dir=REPORTS, results=results))
        self.assertEqual([self.report(name) for name in ("new", "changed", "busy", "away", "kept", "failed")],
                         [raw, raw, None, b"an earlier run's report\n", b"an earlier run's report\n", None])
        self.assertEqual(sorted(os.listdir(REPORTS)), ["away.xml", "changed.xml", "kept.xml", "new.xml"])

    def test_a_damaged_report_is_refused(self):
        with self.assertRaises(vorex_state.StateError):
            vorex_merge.write_reports(dict(reports_dir=REPORTS, results=dict(srv=dict(discovery=dict(
                report_content="not base64!")))))
        self.assertEqual(self.report("srv"), None)


if __name__ == "__main__":
    unittest.main()
