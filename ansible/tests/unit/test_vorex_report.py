# Reading vorex's discovery reports, planning what to flash, and the report handed to -u.

import unittest

import collection_path
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_report as vr


def device_xml(address="0000:81:00.0", subdevid="E8A5", card="e8a5", offered="1.4.0",
               running="1.2.3", action="upgrade", product="HFA"):
    bus, rest = address.rsplit(":", 1)
    slot, function = rest.split(".")
    return """        <device>
            <device_id value="%s"/>
            <venid value="8086"/>
            <devid value="24F0"/>
            <subvenid value="8086"/>
            <subdevid value="%s"/>
            <macaddress value=""/>
            <product_id value="%s"/>
            <busnumber value="%s"/>
            <devicenumber value="%s"/>
            <funcnumber value="%s"/>
            <slotnumber value=""/>
            <nictype value="RARUD_OPA"/>
            <fw_item>
                <type value="ROM"/>
                <firmware_id value="%s"/>
                <version value="%s"/>
                <active_version value="%s"/>
                <action value="%s"/>
                <duration value="210"/>
                <message value=""/>
                <shared value="no"/>
            </fw_item>
        </device>
""" % (address, subdevid, product, bus, slot, function, card, offered, running, action)


def report_xml(*devices):
    return ("""<?xml version="1.0" encoding="UTF-8"?>
<korvel_rom_discovery version="2.0.0.0">
    <type value="RARUD_NIC"/>
    <alt_name value="Quorvane"/>
    <version value="1.6.0"/>
    <takes_effect value="reboot"/>
    <devices>
%s    </devices>
</korvel_rom_discovery>
""" % "".join(devices))


