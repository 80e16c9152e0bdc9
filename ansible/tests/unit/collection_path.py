# Makes the collection importable as ansible_collections.rarud.vorex for the unit tests, without Ansible.

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
GOLDEN_REPORT = os.path.join(os.path.dirname(COLLECTION), "tests", "e2e", "golden", "discovery_report.xml")
# The unit tests' files: under VOREX_TEST_WORKDIR, by default the build tree's testwork.
SCRATCH = os.path.join(os.path.abspath(os.environ.get("VOREX_TEST_WORKDIR") or os.path.join(
    os.path.dirname(COLLECTION), "build", "testwork")), "ansible-unit")


def install():
    """Links the collection under SCRATCH and puts that on sys.path."""
    base = os.path.join(SCRATCH, "ansible_collections", "rarud")
    link = os.path.join(base, "vorex")
    if not os.path.isdir(base):
        os.makedirs(base)
    if not os.path.islink(link):
        os.symlink(COLLECTION, link)
    root = os.path.dirname(os.path.dirname(base))
    if root not in sys.path:
        sys.path.insert(0, root)


install()
