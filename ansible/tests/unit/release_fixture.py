# A release three upgrade runs into it: a fleet state with every kind of server the pages show, and the last run's results.
#
# The state is made the way the fleet state makes it (merge_server), then given what a
# session lost mid-flash, an interrupted flash, a history that could not be written, the runs
# that set each standing and a Slurm node left as the site drained it, as the fleet state
# records them.

import collection_path  # noqa: F401  (puts the collection on sys.path)
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_fleet as vf
from ansible_collections.rarud.vorex.plugins.module_utils import vorex_state as vs

A, B = "0000:05:00.0", "0000:81:00.0"
RUNS = (("20261216T080000Z-1001", "2026-12-16T08:00:00Z"),
        ("20261217T080000Z-1002", "2026-12-17T08:00:00Z"),
        ("20261218T080000Z-1003", "2026-12-18T08:00:00Z"))
R1, R2, R3 = (run[0] for run in RUNS)
T1, T2, T3 = (run[1] for run in RUNS)
OFFERED = "1.3.0"
FORMULA = "=cmd|' /C calc'!A0"
LONG_REASON = ("[ERROR] 0000:05:00.0: step 2 of hfi1_eprom failed: the image read back differs from the one "
               "written at offset 0x1f400 (expected 5a, read a5); the adapter keeps its old image")


def device(address, running, action, card="e8a5", product="Rarud OPA HFI 100", offered=OFFERED):
    return dict(address=address, card_type=card, product=product, venid="8086", devid="24F0",
                subvenid="8086", subdevid=card.upper(), running_version=running, offered_version=offered,
                action=action)


def discovery(boot, *devices):
    return dict(devices=list(devices), boot_id=boot, discovery_failed=False, busy=False, no_adapter=False)


def flashed(address, **extra):
    entry = dict(device(address, "1.2.3", "upgrade"), result="flashed", reason="flashed and verified",
                 running_version_after=OFFERED, action_after="rewrite")
    entry.update(extra)
    return entry


def upgrade(boot, *devices, **extra):
    result = dict(devices=list(devices), boot_id=boot, upgrade_failed=False, msg="")
    result.update(extra)
    return result


