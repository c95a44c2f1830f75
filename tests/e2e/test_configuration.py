"""The pool follows its configuration files by itself, under Wine behind nginx and under a paced
load: a php.ini edit reaches every worker, a broken one changes nothing that serves, Lanterra.ini
grows, shrinks and switches the pool, phpwatch=0 leaves it alone, and PHP put in place after the
start is found. phpkeeperctl events tells the story."""

import json
import threading
import time
import unittest

from harness import MARGIN, PERIOD, WineTestCase, ctl, wait_for, windows_path
from webserver import Nginx, paced_load

POOL = 3
# From the save to pages of the new settings only: a quiet second, the new workers' failed-start
# second, the old ones' drain; the rest is room for a loaded machine.
APPLIED_WITHIN = 8.0


def settings_of(body):
    """The php.ini settings a stand-in's page names."""
    return dict(line[4:].split("=", 1) for line in body.splitlines() if line.startswith("ini "))


class PacedLoad:
    """Requests through nginx at a steady rate while the test goes on."""

    def __init__(self, port, rate=50, seconds=20):
        self.failed = []
        self.thread = threading.Thread(
            target=lambda: self.failed.extend(r for r in paced_load(port, rate, seconds)[1]
                                              if not r[3]),
            daemon=True,
        )
        self.thread.start()

    def join(self):
        self.thread.join()
        return self.failed


