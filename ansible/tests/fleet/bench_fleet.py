# The rollout's speed beside Ansible's own ad-hoc commands, on healthy simulated servers: upgrade.yml with
# its defaults against `ansible -m command -a "vorex -s"`, and discover.yml against an ad-hoc `vorex -d`
# plus a fetch of the report, each over SSH (servers in network namespaces, as test_ssh.py makes them)
# and over the local connection, at two fleet sizes; and upgrade.yml once more in a single batch
# (vorex_serial 100%), which shows what the canary and the widening batches cost. Every run with the
# README's ansible.cfg (pipelining; forks at least the largest batch, the fleet's size). It prints the
# times, the ratios and what each added server costs. A benchmark that prints its figures, not a test:
# `make fleet-bench`.
#
#   bench_fleet.py --vorex build/vorex --workdir build/fleet-bench [--ssh 20,40] [--local 125,250]

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fleet_kit  # noqa: E402
import ssh_kit  # noqa: E402

A = "0000:05:00.0"
VORE_D = "chdir={{ vorex_package_dir }} env VOREX_SYSROOT={{ vorex_sysroot }} {{ vorex_binary }} -d nicdiscovery.xml"
VOREX_S = "chdir={{ vorex_package_dir }} env VOREX_SYSROOT={{ vorex_sysroot }} {{ vorex_binary }} -s"
FETCH = "src={{ vorex_package_dir }}/nicdiscovery.xml dest={{ vorex_fleet_dir }}/adhoc/{{ inventory_hostname }}.xml flat=true"


def servers(count):
    return [fleet_kit.Server("b%03d" % number, [(A, "e8a5")]) for number in range(1, count + 1)]


def timed(fleet, command, name):
    start = time.time()
    rc, output = fleet.run(command, name)
    took = time.time() - start
    if rc != 0:
        raise SystemExit("%s failed (%d):\n%s" % (name, rc, output[-3000:]))
    return took


def adhoc(module, args):
    return ["ansible", "all", "-i", "{inventory}", "-m", module, "-a", args]


def configure(fleet):
    """The README's ansible.cfg: pipelining, for the local connection too (the SSH fleet's has it)."""
    with open(fleet.config) as stream:
        text = stream.read()
    with open(fleet.config, "w") as stream:
        stream.write(text.replace("[defaults]\n", "[defaults]\npipelining = True\nforks = %d\n" % fleet.forks, 1))


def measure(kind, count, vorex, workdir):
    """(discover.yml, ad-hoc -d and fetch, upgrade.yml, ad-hoc -s, upgrade.yml in one batch) in seconds,
    on fresh fleets of count."""
    figures = []
    for role in ("playbooks", "adhoc", "single"):
        directory = os.path.join(workdir, "%s-%d-%s" % (kind, count, role))
        if kind == "ssh":
            fleet = ssh_kit.SshFleet(directory, vorex, servers(count))
        else:
            fleet = fleet_kit.Fleet(directory, vorex, servers(count))
        fleet.forks = count
        try:
            fleet.build()
            configure(fleet)
            if kind == "ssh":
                for server in fleet.servers:
                    fleet.start_sshd(server)
            if role == "playbooks":
                figures.append(timed(fleet, ["ansible-playbook", "-i", fleet.inventory, "rarud.vorex.discover"],
                                     "discover"))
                figures.append(timed(fleet, ["ansible-playbook", "-i", fleet.inventory, "rarud.vorex.upgrade"],
                                     "upgrade"))
            elif role == "single":
                figures.append(timed(fleet, ["ansible-playbook", "-i", fleet.inventory, "rarud.vorex.upgrade",
                                             "-e", "vorex_serial=100%"], "upgrade-single"))
            else:
                words = [[word.replace("{inventory}", fleet.inventory) for word in adhoc(module, args)]
                         for module, args in (("ansible.builtin.command", VORE_D), ("ansible.builtin.fetch", FETCH),
                                              ("ansible.builtin.command", VOREX_S))]
                discover = timed(fleet, words[0], "adhoc-d") + timed(fleet, words[1], "adhoc-fetch")
                figures.append(discover)
                figures.append(timed(fleet, words[2], "adhoc-s"))
            flashed = sum(1 for server in fleet.servers if server.flash_calls())
            if flashed != count:
                raise SystemExit("%s: %d of %d servers flashed" % (directory, flashed, count))
        finally:
            if kind == "ssh":
                fleet.stop()
    discover, upgrade, adhoc_d, adhoc_s, single = figures
    return dict(discover=discover, upgrade=upgrade, adhoc_d=adhoc_d, adhoc_s=adhoc_s, single=single)


def load():
    """The machine's load average over 1, 5 and 15 minutes: other work slows every figure."""
    return "load average %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (os.cpu_count(),))


def report(kind, sizes, results):
    small, large = sizes
    print("%s, %s servers (%s):" % ("over SSH in network namespaces" if kind == "ssh" else "local connection",
                                    " and ".join(str(size) for size in sizes), load()))
    for size in sizes:
        r = results[size]
        figures = (size, r["upgrade"], r["adhoc_s"], r["upgrade"] / r["adhoc_s"], r["discover"],
                   r["adhoc_d"], r["discover"] / r["adhoc_d"])
        print("  %4d servers: upgrade.yml %6.1f s, ad-hoc vorex -s %6.1f s, ratio %.2f; discover.yml %6.1f s, "
              "ad-hoc vorex -d + fetch %6.1f s, ratio %.2f" % figures)
        print("  %4d servers: upgrade.yml in one batch (vorex_serial=100%%, no canary) %6.1f s, ratio %.2f; "
              "the canary and widening batches cost %.1f s" % (size, r["single"], r["single"] / r["adhoc_s"],
                                                               r["upgrade"] - r["single"]))
    if small != large:
        for key, words in (("upgrade", "upgrade.yml"), ("single", "upgrade.yml, one batch"),
                           ("adhoc_s", "ad-hoc vorex -s"), ("discover", "discover.yml"),
                           ("adhoc_d", "ad-hoc vorex -d + fetch")):
            cost = (results[large][key] - results[small][key]) / float(large - small)
            print("  each added server: %-24s %5.0f ms" % (words, 1000 * cost))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorex", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--ssh", default="20,40", help="fleet sizes over SSH (empty: none)")
    parser.add_argument("--local", default="125,250", help="fleet sizes over the local connection (empty: none)")
    args = parser.parse_args()
    vorex = os.path.abspath(args.vorex)
    workdir = os.path.abspath(args.workdir)
    sys.path.insert(0, os.path.join(workdir, "collections"))
    print("start: %s" % load())
    for kind, text in (("ssh", args.ssh), ("local", args.local)):
        sizes = [int(word) for word in text.split(",") if word.strip()]
        if not sizes:
            continue
        if kind == "ssh" and (ssh_kit.missing_programs() or os.geteuid() != 0):
            print("over SSH: skipped (needs root, sshd, ip and unshare)")
            continue
        results = dict((size, measure(kind, size, vorex, workdir)) for size in sizes)
        report(kind, (min(sizes), max(sizes)), results)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
