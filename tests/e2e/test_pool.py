"""The shared listener, under Wine behind nginx: a pool of N serves N pages at once, recycling and
restarts lose no request and cut none, a port that another program holds is waited for, and each
worker inherits its listener and its shutdown event and nothing else."""

import json
import threading
import time
import unittest

from harness import (
    MARGIN,
    PERIOD,
    STANDIN,
    WineTestCase,
    ctl,
    port_listens,
    processes,
    wait_for,
    windows_path,
    wintool,
)
from webserver import Nginx, paced_load

POOL = 3
# A worker ended within a second of its start counts as a failed start; the tests that end
# workers let the pool outlive that first.
SETTLE = 1.2


def timed_fetch(nginx, path):
    started = time.monotonic()
    status, body = nginx.fetch(path)
    return status, time.monotonic() - started, body


class InBackground:
    """Fetches that run while the test goes on; `results` once joined."""

    def __init__(self, nginx, paths):
        self.results = []
        self.threads = [
            threading.Thread(target=lambda p=p: self.results.append(timed_fetch(nginx, p)))
            for p in paths
        ]
        for thread in self.threads:
            thread.start()

    def join(self):
        for thread in self.threads:
            thread.join()
        return self.results


class SharedListener(WineTestCase):
    def setUp(self):
        super().setUp()
        self.package.install_program()
        self.versions = self.package.root / "php"
        self.exe = self.package.install_worker(self.versions / "php-8.3")
        self.package.write_config(
            path=windows_path(self.package.root), phpver="php-8.3", phpnum=str(POOL)
        )
        self.nginx = Nginx(self.package.root / "nginx")
        self.addCleanup(self.nginx.stop)

    def start_pool(self, **kwargs):
        supervisor = self.start_supervisor(**kwargs)
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL)
        wait_for(lambda: self.nginx.fetch()[0] == 200, timeout=10, what="the first page")
        return supervisor

    def records_of(self, pids):
        wanted = {str(pid) for pid in pids}
        return [r for r in self.package.records() if r["pid"] in wanted]

    def test_a_quick_page_is_answered_beside_slow_ones(self):
        self.start_pool()
        slow = InBackground(self.nginx, ["/?sleep=3000"] * 2)
        time.sleep(0.3)
        status, took, _ = timed_fetch(self.nginx, "/")
        self.assertEqual(status, 200)
        self.assertLess(took, 0.5, "the quick page waited behind the slow ones")
        self.assertEqual([s for s, _, _ in slow.join()], [200, 200])

        started = time.monotonic()
        batch = InBackground(self.nginx, ["/?sleep=1000"] * 6).join()
        self.assertEqual([s for s, _, _ in batch], [200] * 6)
        # Three at a time: two rounds of a second, not six.
        self.assertLess(time.monotonic() - started, 2.5)

    def test_recycling_workers_under_load_lose_no_request(self):
        supervisor = self.start_pool(env={"PHP_FCGI_MAX_REQUESTS": "50"})
        self.sample_pool_size(supervisor, POOL)
        _, results = paced_load(self.nginx.port, 200, 30)
        failed = [r for r in results if not r[3]]
        self.assertEqual(failed, [], f"{len(failed)} of {len(results)} requests failed")
        ends = [r for r in self.package.root.rglob("php-cgi-*.ended")]
        self.assertGreater(len(ends), 6000 // 55 - 10, "the workers did not recycle")
        limits = {int(r["max-requests"]) for r in self.package.records()}
        # Each worker gets its own limit within a tenth of the inherited one.
        self.assertTrue(all(45 <= limit <= 55 for limit in limits), limits)
        self.assertGreater(len(limits), 3, "every worker got the same limit")

    def test_restart_with_slow_pages_in_flight_cuts_none(self):
        supervisor = self.start_pool()
        old = supervisor.workers()
        time.sleep(SETTLE)
        failures = []
        load = threading.Thread(target=lambda: failures.extend(
            r for r in paced_load(self.nginx.port, 50, 6)[1] if not r[3]))
        load.start()
        slow = InBackground(self.nginx, ["/?sleep=3000"] * POOL)
        time.sleep(0.5)
        result = ctl("restart")
        pages = slow.join()
        load.join()
        self.assertEqual(result.returncode, 0, result.out + result.err)
        self.assertEqual([s for s, _, _ in pages], [200] * POOL, "a page in flight was cut")
        self.assertEqual(failures, [], "a request failed during the restart")
        new = supervisor.wait_for_workers(lambda ids: len(ids) == POOL and not set(ids) & set(old))
        self.assertEqual(len(new), POOL)
        ended = {}
        for path in self.package.root.rglob("php-cgi-*.ended"):
            record = dict(line.split("=", 1) for line in path.read_text().splitlines())
            ended[path.name.split("-")[2]] = record
        for pid in old:
            self.assertEqual((ended[str(pid)]["code"], ended[str(pid)]["why"]),
                             ("0", "shutdown-event"), f"old worker {pid} was not drained")

    def test_stop_with_workers_lets_a_slow_page_finish(self):
        supervisor = self.start_pool()
        slow = InBackground(self.nginx, ["/?sleep=2000"])
        time.sleep(0.5)
        result = ctl("stop", "--workers")
        self.assertEqual(result.returncode, 0, result.out + result.err)
        self.assertEqual([s for s, _, _ in slow.join()], [200])
        self.assertEqual(supervisor.exit_code(), 0)
        self.assertEqual([p for p in processes() if p[2] == "php-cgi.exe"], [])
        codes = {path.read_text().split("code=")[1].split()[0]
                 for path in self.package.root.rglob("php-cgi-*.ended")}
        self.assertEqual(codes, {"0"}, "a worker was ended instead of leaving")

    def test_own_form_starts_workers_with_their_own_socket(self):
        self.package.write_config(text=f"[Lanterra]\r\npath={windows_path(self.package.root)}\r\n"
                                  f"[phpFind]\r\nphpver=php-8.3\r\nphpnum={POOL}\r\n"
                                  "phplisten=own\r\n")
        supervisor = self.start_supervisor()
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL)
        records = self.package.wait_for_records(POOL)
        self.assertEqual({(r["commandline"], r["form"], int(r["stdin"], 16), r["shutdown-event"])
                          for r in records}, {(" -b 127.0.0.1:9000", "own", 0, "")})
        self.assertEqual({r["php-fcgi-children"] for r in records}, {"unset"})
        wait_for(lambda: self.nginx.fetch()[0] == 200, timeout=10, what="a page")
        document = json.loads(ctl("status", "--json").out)
        (pool,) = document["supervisors"][0]["pools"]
        self.assertEqual((pool["form"], pool["portState"]), ("own", "own"))

    def test_each_worker_inherits_its_listener_and_its_event_and_nothing_else(self):
        # Two pools, so that the supervisor holds another listener and other workers' events
        # that could leak into a worker.
        self.package.install_worker(self.versions / "php-7.4")
        self.package.write_config(path=windows_path(self.package.root), phpver="php-8.3",
                                  phpnum="2", phpvers="php-7.4,php-8.3")
        supervisor = self.start_supervisor()
        workers = supervisor.wait_for_workers(lambda ids: len(ids) == 4)
        for record in self.records_of(workers):
            inherited = wintool("inherited", supervisor.pid, record["pid"]).split("\n")
            expected = {f"{int(record['stdin'], 16)} File",
                        f"{int(record['shutdown-event'])} Event"}
            self.assertEqual({line for line in inherited if line}, expected,
                             f"worker {record['pid']} of port {record['port']}")
            self.assertEqual(record["php-fcgi-children"], "unset")