class FollowsItsConfiguration(WineTestCase):
    def explained(self, wait):
        """Runs `wait`; on a timeout, adds what the supervisor says it did."""
        try:
            return wait()
        except AssertionError as timeout:
            raise AssertionError(f"{timeout}\nphpkeeperctl events:\n{ctl('events').out}") from None

    def setUp(self):
        super().setUp()
        self.package.install_program()
        self.php = self.package.root / "php"
        self.package.install_worker(self.php / "php-8.3")
        self.write_ini("php-8.3", "memory_limit=128M\nversion=8.3\n")
        self.configure(phpnum=POOL)
        self.nginx = Nginx(self.package.root / "nginx")
        self.addCleanup(self.nginx.stop)

    def configure(self, phpnum=POOL, phpver="php-8.3", extra=""):
        self.package.write_config(text=f"[Lanterra]\r\npath={windows_path(self.package.root)}\r\n"
                                       f"[phpFind]\r\nphpver={phpver}\r\nphpnum={phpnum}\r\n"
                                       + extra)

    def write_ini(self, version, text):
        (self.php / version / "php.ini").write_text(text)

    def start_pool(self, size=POOL):
        supervisor = self.start_supervisor()
        supervisor.wait_for_workers(lambda ids: len(ids) == size)
        wait_for(lambda: self.nginx.fetch()[0] == 200, timeout=10, what="the first page")
        # Past the failed-start window, so that the first workers count as running.
        time.sleep(1.2)
        return supervisor

    def wait_for_pages(self, wanted, what):
        """Until a run of pages all answer with the php.ini settings `wanted`."""
        def all_new():
            pages = [self.nginx.fetch() for _ in range(6)]
            return all(status == 200 and wanted.items() <= settings_of(body).items()
                       for status, body in pages)
        return self.explained(
            lambda: wait_for(all_new, timeout=APPLIED_WITHIN, interval=0.1, what=what))

    def status(self):
        return json.loads(ctl("status", "--json").out)["supervisors"][0]

    def test_php_ini_edits_apply_by_themselves_and_a_broken_one_changes_nothing(self):
        supervisor = self.start_pool()
        load = PacedLoad(self.nginx.port, seconds=30)

        saved = time.monotonic()
        self.write_ini("php-8.3", "memory_limit=256M\nversion=8.3\n")
        self.wait_for_pages({"memory_limit": "256M"}, "pages of the edited php.ini")
        self.assertLess(time.monotonic() - saved, APPLIED_WITHIN)
        serving = supervisor.wait_for_workers(lambda ids: len(ids) == POOL, timeout=5)
        self.assertEqual(self.status()["change"]["state"], "applied")

        # A php.ini that stops PHP: the new workers fail, the old ones serve on.
        self.write_ini("php-8.3", "exit=255\n")
        change = wait_for(lambda: (lambda c: c and c["state"] == "failed" and c)(
            self.status().get("change")), timeout=APPLIED_WITHIN, what="the change to fail")
        self.assertEqual(change["exitCode"], 255)
        self.assertEqual(supervisor.workers(), serving, "a serving worker was touched")
        self.assertEqual(settings_of(self.nginx.fetch()[1])["memory_limit"], "256M")
        self.assertEqual(ctl("status").returncode, 0, "the pool still serves")

        # Mended, it is tried again.
        self.write_ini("php-8.3", "memory_limit=512M\nversion=8.3\n")
        self.wait_for_pages({"memory_limit": "512M"}, "pages of the mended php.ini")
        self.assertEqual(load.join(), [], "a request failed while php.ini changed")

        result = ctl("events", "--json")
        self.assertEqual(result.returncode, 0, result.err)
        kinds = [e["kind"] for e in json.loads(result.out)["supervisors"][0]["events"]]
        changes = [k for k in kinds if k.startswith("change")]
        self.assertEqual(changes, ["change-seen", "change-applied", "change-seen",
                                   "change-failed", "change-seen", "change-applied"])
        self.assertEqual(kinds[0], "started")

    def test_phpnum_grows_and_shrinks_the_pool_with_no_request_failed(self):
        supervisor = self.start_pool()
        load = PacedLoad(self.nginx.port, seconds=25)
        first = supervisor.workers()
        self.configure(phpnum=5)
        grown = self.explained(lambda: supervisor.wait_for_workers(
            lambda ids: len(ids) == 5, timeout=APPLIED_WITHIN, what="5 workers"))
        self.assertTrue(set(first) <= set(grown), "growing replaced a worker")
        time.sleep(1.5)
        self.configure(phpnum=2)
        self.explained(lambda: supervisor.wait_for_workers(
            lambda ids: len(ids) == 2, timeout=APPLIED_WITHIN, what="2 workers"))
        self.assertEqual(load.join(), [], "a request failed while the pool changed size")
        # The oldest slots stay; the retired ones are no longer listed.
        self.assertEqual([s["slot"] for s in self.status()["slots"]], [1, 2])

    def test_a_new_php_version_serves_in_place_of_the_old(self):
        self.package.install_worker(self.php / "php-7.4")
        self.write_ini("php-7.4", "version=7.4\n")
        supervisor = self.start_pool()
        old = supervisor.workers()
        load = PacedLoad(self.nginx.port, seconds=15)
        self.configure(phpver="php-7.4")
        self.wait_for_pages({"version": "7.4"}, "pages of php-7.4")
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL and not set(ids) & set(old),
                                    timeout=APPLIED_WITHIN, what="the old version's workers to go")
        self.assertEqual(load.join(), [], "a request failed while the version changed")
        (pool,) = self.status()["pools"]
        self.assertEqual((pool["version"], pool["port"]), ("php-7.4", 9000))

    def test_phpwatch_off_leaves_the_pool_alone(self):
        self.configure(extra="phpwatch=0\r\n")
        supervisor = self.start_pool()
        before = supervisor.workers()
        self.write_ini("php-8.3", "memory_limit=1G\n")
        self.configure(phpnum=5, extra="phpwatch=0\r\n")
        time.sleep(4)
        self.assertEqual(supervisor.workers(), before)
        status = self.status()
        self.assertFalse(status["settings"]["watching"])
        self.assertNotIn("change", {k for k, v in status.items() if v})


class InstalledLater(WineTestCase):
    def test_a_pool_started_before_its_php_folder_existed_comes_up_within_a_check(self):
        # Without a trailing backslash the versions sit under php\; with nothing there at the
        # start, the path is joined as it stands ("...workphp-8.3"), which never appears.
        self.package.install_program()
        self.package.write_config(path=windows_path(self.package.root), phpver="php-8.3",
                                  phpnum="2")
        supervisor = self.start_supervisor()
        status = wait_for(lambda: json.loads(ctl("status", "--json").out)["supervisors"],
                          timeout=10, what="a status")[0]
        self.assertFalse(status["pools"][0]["exeFound"])
        self.package.install_worker(self.package.root / "php" / "php-8.3")
        placed = time.monotonic()
        supervisor.wait_for_workers(lambda ids: len(ids) == 2, PERIOD + MARGIN,
                                    what="the workers of the PHP put in place")
        self.assertLess(time.monotonic() - placed, PERIOD + MARGIN)
        (pool,) = json.loads(ctl("status", "--json").out)["supervisors"][0]["pools"]
        self.assertEqual(pool["exe"], windows_path(self.package.root / "php" / "php-8.3" /
                                                   "php-cgi.exe"))


if __name__ == "__main__":
    unittest.main()
