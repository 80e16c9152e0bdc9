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
    # The unit tests and the pages' test may make it at the same time.
    os.makedirs(base, exist_ok=True)
    try:
        os.symlink(COLLECTION, link)
    except FileExistsError:
        pass
    root = os.path.dirname(os.path.dirname(base))
    if root not in sys.path:
        sys.path.insert(0, root)


install()
