# Makes the collection importable as ansible_collections.rarud.vorex for the unit tests, without Ansible.

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
GOLDEN_REPORT = os.path.join(os.path.dirname(COLLECTION), "tests", "e2e", "golden", "discovery_report.xml")


def install():
    """Links the collection under VOREX_TEST_WORKDIR (default: the build tree's testwork) and puts
    that on sys.path."""
    workdir = os.environ.get("VOREX_TEST_WORKDIR") or os.path.join(
        os.path.dirname(COLLECTION), "build", "testwork")
    base = os.path.join(os.path.abspath(workdir), "ansible-unit", "ansible_collections", "rarud")
    link = os.path.join(base, "vorex")
    if not os.path.isdir(base):
        os.makedirs(base)
    if not os.path.islink(link):
        os.symlink(COLLECTION, link)
    root = os.path.dirname(os.path.dirname(base))
    if root not in sys.path:
        sys.path.insert(0, root)


install()
