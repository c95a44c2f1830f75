"""The real phpkeeper.exe under Wine keeps its pool at size: a worker that ends is started again at
once, in its own place; a worker that cannot start is tried again once per check, never in a busy
loop; and never does a second worker run beside a live one."""

import time
import unittest

from harness import MARGIN, PERIOD, WineTestCase, wait_for, windows_path, wintool

POOL = 3
# The failed-start window: a worker that ends with a non-zero code this young waits for the check.
SETTLE = 1.0
# The end notice comes 1 to 2 ms after the end and a start takes about 35 ms; a second leaves room
# for a loaded machine and still tells the notice from the check, which is up to 10 s away.
AT_ONCE = 1.0


class Supervision(WineTestCase):
    def setUp(self):
        super().setUp()
        self.package.install_program()
        self.versions = self.package.root / "php" / "php-8.3"
        self.package.write_config(
            path=windows_path(self.package.root), phpver="php-8.3", phpnum=str(POOL)
        )

    def start_pool(self):
        self.package.install_worker(self.versions)
        supervisor = self.start_supervisor()
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL)
        self.sample_pool_size(supervisor, POOL)
        records = wait_for(
            lambda: (lambda r: len(r) == POOL and r)(self.package.live_records(supervisor)),
            timeout=10,
            what="the first workers' records",
        )
        return supervisor, records

    def outlive_the_failed_start_window(self, records):
        """A kill (exit code 1) within a worker's first second counts as a failed start."""
        youngest = max(float(r["entered"]) for r in records)
        time.sleep(max(0.0, youngest + SETTLE + 0.2 - time.time()))

    def before_the_first_check(self, supervisor, moment):
        # The first check is due one period after the window is built, which comes after the
        # process start; an end well inside that period can only be answered by its notice.
        self.assertLess(moment - supervisor.started_at, PERIOD - 2, "the test ran too slowly")

    def assert_replacement_like(self, new, old):
        self.assertNotEqual(new["pid"], old["pid"], "the dead worker was let go before its "
                            "replacement started, so the replacement took its ID")
        self.assertEqual(new["exe"], old["exe"])
        self.assertEqual(new["commandline"], old["commandline"])
        self.assertEqual(new["cwd"], old["cwd"])

    def wait_for_replacements(self, supervisor, since, count, timeout=5.0):
        """The running workers that started after `since`, once there are `count` of them in a
        full pool."""
        return wait_for(
            lambda: (lambda live: len(live) == POOL
                     and (lambda new: len(new) == count and new)(
                         [r for r in live if float(r["entered"]) > since]))(
                self.package.live_records(supervisor)),
            timeout=timeout,
            what=f"{count} replacement(s)",
        )

    def test_killed_worker_is_replaced_within_a_second(self):
        supervisor, records = self.start_pool()
        self.outlive_the_failed_start_window(records)
        for victim in records[:2]:
            died_at = float(wintool("kill", victim["pid"]).split()[2])
            self.before_the_first_check(supervisor, died_at)
            (replacement,) = self.wait_for_replacements(supervisor, died_at, 1)
            self.assertLess(float(replacement["entered"]) - died_at, AT_ONCE)
            self.assert_replacement_like(replacement, victim)
            self.assertNotIn(int(victim["pid"]), supervisor.workers())

    def test_worker_that_exits_by_itself_is_started_again_at_once(self):
        supervisor, records = self.start_pool()
        victim = records[0]
        self.package.request_exit(victim)
        (end, code), = wait_for(self.package.ends, timeout=5, what="the worker's own end")
        self.assertEqual(code, 0)
        self.before_the_first_check(supervisor, end)
        (replacement,) = self.wait_for_replacements(supervisor, end, 1)
        self.assertLess(float(replacement["entered"]) - end, AT_ONCE)
        self.assert_replacement_like(replacement, victim)

    def test_every_worker_killed_comes_back_at_once(self):
        supervisor, records = self.start_pool()
        self.outlive_the_failed_start_window(records)
        last_death = max(float(line.split()[2]) for line in
                         wintool("kill", *(r["pid"] for r in records)).splitlines())
        self.before_the_first_check(supervisor, last_death)
        replacements = self.wait_for_replacements(
            supervisor, max(float(r["entered"]) for r in records), POOL)
        for new in replacements:
            self.assertLess(float(new["entered"]) - last_death, AT_ONCE)
            self.assertEqual(new["exe"], records[0]["exe"])
            self.assertEqual(new["commandline"], records[0]["commandline"])

    def test_workers_appear_once_the_missing_executable_is_put_in_place(self):
        # The flat layout: when nothing is found at start the path stays as configured, which
        # here is where the executable will be. (The nested layout is only recognised when its
        # executable exists at start.)
        versions = self.package.root / "php"
        self.package.write_config(
            path=windows_path(versions) + "\\", phpver="php-8.3", phpnum=str(POOL)
        )
        supervisor = self.start_supervisor()
        wintool("sync", supervisor.pid)
        time.sleep(1)
        self.assertEqual(supervisor.workers(), [])
        # A failed start is tried again at every check, so the pool fills at the first check
        # after the executable appears.
        self.package.install_worker(versions / "php-8.3")
        placed_at = time.monotonic()
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL, PERIOD + MARGIN)
        self.assertLessEqual(time.monotonic() - placed_at, PERIOD + MARGIN)
        exe = windows_path(versions / "php-8.3" / "php-cgi.exe")
        self.assertEqual({r["commandline"] for r in self.package.records()}, {f'"{exe}"'})

    def test_worker_that_cannot_start_is_tried_once_per_slot_per_check(self):
        # php-cgi.exe that exits at once with 255, as with a broken php.ini or a port taken.
        workers = 2
        self.package.write_config(
            path=windows_path(self.package.root), phpver="php-8.3", phpnum=str(workers)
        )
        self.package.install_worker(self.versions)
        (self.versions / "php-cgi.exitcode").write_text("255")
        supervisor = self.start_supervisor()
        observed = 30.0
        time.sleep(observed)
        starts = len(self.package.records())
        # The first launch, then one start per slot at each check: checks come at 10, 20 and
        # (just about) 30 s.
        self.assertLessEqual(starts, workers * (1 + int(observed // PERIOD)),
                             "a failing worker was started again before the next check")
        self.assertGreaterEqual(starts, workers * int(observed // PERIOD),
                                "the check stopped trying")
        self.assertEqual({code for _, code in self.package.ends()}, {255})
        self.assertTrue(supervisor.running())

    def test_no_handle_of_a_dead_worker_is_kept(self):
        supervisor, records = self.start_pool()
        # Wine reports the size of the handle table rather than the number of handles in it;
        # the table only grows, so a leak of one handle per death makes it grow here.
        baseline = int(wintool("handles", supervisor.pid))
        dead = []
        for _ in range(4):
            self.outlive_the_failed_start_window(records)
            wintool("kill", *(r["pid"] for r in records))
            dead += records
            records = self.wait_for_replacements(
                supervisor, max(float(r["entered"]) for r in records), POOL)
        # Once replaced, a dead worker is held by nobody. Its ID may already have passed to a
        # newcomer (Wine reuses IDs at once), which the probe's image name tells apart.
        held = [r["pid"] for r in dead
                if wintool("open", r["pid"]).strip() == "exited-but-held php-cgi.exe"]
        self.assertEqual(held, [])
        self.assertLessEqual(int(wintool("handles", supervisor.pid)), baseline)


if __name__ == "__main__":
    unittest.main()
