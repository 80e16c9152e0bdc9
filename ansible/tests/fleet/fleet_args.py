# Command line of the playbook test scripts: the vorex program and the work directory, then unittest's own.

import argparse
import sys


def parse():
    """(vorex, workdir) from --vorex and --workdir; the rest of sys.argv goes to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorex", required=True, help="the vorex program under test")
    parser.add_argument("--workdir", required=True, help="where the fleet is built (replaced)")
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return known.vorex, known.workdir