def build():
    """(state, the last run's results, the servers it found due, its view with the stop block)."""
    state = vs.empty_state()
    for run, started in RUNS:
        vs.note_run(state, dict(id=run, kind="upgrade", started=started, check=False))

    def merge(name, steps, when, run):
        vs.merge_server(state, name, steps, when, run)
        return state["servers"][name]

    # 14 adapters flashed in the first run, rebooted since and running the release.
    for n in range(1, 15):
        name = "node%02d" % n
        merge(name, {"upgrade": upgrade("boot-a", flashed(A))}, T1, R1)
        merge(name, {"discovery": discovery("boot-b", device(A, OFFERED, "rewrite"))}, T2, R2)
    # 29 adapters written and waiting for a reboot: two each on ten servers, one on nine.
    for n in range(15, 34):
        name = "node%02d" % n
        two = n < 25
        devices = [flashed(A)] + ([flashed(B, card="e8a7")] if two else [])
        merge(name, {"upgrade": upgrade("boot-a", *devices)}, T2 if n % 2 else T3, R2 if n % 2 else R3)
    # Asked of Slurm, but the site had drained the node for a fault of its own.
    record = state["servers"]["node15"]
    record["reboot"] = dict(how="slurm", time=T2, node="node15", reason="vorex: firmware 1.3.0", boot_id="boot-a")
    record["slurm_reason"] = "bad DIMM, ticket 4711"
    # Flashed, but vorex could not write its flash history (a full disk).
    state["servers"]["node16"]["history_failed"] = True

    # A failed flash in the first run: quarantined since then.
    failure = dict(step=2, tool="hfi1_eprom", tool_status="exit status 3", message=LONG_REASON)
    merge("node34", {"upgrade": dict(upgrade_failed=True, msg="step 2 failed", boot_id="boot-a",
                                     devices=[dict(device(A, "1.2.3", "upgrade"), result="failed",
                                                   reason="step 2 failed", failure=failure)])}, T1, R1)
    state["servers"]["node34"]["since_run"] = R1
    # A flash whose history ends with its "begun" line: interrupted, quarantined by the second run.
    record = merge("node35", {"discovery": discovery("boot-a", device(A, "1.2.3", "upgrade"))}, T2, R2)
    vs.quarantine(record, A, dict(message="interrupted: may hold a partly written image"), T2, R2)
    record["adapters"][A].update(result="interrupted", reason="interrupted: may hold a partly written image")
    record["since_run"] = R2
    # Busy with another vorex run in the second run, not reached since.
    record = merge("node36", {"discovery": discovery("boot-a", device(A, "1.2.3", "upgrade"))}, T1, R1)
    merge("node36", {"upgrade": dict(deferred=True, busy=True, upgrade_failed=False,
                                     msg="another vorex run is using the adapters")}, T2, R2)
    record["since_run"] = R2
    # Held whole since the first run; another server with one adapter held.
    merge("node37", {"discovery": discovery("boot-a", device(A, "1.2.3", "upgrade"))}, T1, R1)
    vs.apply_holds(state, {"node37": "node37"})
    state["servers"]["node37"]["since_run"] = dict(held=R1)
    merge("node38", {"discovery": discovery("boot-a", device(A, OFFERED, "rewrite"),
                                            device(B, "1.2.3", "upgrade", card="e8a7", product=FORMULA))}, T1, R1)
    vs.apply_holds(state, {"node38": "node38:" + B})
    state["servers"]["node38"]["since_run"] = R1
    # Its session lost in this run while vorex ran.
    record = merge("node39", {"discovery": discovery("boot-a", device(A, "1.2.3", "upgrade"))}, T1, R1)
    record.update(status="lost", message="the session was lost while vorex -u ran: Connection timed out",
                  since_run=R3)
    # Runs a newer version than the package offers; no adapter; unreachable.
    merge("node40", {"discovery": discovery("boot-a", device(A, "2.0.0", "downgrade"))}, T1, R1)
    merge("node41", {"discovery": dict(devices=[], no_adapter=True, boot_id="boot-a", discovery_failed=False,
                                       no_adapter_reason="no Rarud adapter in this server")}, T1, R1)
    merge("node42", {"discovery": discovery("boot-a", device(A, "1.2.3", "upgrade"))}, T1, R1)
    merge("node42", {"discovery": dict(unreachable=True, msg="Failed to connect to the host via ssh")}, T3, R3)
    # Busy with another vorex run at its only discovery: busy, not failed.
    merge("node43", {"discovery": dict(busy=True, failed=True, devices=[], rc=4,
                                       msg="another vorex run is using the adapters")}, T3, R3)
    merge("node44", {"discovery": discovery("boot-a", device(A, "1.2.3", "upgrade"))}, T1, R1)

    results = dict(("node%02d" % n, {"upgrade": upgrade("boot-a", *state_devices(state, "node%02d" % n))})
                   for n in range(16, 34, 2))
    results["node39"] = {"upgrade": dict(unreachable=True, msg="Connection timed out during the flash")}
    due = sorted(results) + ["node36", "node44"]
    view = dict(id=R3, kind="upgrade", batch=2, batches=4, check=False, stop=[
        "The rollout stopped at batch 2 of 4: 1 of its 10 servers failed, more than "
        "vorex_max_fail_percentage=0% allows.",
        "Failed:",
        "  node39: lost: the session was lost while vorex -u ran",
        "Not reached: 2 servers with something due (node36, node44).",
        "To go on with the servers not reached, run from /srv/rollout:",
        "  ansible-playbook -i hosts rarud.vorex.upgrade -e vorex_serial=10"])
    return state, results, due, view


def state_devices(state, name):
    """The run's devices of a server flashed by it, as the upgrade module returned them."""
    return [flashed(address, card=adapter["card_type"]) for address, adapter in
            sorted(state["servers"][name]["adapters"].items())]


INVENTORY = ["node%02d" % n for n in range(1, 46)]


def summaries():
    """(the fleet summary, the upgrade summary) of the release."""
    state, results, due, view = build()
    fleet = vf.summary("fleet", vf.fleet_hosts(state, INVENTORY), "2026-12-18 09:00:00 UTC",
                       dict(id=R3, kind="upgrade", check=False))
    upgrade_data = vf.summary("upgrade", vf.upgrade_hosts(state, INVENTORY, results, due),
                              "2026-12-18 09:00:00 UTC", view)
    return fleet, upgrade_data
