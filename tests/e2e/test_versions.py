"""The real phpkeeper.exe under Wine with several PHP versions: one pool per version, each on
its own port, and a restart brings a worker back on its own version's port."""

import time
import unittest

from harness import WineTestCase, wait_for, windows_path, wintool

# An end is answered by its notice at once; a second leaves room for a loaded machine and still
# tells the notice from the check, which is up to 10 s away.
AT_ONCE = 1.0


class SeveralVersions(WineTestCase):
    def setUp(self):
        super().setUp()
        self.package.install_program()
        php = self.package.root / "php"
        self.exes = {
            "9000": windows_path(self.package.install_worker(php / "php-7.4")),
            "9001": windows_path(self.package.install_worker(php / "php-8.3")),
        }
        self.package.write_config(
            path=windows_path(self.package.root),
            phpver="php-8.3",
            phpnum="2",
            phpvers=" php-7.4 , php-8.3",
        )

    def wait_for_pools(self, supervisor, condition=lambda records: True, timeout=20.0):
        return wait_for(
            lambda: (lambda records: len(records) == 4 and condition(records) and records)(
                self.package.live_records(supervisor)
            ),
            timeout=timeout,
            what="two pools of two workers",
        )

    def pools(self, records):
        """The executables serving each port."""
        by_port = {}
        for record in records:
            by_port.setdefault(record["port"], set()).add(record["exe"])
        return {port: sorted(exes) for port, exes in by_port.items()}

    def test_each_version_runs_its_own_pool_on_its_own_port(self):
        supervisor = self.start_supervisor()
        records = self.wait_for_pools(supervisor)
        self.assertEqual(self.pools(records), {port: [exe] for port, exe in self.exes.items()})
        self.assertEqual(sorted(sum(1 for r in records if r["port"] == port) for port in self.exes),
                         [2, 2])

    def test_killed_worker_of_the_second_version_comes_back_on_its_port(self):
        supervisor = self.start_supervisor()
        records = self.wait_for_pools(supervisor)
        victim = next(r for r in records if r["port"] == "9001")
        # A kill within a worker's first second counts as a failed start, which waits.
        time.sleep(max(0.0, float(victim["entered"]) + 1.2 - time.time()))
        died_at = float(wintool("kill", victim["pid"]).split()[2])
        after = self.wait_for_pools(
            supervisor,
            lambda records: all(r["entered"] != victim["entered"] for r in records),
            timeout=5,
        )
        self.assertEqual(self.pools(after), {port: [exe] for port, exe in self.exes.items()})
        (replacement,) = [r for r in after if float(r["entered"]) > died_at]
        self.assertLess(float(replacement["entered"]) - died_at, AT_ONCE)
        self.assertEqual(replacement["port"], "9001")
        self.assertEqual(replacement["exe"], self.exes["9001"])


if __name__ == "__main__":
    unittest.main()
