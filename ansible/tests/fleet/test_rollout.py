# upgrade.yml over the simulated fleet in batches of 25%: the failing server's batch stops the
# rollout; a higher max_fail_percentage flashes and verifies every other server; a second run changes nothing.

import unittest

import fleet_kit

VOREX = WORKDIR = None
BATCH = 6  # 25% of the 24 servers


class RolloutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = fleet_kit.Fleet(WORKDIR, VOREX, fleet_kit.standard_fleet())
        cls.fleet.build()
        cls.fleet.hold_locks()
        cls.batches = [[s.name for s in cls.fleet.servers[i:i + BATCH]]
                       for i in range(0, len(cls.fleet.servers), BATCH)]

    @classmethod
    def tearDownClass(cls):
        cls.fleet.release_locks()

    def flashed_servers(self):
        return set(name for name, count in self.fleet.flash_counts().items() if count > 0)

    def test_1_the_batch_with_the_failing_server_is_the_last(self):
        self.assertIn("srv09", self.batches[1])
        # max_fail_percentage is left at its default, 0.
        rc, output = self.fleet.playbook("upgrade", vorex_serial="25%")
        self.assertEqual(rc, 2, output[-3000:])
        for name in self.batches[2] + self.batches[3]:
            self.assertEqual(self.fleet.by_name[name].flash_calls(), [], name)
        first_two = [self.fleet.by_name[n] for n in self.batches[0] + self.batches[1]]
        self.assertEqual(self.flashed_servers(), set(s.name for s in first_two if s.outdated()))
        for server in first_two:
            if server.outdated() and not server.failing:
                self.assertEqual(server.running_version_now(),
                                 fleet_kit.CARDS[server.adapters[0][1]][1], server.name)

        data = self.fleet.summary("upgrade")
        self.assertEqual(data["failed_servers"], ["srv09"])
        self.assertEqual(data["failed"], [dict(host="srv09", address="0000:05:00.0")])
        self.assertEqual(sorted(data["not_reached"]), sorted(self.batches[2] + self.batches[3]))
        expected = sorted(s.name for s in first_two if s.outdated() and not s.failing)
        self.assertEqual(sorted(data["reboot_required"]), expected)
        self.assertEqual(sorted(set(e["host"] for e in data["flashed"])), expected)
        self.assertEqual(data["hosts"][0]["host"], "srv09")
        self.assertIn("flashing step 1 failed", data["hosts"][0]["message"])

    def test_2_a_higher_max_fail_percentage_flashes_every_other_server(self):
        rc, output = self.fleet.playbook("upgrade", vorex_serial="25%", vorex_max_fail_percentage=50)
        self.assertEqual(rc, 2, output[-3000:])
        expected = set(s.name for s in self.fleet.servers if s.outdated() and not s.failing)
        data = self.fleet.summary("upgrade")
        self.assertEqual(sorted(data["failed_servers"]), ["srv09", "srv16", "srv20", "srv22"])
        self.assertEqual(data["not_reached"], [])
        # vorex -u may end with 0 and the verifying discovery find the new version there,
        # yet the failed third steps fail the server.
        srv16 = [host for host in data["hosts"] if host["host"] == "srv16"][0]
        self.assertEqual([d["result"] for d in srv16["devices"]], ["failed", "failed"])
        self.assertIn("flashing step 3 failed", srv16["message"])
        self.assertEqual(set(data["reboot_required"]), expected - set(self.batches[0] + self.batches[1]))
        for server in self.fleet.servers:
            if server.name in expected:
                self.assertEqual(server.running_version_now(),
                                 fleet_kit.CARDS[server.adapters[0][1]][1], server.name)
                # three flashing calls per outdated adapter, in one run or the other
                adapters = len([d for d in server.expected_devices() if d["action"] == "upgrade"])
                self.assertEqual(len(server.flash_calls()), 3 * adapters, server.name)
            elif not server.failing and not server.broken:
                self.assertEqual(server.flash_calls(), [], server.name)
        for host in data["hosts"]:
            if host["status"] == "ok":
                results = set(device["result"] for device in host["devices"])
                self.assertFalse(results & {"failed", "would_flash"}, host["host"])

    def test_3_a_second_run_changes_nothing(self):
        before = self.fleet.flash_counts()
        rc, output = self.fleet.playbook("upgrade", vorex_serial="25%", vorex_max_fail_percentage=50)
        self.assertEqual(rc, 2, output[-3000:])
        recap = fleet_kit.recap(output)
        for server in self.fleet.servers:
            self.assertEqual(recap[server.name]["changed"], 0, server.name)
        after = self.fleet.flash_counts()
        # The server whose first step fails tries it again, and fails again. The one whose
        # third step failed now runs the offered version, as far as discovery can tell, and
        # is left alone.
        self.assertEqual(after.pop("srv09"), before.pop("srv09") + 1)
        self.assertEqual(after, before)
        data = self.fleet.summary("upgrade")
        self.assertEqual(data["flashed"], [])
        self.assertEqual(data["reboot_required"], [])
        self.assertEqual(sorted(data["failed_servers"]), ["srv09", "srv20", "srv22"])


if __name__ == "__main__":
    VOREX, WORKDIR = fleet_kit.parse_arguments()
    unittest.main(verbosity=2)
