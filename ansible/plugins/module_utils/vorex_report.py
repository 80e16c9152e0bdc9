# The discovery reports of vorex: reading, planning what to flash, the report handed to -u.
#
# Plain functions without Ansible, so that the modules, the fleet summary
# and the unit tests share them.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import xml.etree.ElementTree as ET

ROOT_NAME = "korvel_rom_discovery"
# What vorex -u flashes: an action that contains one of these words.
FLASHING_WORDS = ("upgrade", "rewrite", "downgrade")

# Leaf elements of a device and the key each one is returned under.
_DEVICE_LEAVES = (
    ("device_id", "address"),
    ("venid", "venid"),
    ("devid", "devid"),
    ("subvenid", "subvenid"),
    ("subdevid", "subdevid"),
    ("product_id", "product"),
    ("busnumber", "busnumber"),
    ("devicenumber", "devicenumber"),
    ("funcnumber", "funcnumber"),
)
_ITEM_LEAVES = (
    ("firmware_id", "card_type"),
    ("version", "offered_version"),
    ("active_version", "running_version"),
    ("action", "action"),
)
# A report of vorex never holds more; -u refuses a larger one.
MAX_DEVICES = 100


class ReportError(ValueError):
    """A report that is not one vorex -d writes: malformed or of another shape."""


def _parse_root(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    # The report is vorex's own output and has no document type. One with a
    # DOCTYPE is refused: the parser would expand its internal entities.
    if b"<!DOCTYPE" in data or b"<!ENTITY" in data:
        raise ReportError("the report has a document type declaration, which vorex never writes")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        raise ReportError("the report is not well-formed XML: %s" % error)
    if root.tag != ROOT_NAME:
        raise ReportError("the root element is <%s>, not <%s>" % (root.tag, ROOT_NAME))
    if root.find("devices") is None:
        raise ReportError("the report has no <devices> element")
    return root


def _leaf(parent, name):
    element = parent.find(name)
    if element is None:
        return ""
    return element.get("value", "")


def _device(element):
    device = {}
    for leaf, key in _DEVICE_LEAVES:
        device[key] = _leaf(element, leaf)
    item = element.find("fw_item")
    for leaf, key in _ITEM_LEAVES:
        device[key] = _leaf(item, leaf) if item is not None else ""
    return device


def parse_report(data):
    """The devices of a report (text or bytes) as a list of dicts, in report order.

    Each dict holds address, venid, devid, subvenid, subdevid, product,
    busnumber, devicenumber, funcnumber, card_type, offered_version,
    running_version and action. Raises ReportError for anything that is not
    a report of vorex -d.
    """
    root = _parse_root(data)
    elements = root.find("devices").findall("device")
    if len(elements) > MAX_DEVICES:
        raise ReportError("the report holds %d devices, more than %d" % (len(elements), MAX_DEVICES))
    return [_device(element) for element in elements]


def read_report(path):
    """parse_report of the file at path; an unreadable file is a ReportError too."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except (IOError, OSError) as error:
        raise ReportError("cannot read the report %s: %s" % (path, error))
    return parse_report(data)


def device_key(device):
    """What names one adapter across reports: its address, the four ids and its card type."""
    return (
        device["address"],
        device["venid"].upper(),
        device["devid"].upper(),
        device["subvenid"].upper(),
        device["subdevid"].upper(),
        device["card_type"].lower(),
    )


def is_flashing_action(action):
    """Whether vorex -u flashes a device with this action."""
    return any(word in action for word in FLASHING_WORDS)


def plan_upgrade(fresh, reviewed=None, actions=("upgrade",), review_required=False, held=()):
    """Decide per device of a fresh discovery whether it is flashed.

    A device whose address is in held is held ("held"), whatever its action.
    Otherwise it is flashed when its fresh action is one of actions and, when
    a reviewed report is given (or required), the reviewed report holds the
    same device with the same action: a device the review held back
    (Nothing, in any case), one it does not know and one whose state moved
    since the review are held back. An action set by hand in the review is
    compared without regard to case. Returns the fresh devices, each with
    plan ("flash", "held", "held_back" or "none") and reason.
    """
    by_key = {}
    if reviewed is not None:
        for device in reviewed:
            by_key[device_key(device)] = device
    planned = []
    for device in fresh:
        entry = dict(device)
        action = device["action"]
        if device["address"] in held:
            entry["plan"] = "held"
            entry["reason"] = "held by vorex_hold"
        elif action not in actions:
            entry["plan"] = "none"
            entry["reason"] = no_flash_reason(action)
        elif reviewed is None and review_required:
            entry["plan"] = "held_back"
            entry["reason"] = "no reviewed report for this server"
        elif reviewed is None:
            entry["plan"] = "flash"
            entry["reason"] = "action %s" % action
        else:
            seen = by_key.get(device_key(device))
            if seen is None:
                entry["plan"] = "held_back"
                entry["reason"] = "not in the reviewed report"
            elif seen["action"].strip().lower() == "nothing":
                entry["plan"] = "held_back"
                entry["reason"] = "held back in the reviewed report"
            elif _state(seen) != _state(device):
                entry["plan"] = "held_back"
                entry["reason"] = (
                    "the reviewed report says %s (runs %s, offered %s), the server now says "
                    "%s (runs %s, offered %s): discover and review again" % (_state(seen) + _state(device))
                )
            else:
                entry["plan"] = "flash"
                entry["reason"] = "action %s, reviewed" % action
        planned.append(entry)
    return planned


def _state(device):
    return (device["action"].strip().lower(), device["running_version"], device["offered_version"])


def no_flash_reason(action):
    """Why a device with this action of vorex -d is not flashed."""
    if action == "rewrite":
        return "runs the newest version the package offers"
    if action == "downgrade":
        return "runs a version newer than the package offers"
    if action == "Nothing":
        return "the package offers no firmware for it"
    if action == "upgrade":
        return "upgrade is not among the actions carried out"
    return "action %s" % action


def upgrade_report(data, planned):
    """The report text for vorex -u: the fresh report data with every action
    set to Nothing except on the devices planned for flashing.

    The devices keep their places: vorex numbers an adapter for its third
    flashing step by its position in the report.
    """
    root = _parse_root(data)
    elements = root.find("devices").findall("device")
    if len(elements) != len(planned):
        raise ReportError("the report changed while it was planned")
    for element, entry in zip(elements, planned):
        if device_key(_device(element)) != device_key(entry):
            raise ReportError("the report changed while it was planned")
        item = element.find("fw_item")
        action = item.find("action") if item is not None else None
        if action is None:
            continue
        action.set("value", entry["action"] if entry["plan"] == "flash" else "Nothing")
    body = ET.tostring(root, encoding="unicode")
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + body + "\n"