class ParseReportTest(unittest.TestCase):
    def test_the_golden_report_of_vorex_d(self):
        devices = vr.read_report(collection_path.GOLDEN_REPORT)
        self.assertEqual([d["address"] for d in devices], ["0000:81:00.0", "0000:82:00.0"])
        first, second = devices
        self.assertEqual(first, dict(
            address="0000:81:00.0", venid="8086", devid="24F0", subvenid="8086", subdevid="E8A5",
            product="Rarud OPA HFI 100", busnumber="0000:81", devicenumber="00", funcnumber="0",
            card_type="e8a5", offered_version="1.3.0", running_version="1.2.3", action="upgrade"))
        self.assertEqual((second["offered_version"], second["action"], second["product"]),
                         ("", "Nothing", ""))

    def test_a_report_without_devices(self):
        self.assertEqual(vr.parse_report(report_xml()), [])

    def test_text_and_bytes_read_alike(self):
        text = report_xml(device_xml())
        self.assertEqual(vr.parse_report(text), vr.parse_report(text.encode("utf-8")))

    def test_refused_reports(self):
        entity = ('<?xml version="1.0"?>\n<!DOCTYPE korvel_rom_discovery [<!ENTITY a "upgrade">]>\n'
                  + report_xml(device_xml(action="&a;")).split("\n", 1)[1])
        cases = [
            ("empty", ""),
            ("truncated", report_xml(device_xml())[:400]),
            ("other root", "<report><devices/></report>"),
            ("no devices element", '<korvel_rom_discovery version="2.0.0.0"/>'),
            ("document type with an entity", entity),
            ("document type alone", '<!DOCTYPE korvel_rom_discovery>' + report_xml()),
            ("more than 100 devices", report_xml(*[device_xml(address="0000:%02x:00.0" % i)
                                                   for i in range(101)])),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.assertRaises(vr.ReportError):
                    vr.parse_report(text)

    def test_a_hundred_devices_are_read(self):
        text = report_xml(*[device_xml(address="0000:%02x:00.0" % i) for i in range(100)])
        self.assertEqual(len(vr.parse_report(text)), 100)

    def test_a_missing_file_is_a_report_error(self):
        with self.assertRaises(vr.ReportError):
            vr.read_report("/nonexistent/vorex/report.xml")

    def test_missing_leaves_read_as_empty(self):
        text = report_xml("<device><device_id value=\"0000:05:00.0\"/></device>\n")
        (device,) = vr.parse_report(text)
        self.assertEqual(device["address"], "0000:05:00.0")
        self.assertEqual((device["action"], device["card_type"], device["running_version"]), ("", "", ""))


class PlanUpgradeTest(unittest.TestCase):
    def fresh(self):
        return vr.parse_report(report_xml(
            device_xml("0000:05:00.0", action="upgrade"),
            device_xml("0000:81:00.0", "E8A7", "e8a7", offered="1.2.3", action="rewrite"),
            device_xml("0000:82:00.0", "E8A9", "e8a9", offered="1.0.0", action="downgrade"),
            device_xml("0000:83:00.0", "E8A6", "e8a6", offered="", action="Nothing"),
        ))

    def plans(self, planned):
        return [(d["address"], d["plan"]) for d in planned]

    def test_without_review_only_upgrades_are_flashed(self):
        self.assertEqual(self.plans(vr.plan_upgrade(self.fresh())), [
            ("0000:05:00.0", "flash"), ("0000:81:00.0", "none"),
            ("0000:82:00.0", "none"), ("0000:83:00.0", "none")])

    def test_chosen_actions(self):
        planned = vr.plan_upgrade(self.fresh(), actions=("upgrade", "rewrite", "downgrade"))
        self.assertEqual([plan[1] for plan in self.plans(planned)], ["flash", "flash", "flash", "none"])

    def test_review_required_without_a_reviewed_report_holds_everything_back(self):
        planned = vr.plan_upgrade(self.fresh(), None, review_required=True)
        self.assertEqual(planned[0]["plan"], "held_back")
        self.assertIn("no reviewed report", planned[0]["reason"])

    def test_reviewed_reports(self):
        fresh = self.fresh()
        cases = [
            ("same as the discovery", dict(), "flash", "reviewed"),
            ("held back", dict(action="Nothing"), "held_back", "held back in the reviewed report"),
            ("held back by hand in lower case", dict(action="nothing"), "held_back",
             "held back in the reviewed report"),
            ("the action retyped by hand", dict(action=" Upgrade "), "flash", "reviewed"),
            ("runs another version now", dict(running="1.1.0"), "held_back", "discover and review again"),
            ("another package offered", dict(offered="1.5.0"), "held_back", "discover and review again"),
            ("another card at the address", dict(subdevid="E8A7", card="e8a7"), "held_back",
             "not in the reviewed report"),
            ("another address", dict(address="0000:06:00.0"), "held_back", "not in the reviewed report"),
        ]
        for name, change, plan, reason in cases:
            with self.subTest(name):
                reviewed = vr.parse_report(report_xml(device_xml(**dict(dict(address="0000:05:00.0"), **change))))
                first = vr.plan_upgrade(fresh, reviewed)[0]
                self.assertEqual(first["plan"], plan)
                self.assertIn(reason, first["reason"])

    def test_held_addresses_are_not_flashed_whatever_their_action(self):
        planned = vr.plan_upgrade(self.fresh(), actions=("upgrade", "rewrite"), held=("0000:05:00.0", "0000:81:00.0"))
        self.assertEqual(self.plans(planned), [
            ("0000:05:00.0", "held"), ("0000:81:00.0", "held"), ("0000:82:00.0", "none"), ("0000:83:00.0", "none")])
        self.assertEqual(planned[0]["reason"], "held by vorex_hold")

    def test_a_review_cannot_add_an_action_the_discovery_lacks(self):
        reviewed = vr.parse_report(report_xml(
            device_xml("0000:81:00.0", "E8A7", "e8a7", offered="1.2.3", action="upgrade")))
        planned = vr.plan_upgrade(self.fresh(), reviewed)
        self.assertEqual(planned[1]["plan"], "none")


class UpgradeReportTest(unittest.TestCase):
    def test_only_planned_devices_keep_their_action_and_every_device_its_place(self):
        text = report_xml(device_xml("0000:05:00.0"), device_xml("0000:81:00.0"),
                          device_xml("0000:82:00.0"))
        planned = vr.plan_upgrade(vr.parse_report(text))
        planned[0]["plan"] = "held_back"
        written = vr.upgrade_report(text, planned)
        self.assertTrue(written.startswith('<?xml version="1.0" encoding="UTF-8"?>\n'))
        devices = vr.parse_report(written)
        self.assertEqual([(d["address"], d["action"]) for d in devices],
                         [("0000:05:00.0", "Nothing"), ("0000:81:00.0", "upgrade"),
                          ("0000:82:00.0", "upgrade")])
        self.assertEqual([dict(d, action="") for d in devices],
                         [dict(d, action="") for d in vr.parse_report(text)])

    def test_a_report_that_changed_since_the_plan_is_refused(self):
        text = report_xml(device_xml("0000:05:00.0"))
        planned = vr.plan_upgrade(vr.parse_report(text))
        for other in (report_xml(device_xml("0000:06:00.0")),
                      report_xml(device_xml("0000:05:00.0"), device_xml("0000:81:00.0"))):
            with self.assertRaises(vr.ReportError):
                vr.upgrade_report(other, planned)

    def test_flashing_actions(self):
        for action, flashed in (("upgrade", True), ("rewrite", True), ("downgrade", True),
                                ("Nothing", False), ("", False), ("Upgrade", False)):
            self.assertEqual(vr.is_flashing_action(action), flashed, action)


if __name__ == "__main__":
    unittest.main()