class PortHeld(WineTestCase):
    """Another program listens on 127.0.0.1:9000 before the pool starts."""

    def setUp(self):
        super().setUp()
        self.package.lay_out(POOL)

    def hold_port(self):
        # A php-cgi.exe of another folder that binds the port itself, as a stray one would.
        holder = int(wintool("spawn", windows_path(STANDIN), "-b", "127.0.0.1:9000").split()[0])
        self.addCleanup(wintool, "kill", holder, check=False)
        wait_for(lambda: port_listens(9000), timeout=10, what="the other program to listen")
        return holder

    def test_pool_waits_for_the_port_and_takes_it_once_free(self):
        holder = self.hold_port()
        supervisor = self.start_supervisor()
        wintool("sync", supervisor.pid)
        result = ctl("status", "--json")
        self.assertEqual(result.returncode, 3, result.out + result.err)
        (found,) = json.loads(result.out)["supervisors"]
        self.assertEqual(found["pools"][0]["portState"], "held")
        self.assertEqual({s["state"] for s in found["slots"]}, {"waiting for port"})
        # Wine's table of listeners names no owner (process 0), so the holder cannot be named
        # here as Windows would name it; the unit tests show the naming.
        self.assertEqual([h["pid"] for h in found["pools"][0]["holders"]], [0])
        time.sleep(2)
        self.assertEqual(supervisor.workers(), [], "a worker that cannot serve was started")
        self.assertEqual(list(self.package.root.rglob("php-cgi-*.started")), [])

        wintool("kill", holder)
        freed = time.monotonic()
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL, PERIOD + MARGIN)
        self.assertLess(time.monotonic() - freed, PERIOD + MARGIN)
        self.assertEqual(ctl("status").returncode, 0)

    def test_a_new_run_beside_the_workers_of_a_stopped_one_waits_instead_of_doubling(self):
        first = self.start_supervisor()
        old = first.wait_for_workers(lambda ids: len(ids) == POOL)
        self.assertEqual(ctl("stop").returncode, 0)
        self.assertEqual(first.exit_code(), 0)
        second = self.start_supervisor()
        wintool("sync", second.pid)
        time.sleep(1)
        running = [pid for pid, _, name in processes() if name == "php-cgi.exe"]
        self.assertEqual(sorted(running), old, "the new run started workers beside the old ones")
        self.assertEqual(ctl("status").returncode, 3)
        # The old workers serve on until they end; then the new run takes over.
        wintool("kill", *old)
        second.wait_for_workers(lambda ids: len(ids) == POOL, PERIOD + MARGIN)


if __name__ == "__main__":
    unittest.main()
