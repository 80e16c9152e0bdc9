# vorex_reboot=ansible over a few simulated servers: a flashed server is rebooted within its batch and
# verified updated, one with nothing to flash is not rebooted, one that does not come back fails; and a
# mistyped vorex_reboot stops the run before anything is flashed.

import unittest

import fleet_kit

VOREX = WORKDIR = None
A = "0000:05:00.0"


class AnsibleRebootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        servers = [fleet_kit.Server("r1", [(A, "e8a5")]), fleet_kit.Server("r2", [(A, "e8a5")], running="1.4.0"),
                   fleet_kit.Server("r3", [(A, "e8a7")])]
        cls.fleet = fleet_kit.Fleet(WORKDIR, VOREX, servers, connection="vorex_sim")
        cls.fleet.build()
        for server in servers:
            command = server.write_reboot_program() if server.name != "r3" else "/bin/false"
            cls.fleet.host_vars[server.name] = dict(vorex_reboot_command=command)
        cls.fleet.write_inventory()
        cls.boots = dict((s.name, s.boot_id()) for s in servers)
        cls.mistyped = cls.fleet.playbook("upgrade", "-e", "vorex_reboot=ansibel")
        cls.flashed_by_the_mistyped_run = cls.fleet.flash_counts()
        cls.rc, cls.output = cls.fleet.playbook("upgrade", "-e", "vorex_serial=100%", "-e", "vorex_reboot=ansible",
                                                "-e", "vorex_reboot_timeout=30")

    def hosts(self, basename):
        return dict((host["host"], host) for host in self.fleet.summary(basename)["hosts"])

    def test_a_mistyped_variable_stops_the_run_before_anything_is_flashed(self):
        rc, output = self.mistyped
        self.assertEqual(rc, 2, output[-3000:])
        self.assertIn("value of vorex_reboot must be one of: none, slurm, ansible, got: ansibel", output)
        self.assertEqual(set(self.flashed_by_the_mistyped_run.values()), {0})

    def test_a_flashed_server_is_rebooted_and_verified_within_its_batch(self):
        r1 = self.fleet.by_name["r1"]
        self.assertNotEqual(r1.boot_id(), self.boots["r1"])
        self.assertEqual([d["result"] for d in self.hosts("upgrade")["r1"]["devices"]], ["updated"])
        self.assertEqual([d["result"] for d in self.hosts("fleet")["r1"]["devices"]], ["updated"])
        self.assertEqual(self.fleet.state()["servers"]["r1"]["boot_id"], r1.boot_id())

    def test_a_server_with_nothing_flashed_is_not_rebooted(self):
        self.assertEqual(self.fleet.by_name["r2"].boot_id(), self.boots["r2"])
        self.assertEqual(self.hosts("fleet")["r2"]["status"], "ok")

    def test_a_failed_reboot_fails_the_server_and_stops_the_rollout(self):
        self.assertEqual(self.rc, 2, self.output[-3000:])
        upgrade = self.hosts("upgrade")["r3"]
        self.assertEqual(upgrade["status"], "failed")
        self.assertIn("reboot failed", upgrade["message"])
        block = fleet_kit.stop_block(self.output)
        self.assertIn("  r3: reboot failed: Reboot command failed", "\n".join(block))
        # Flashed, not rebooted: its adapter waits for a reboot, and the server is not quarantined.
        fleet = self.hosts("fleet")["r3"]
        self.assertEqual((fleet["status"], fleet["quarantine"]), ("failed", None))
        self.assertEqual([d["result"] for d in fleet["devices"]], ["reboot_pending"])


if __name__ == "__main__":
    VOREX, WORKDIR = fleet_kit.parse_arguments()
    unittest.main(verbosity=2)
