"""phpkeeperctl and phpkeeper-stop against the real phpkeeper.exe under Wine: the status they show,
the restart that the supervisor runs (every slot's successor at once, each old worker drained once
its successor has lived a second), stop with and without the workers, and a window that takes
garbage without harm."""

import json
import os
import re
import threading
import time
import unittest

from harness import (
    STANDIN,
    WineTestCase,
    ctl,
    port_listens,
    processes,
    read_record,
    stop_tool,
    wait_for,
    windows_path,
    wintool,
)
from webserver import Nginx, paced_load

POOL = 3
REQUEST_TAG = "0x504B5251"
NOT_RUNNING = "phpkeeper is not running: no supervisor window was found.\n"
# A worker killed in its first second (exit code 1) counts as a failed start.
SETTLE = 1.2
# nginx gives up on a page after 5 s; a slow page stays well inside that.
SLOW_PAGE = "/?sleep=4500"
SLOT_TITLES = ["SLOT", "VERSION", "PORT", "PID", "STATE", "UPTIME", "STARTS", "LAST EXIT"]
DRAINING_TITLES = ["DRAINING", "VERSION", "PORT", "SLOT", "WHY", "ASKED", "ENDED IN"]
RESTARTED = re.compile(r"slot (\d+) \(php-8\.3, port 9000\): (\d+) -> (\d+)")


def table_rows(text, titles):
    """The rows of the table whose header begins with titles[0], cut at the header's columns."""
    lines = text.splitlines()
    header = next(i for i, line in enumerate(lines) if line.split()[:1] == [titles[0]])
    starts = [lines[header].index(title) for title in titles]
    rows = []
    for line in lines[header + 1:]:
        if not line.strip():
            break
        cells = [line[a:b].strip() for a, b in zip(starts, starts[1:] + [None])]
        rows.append(dict(zip(titles, cells)))
    return rows


def slot_rows(table):
    """The slot lines of a status table, as dicts; the untitled last column is NOTE."""
    rows = table_rows(table, SLOT_TITLES)
    for row in rows:
        # The last column runs on into the note: "0x000000FF  failed to start; ...".
        row["LAST EXIT"], _, note = row["LAST EXIT"].partition("  ")
        row["NOTE"] = note.strip()
    return rows


def life_of(package, pid):
    """What the newest stand-in with this process ID wrote down: its start record, with its end
    record under "end" (None while it runs). Wine hands a freed ID out again at once, so the
    newest is the one meant."""
    starts = [read_record(p, package.encoding) | {"stem": p.with_suffix("")}
              for p in package.root.rglob(f"php-cgi-{pid}-*.started")]
    if not starts:
        return None
    life = max(starts, key=lambda r: float(r["entered"]))
    ended = life["stem"].with_suffix(".ended")
    life["end"] = read_record(ended, package.encoding) if ended.exists() else None
    return life


def answering_worker(body):
    found = re.search(r"php-cgi stand-in, process (\d+), port", body)
    return int(found.group(1)) if found else None


class Fetches:
    """Pages fetched through nginx while the test goes on; (status, body) of each once joined."""

    def __init__(self, nginx, paths):
        self.results = [None] * len(paths)
        self.threads = [threading.Thread(target=self.fetch, args=(nginx, i, path))
                        for i, path in enumerate(paths)]
        for thread in self.threads:
            thread.start()

    def fetch(self, nginx, index, path):
        try:
            self.results[index] = nginx.fetch(path)
        except OSError as error:  # a cut connection: no status at all
            self.results[index] = (None, str(error))

    def join(self):
        for thread in self.threads:
            thread.join()
        return self.results


class InBackground(threading.Thread):
    """One phpkeeperctl run beside the test; its result once joined."""

    def __init__(self, *args):
        super().__init__(daemon=True)
        self.args = args
        self.start()

    def run(self):
        self.result = ctl(*self.args)

    def join(self):
        super().join()
        return self.result


# What a stop tool prints, given each supervisor that ran as (its ID, its workers in slot order):
# (standard output, standard error). A StartsWith only fixes how the text begins.
class StartsWith(str):
    pass


def says_stopped(pools):
    return "".join(f"Stopped phpkeeper (process {pid}); its workers keep running.\n"
                   for pid, _ in pools), ""


def says_stopped_with_workers(pools):
    lines = []
    for pid, workers in pools:
        counted = f"{len(workers)} worker{'s' if len(workers) != 1 else ''}"
        lines.append(f"Stopped phpkeeper (process {pid}) and its {counted} "
                     f"({', '.join(map(str, workers))}).\n" if workers
                     else f"Stopped phpkeeper (process {pid}); it ran no workers.\n")
    return "".join(lines), ""


def says_not_running(pools):
    return NOT_RUNNING, ""


def shows_usage(program):
    return lambda pools: (StartsWith(f"usage: {program} "), "")


def refuses(program, complaint):
    return lambda pools: ("", StartsWith(f"{program}: {complaint}\nusage: {program} "))


CTL, STOP = "phpkeeperctl", "phpkeeper-stop"
STOP_CASES = [
    # (program, arguments, supervisors running, exit code, what it prints, the supervisors end,
    #  their workers keep running; None where there is nothing to end)
    (CTL, ["stop"], 1, 0, says_stopped, True, True),
    # Windows programs take their words in any case.
    (CTL, ["STOP"], 1, 0, says_stopped, True, True),
    (CTL, ["stop", "--workers"], 1, 0, says_stopped_with_workers, True, False),
    (CTL, ["stop", "/?"], 1, 0, shows_usage(CTL), False, True),
    (CTL, ["stop", "--force"], 1, 64, refuses(CTL, "stop: unknown option '--force'"), False, True),
    (STOP, [], 1, 0, says_stopped, True, True),
    (STOP, ["--workers"], 1, 0, says_stopped_with_workers, True, False),
    (STOP, ["--WORKERS"], 1, 0, says_stopped_with_workers, True, False),
    # A control panel that calls it wrongly gets the usage, never a stop.
    (STOP, ["/?"], 1, 0, shows_usage(STOP), False, True),
    (STOP, ["--help"], 1, 0, shows_usage(STOP), False, True),
    (STOP, ["/force"], 1, 64, refuses(STOP, "unknown option '/force'"), False, True),
    (STOP, ["stop"], 1, 64, refuses(STOP, "unknown option 'stop'"), False, True),
    # There is no single-instance guard: the second copy waits for the first one's port, and both
    # are stopped.
    (CTL, ["stop"], 2, 0, says_stopped, True, True),
    (STOP, ["--workers"], 2, 0, says_stopped_with_workers, True, False),
    (CTL, ["stop"], 0, 1, says_not_running, None, None),
    (CTL, ["stop", "--workers"], 0, 1, says_not_running, None, None),
    (STOP, [], 0, 1, says_not_running, None, None),
    (STOP, ["--workers"], 0, 1, says_not_running, None, None),
]


class Control(WineTestCase):
    def setUp(self):
        super().setUp()
        self.package.install_program()
        self.versions = self.package.root / "php" / "php-8.3"
        self.exe = self.package.install_worker(self.versions)
        self.package.write_config(
            path=windows_path(self.package.root), phpver="php-8.3", phpnum=str(POOL)
        )

    def start_pool(self, size=POOL, **kwargs):
        supervisor = self.start_supervisor(**kwargs)
        workers = supervisor.wait_for_workers(lambda ids: len(ids) == size)
        wintool("sync", supervisor.pid)
        return supervisor, workers

    def start_nginx(self):
        nginx = Nginx(self.package.root / "nginx")
        self.addCleanup(nginx.stop)
        wait_for(lambda: nginx.fetch()[0] == 200, timeout=10, what="the first page")
        return nginx

    def status(self, expected_code=0):
        result = ctl("status")
        self.assertEqual(result.returncode, expected_code, result.out + result.err)
        return result.out, slot_rows(result.out)

    def status_json(self, expected_code=0):
        result = ctl("status", "--json")
        self.assertEqual(result.returncode, expected_code, result.out + result.err)
        (found,) = json.loads(result.out)["supervisors"]
        return found

    def assert_drained(self, pids):
        """Each of these workers left with code 0 because it was asked to, not ended."""
        for pid in pids:
            life = wait_for(lambda: (lambda life: life and life["end"] and life)(
                life_of(self.package, pid)), timeout=10, what=f"worker {pid}'s end record")
            self.assertEqual((life["end"]["code"], life["end"]["why"]), ("0", "shutdown-event"),
                             f"worker {pid} was not drained")

    # status

    def test_status_right_after_start_lists_every_slot_running_with_its_real_worker(self):
        supervisor, workers = self.start_pool()
        table, rows = self.status()
        self.assertEqual(table.splitlines()[0].split(", up ")[0],
                         f"phpkeeper (process {supervisor.pid}) in "
                         f"{windows_path(self.package.root)}")
        self.assertIn(f"  phpnum        {POOL} ({POOL} workers per version)\n", table)
        self.assertIn("  phplisten     (empty): one listener per pool, shared by its workers\n",
                      table)
        self.assertIn(f"  pool          php-8.3 on port 9000: {windows_path(self.exe)}\n"
                      "                shared listener, listening\n", table)
        self.assertNotIn("DRAINING", table)
        self.assertEqual([r["SLOT"] for r in rows], ["1", "2", "3"])
        self.assertEqual(sorted(int(r["PID"]) for r in rows), workers)
        self.assertEqual({(r["STATE"], r["STARTS"], r["PORT"], r["LAST EXIT"]) for r in rows},
                         {("running", "1", "9000", "-")})

    def test_after_a_kill_that_slot_shows_a_second_start_and_a_new_id(self):
        supervisor, workers = self.start_pool()
        time.sleep(SETTLE)
        _, before = self.status()
        victim = int(before[1]["PID"])
        wintool("kill", victim)
        supervisor.wait_for_workers(lambda ids: len(ids) == POOL and victim not in ids)
        _, after = self.status()
        self.assertNotEqual(after[1]["PID"], str(victim))
        self.assertIn(int(after[1]["PID"]), supervisor.workers())
        self.assertEqual((after[1]["STATE"], after[1]["STARTS"], after[1]["LAST EXIT"]),
                         ("running", "2", "0x00000001"))
        self.assertEqual((after[0]["PID"], after[2]["PID"]), (before[0]["PID"], before[2]["PID"]))

    def test_missing_executable_is_named_as_missing_with_the_path_tried(self):
        folder = self.package.root / "php" / "php-9.9"
        self.package.write_config(path=windows_path(self.package.root / "php") + "\\",
                                  phpver="php-9.9", phpnum="2")
        self.start_supervisor()
        _, rows = self.status(expected_code=3)
        tried = windows_path(folder / "php-cgi.exe")
        self.assertEqual([(r["STATE"], r["PID"], r["STARTS"]) for r in rows],
                         [("not started", "-", "0")] * 2)
        for row in rows:
            self.assertTrue(row["NOTE"].startswith(
                f"the executable does not exist: {tried}; next try in "),
                            row["NOTE"])

    def test_worker_that_cannot_start_shows_failing_with_its_exit_code(self):
        (self.versions / "php-cgi.exitcode").write_text("255")
        self.start_supervisor()
        rows = wait_for(lambda: (lambda rows: rows and all(r["STATE"] == "failing" for r in rows)
                                 and rows)(slot_rows(ctl("status").out)),
                        timeout=10, what="every slot failing")
        self.assertEqual({(r["LAST EXIT"], r["STARTS"]) for r in rows}, {("0x000000FF", "1")})
        self.assertTrue(all(r["NOTE"].startswith("failed to start; next try in ") for r in rows))
        self.assertEqual(ctl("status").returncode, 3)

    def test_a_port_another_program_holds_shows_the_pool_waiting(self):
        # A php-cgi.exe of another folder that binds the port itself, as a stray one would.
        holder = int(wintool("spawn", windows_path(STANDIN), "-b", "127.0.0.1:9000").split()[0])
        self.addCleanup(wintool, "kill", holder, check=False)
        wait_for(lambda: port_listens(9000), timeout=10, what="the other program to listen")
        supervisor = self.start_supervisor()
        wintool("sync", supervisor.pid)
        table, rows = self.status(expected_code=3)
        # Windows names the holder from its table of listeners; Wine's gives owner process 0 for
        # every socket, so here the holder stays unnamed (the unit tests show the naming).
        self.assertIn(f"  pool          php-8.3 on port 9000: {windows_path(self.exe)}\n"
                      "                shared listener, waiting for port 9000: held by a program "
                      "Windows does not name\n", table)
        self.assertNotIn("workers of an earlier run", table)
        self.assertEqual([(r["STATE"], r["PID"], r["UPTIME"], r["NOTE"]) for r in rows],
                         [("waiting for port", "-", "-",
                           "waits for port 9000; see its pool above")] * POOL)
        self.assertEqual(supervisor.workers(), [])

    def test_json_parses_and_matches_the_text(self):
        supervisor, _ = self.start_pool()
        result = ctl("status", "--json")
        self.assertEqual(result.returncode, 0, result.err)
        document = json.loads(result.out)
        _, rows = self.status()
        self.assertEqual((document["version"], document["healthy"], document["unanswered"]),
                         (2, True, []))
        (found,) = document["supervisors"]
        self.assertEqual(found["pid"], supervisor.pid)
        self.assertEqual(found["folder"], windows_path(self.package.root))
        self.assertEqual(found["settings"]["phpnum"], str(POOL))
        self.assertEqual(found["settings"]["workersPerVersion"], POOL)
        self.assertEqual(found["pools"], [{"version": "php-8.3", "port": 9000,
                                           "exe": windows_path(self.exe), "exeFound": True,
                                           "form": "shared", "portState": "listening",
                                           "holders": []}])
        self.assertEqual((found["draining"], found["restart"]), ([], None))
        self.assertEqual(
            [(s["slot"], s["pid"], s["state"], s["starts"]) for s in found["slots"]],
            [(int(r["SLOT"]), int(r["PID"]), r["STATE"], int(r["STARTS"])) for r in rows])

    # restart

    def test_restart_starts_every_successor_at_once_and_drains_the_old_workers(self):
        supervisor, workers = self.start_pool()
        _, before = self.status()
        sampler = self.sample_pool_size(supervisor, 2 * POOL)
        result = ctl("restart")
        self.assertEqual((result.returncode, result.err), (0, ""), result.out)
        replaced = [RESTARTED.fullmatch(line) for line in result.out.splitlines()]
        self.assertTrue(all(replaced), result.out)
        self.assertEqual([(int(m[1]), int(m[2])) for m in replaced],
                         [(int(r["SLOT"]), int(r["PID"])) for r in before])
        new = [int(m[3]) for m in replaced]
        self.assertFalse(set(new) & set(workers))
        self.assertEqual(sorted(new), supervisor.wait_for_workers(lambda ids: len(ids) == POOL))
        _, after = self.status()
        self.assertEqual([(int(r["PID"]), r["STARTS"]) for r in after],
                         [(pid, "2") for pid in new])
        self.assert_drained(workers)

        starts = [float(life_of(self.package, pid)["entered"]) for pid in new]
        ends = [float(life_of(self.package, pid)["end"]["ended"]) for pid in workers]
        # Every successor starts at once, not one slot after another...
        self.assertLess(max(starts) - min(starts), 0.5, "the successors started one by one")
        # ...and each old worker is asked to leave only once its successor has lived a second.
        # The supervisor counts that second from CreateProcess, a little before the stand-in
        # writes its start down, and Wine is slow to start a process.
        for slot, (start, end) in enumerate(zip(starts, ends), start=1):
            self.assertGreater(end - start, 0.8, f"slot {slot}'s old worker left too early")
        self.assertGreaterEqual(sampler.smallest, POOL, "the pool ran short during the restart")
        self.assertGreater(sampler.largest, POOL, "no successor ran beside its old worker")

    def test_restart_whose_new_workers_cannot_start_keeps_every_old_worker(self):
        # As after a php.ini edit that breaks PHP: each successor ends at once with 255, and the
        # pool keeps serving with the workers it had.
        supervisor, workers = self.start_pool()
        nginx = self.start_nginx()
        _, before = self.status()
        (self.versions / "php-cgi.exitcode").write_text("255")
        result = ctl("restart")
        self.assertEqual(result.returncode, 2, result.out + result.err)
        # The one whose end the supervisor heard first fails the restart; the others are kept.
        (failed,) = result.err.splitlines()
        found = re.fullmatch(r"slot (\d) \(php-8\.3, port 9000\): its new worker failed to start "
                             r"\(exit 0x000000FF after \d+ ms\)\. Every slot keeps the worker it "
                             r"had\.", failed)
        self.assertTrue(found, failed)
        self.assertEqual(result.out, "".join(
            f"slot {r['SLOT']} (php-8.3, port 9000): keeps {r['PID']}\n"
            for r in before if r["SLOT"] != found[1]))

        _, after = self.status()
        self.assertEqual([(r["PID"], r["STATE"], r["STARTS"]) for r in after],
                         [(r["PID"], "running", "1") for r in before])
        self.assertEqual(supervisor.wait_for_workers(lambda ids: ids == workers, timeout=5),
                         workers, "a failed successor is left beside the old workers")
        pages = [nginx.fetch() for _ in range(2 * POOL)]
        self.assertEqual([status for status, _ in pages], [200] * 2 * POOL)
        self.assertTrue({answering_worker(body) for _, body in pages} <= set(workers))

    def test_restart_of_one_version_leaves_the_others(self):
        self.package.install_worker(self.package.root / "php" / "php-7.4")
        self.package.write_config(path=windows_path(self.package.root), phpver="php-8.3",
                                  phpnum="1", phpvers="php-7.4,php-8.3")
        self.start_pool(size=2)
        _, before = self.status()
        result = ctl("restart", "php-8.3")
        self.assertEqual((result.returncode, result.err), (0, ""), result.out)
        (line,) = result.out.splitlines()
        found = re.fullmatch(rf"slot 2 \(php-8\.3, port 9001\): {before[1]['PID']} -> (\d+)", line)
        self.assertTrue(found, line)
        _, after = self.status()
        self.assertEqual((after[0]["PID"], after[0]["STARTS"]), (before[0]["PID"], "1"))
        self.assertEqual((after[1]["PID"], after[1]["STARTS"]), (found[1], "2"))
        self.assert_drained([int(before[1]["PID"])])

        result = ctl("restart", "php-5.6")
        self.assertEqual((result.returncode, result.out), (2, ""))
        self.assertEqual(result.err, "No slot runs version 'php-5.6'; phpkeeperctl status lists "
                                     "the versions.\n")
        _, unchanged = self.status()
        self.assertEqual([r["PID"] for r in unchanged], [r["PID"] for r in after])

    def test_restart_while_workers_recycle_under_load_loses_no_request(self):
        # The old workers, and the successors on trial, recycle themselves every ten requests or
        # so while the restart runs: neither a recycled slot nor a successor that recycles within
        # its trial may stop the restart or leave a request unanswered.
        supervisor, _ = self.start_pool(env={"PHP_FCGI_MAX_REQUESTS": "10"})
        nginx = self.start_nginx()
        self.sample_pool_size(supervisor, 2 * POOL)
        failures = []
        load = threading.Thread(target=lambda: failures.extend(
            r for r in paced_load(nginx.port, 40, 5)[1] if not r[3]))
        load.start()
        time.sleep(0.5)
        result = ctl("restart")
        load.join()
        self.assertEqual((result.returncode, result.err), (0, ""), result.out)
        lines = result.out.splitlines()
        self.assertEqual([int(RESTARTED.fullmatch(line)[1]) for line in lines], [1, 2, 3],
                         result.out)
        self.assertEqual(failures, [], "a request failed during the restart")
        self.assertGreater(len(self.package.ends()), POOL, "no worker recycled during the load")

    def test_status_shows_an_old_worker_that_finishes_a_slow_page(self):
        supervisor, workers = self.start_pool()
        nginx = self.start_nginx()
        slow = Fetches(nginx, [SLOW_PAGE])
        time.sleep(0.3)
        restart = InBackground("restart")
        # The idle old workers leave at once; the busy one stays until its page is sent.
        found = wait_for(lambda: (lambda found: (found["restart"] or {}).get("state") == "done"
                                  and len(found["draining"]) == 1 and found)(self.status_json()),
                         timeout=10, what="the restart to leave one old worker draining")
        (draining,) = found["draining"]
        self.assertIn(draining["pid"], workers)
        self.assertEqual((draining["version"], draining["port"], draining["reason"]),
                         ("php-8.3", 9000, "replaced"))
        # An old worker gets 30 s to finish its page, as PHP's max_execution_time gives it.
        self.assertLessEqual(draining["forMs"] + draining["leftMs"], 30000)
        self.assertGreater(draining["leftMs"], 25000)
        table, _ = self.status()
        (row,) = table_rows(table, DRAINING_TITLES)
        self.assertEqual((row["DRAINING"], row["VERSION"], row["PORT"], row["WHY"]),
                         (str(draining["pid"]), "php-8.3", "9000", "replaced"))
        self.assertEqual(row["SLOT"], str(draining["slot"]))
        self.assertRegex(row["ASKED"], r"^[0-4]s ago$")
        self.assertRegex(row["ENDED IN"], r"^(2[5-9]|30)s$")

        ((status, body),) = slow.join()
        self.assertEqual(status, 200, "the slow page was cut")
        self.assertEqual(answering_worker(body), draining["pid"])
        self.assertEqual(restart.join().returncode, 0)
        self.assert_drained(workers)
        wait_for(lambda: self.status_json()["draining"] == [], timeout=5,
                 what="the drained worker to leave the status")

    # stop

    def test_stop_tools_by_their_arguments(self):
        # Another php-cgi.exe of the machine, which no stop may touch.
        stranger = int(wintool("spawn", windows_path(STANDIN), "-b", "127.0.0.1:9097").split()[0])
        self.addCleanup(wintool, "kill", stranger, check=False)
        tools = {CTL: ctl, STOP: stop_tool}
        pools = []
        for program, args, count, code, printed, ends, kept in STOP_CASES:
            with self.subTest(program=program, args=args, supervisors=count):
                # A case that left its pool as it was hands it on; any other starts afresh.
                if len(pools) != count or not all(s.running() for s, _ in pools):
                    self.end_pools(pools)
                    pools = self.start_pools_for_stop(count)
                result = tools[program](*args)
                self.assertEqual(result.returncode, code, result.out + result.err)
                for actual, expected in zip((result.out, result.err),
                                            printed([(s.pid, ids) for s, ids in pools])):
                    if isinstance(expected, StartsWith):
                        self.assertTrue(actual.startswith(expected), actual)
                    else:
                        # Several supervisors are stopped in the order their windows are found.
                        self.assertEqual(sorted(actual.splitlines()),
                                         sorted(expected.splitlines()))
                self.check_after_stop(pools, ends, kept)
                if ends:
                    self.end_pools(pools)
                    pools = []
        running = {pid: name for pid, _, name in processes()}
        self.assertEqual(running.get(stranger), "php-cgi.exe", "another php-cgi.exe was ended")

    def start_pools_for_stop(self, count):
        """`count` supervisors of this package: the first with its pool, the others waiting for
        its port; each with its workers in slot order, as the tools name them."""
        pools = []
        for _ in range(count):
            supervisor = self.start_supervisor()
            if not pools:
                supervisor.wait_for_workers(lambda ids: len(ids) == POOL)
            wintool("sync", supervisor.pid)
            pools.append((supervisor, [s["pid"] for s in self.status_json_of(supervisor)["slots"]
                                       if s["pid"] is not None]))
        return pools

    def status_json_of(self, supervisor):
        document = json.loads(ctl("status", "--json").out)
        return next(s for s in document["supervisors"] if s["pid"] == supervisor.pid)

    def check_after_stop(self, pools, ends, kept):
        for supervisor, _ in pools:
            if ends:
                self.assertEqual(supervisor.exit_code(), 0)
            else:
                # A close request that was wrongly sent would have been read by now.
                wintool("sync", supervisor.pid)
                time.sleep(0.5)
                self.assertTrue(supervisor.running(), "the supervisor was stopped")
        workers = [pid for _, ids in pools for pid in ids]
        running = {pid for pid, _, name in processes() if name == "php-cgi.exe"}
        if kept is None:
            return
        if kept:
            self.assertTrue(set(workers) <= running, "a worker ended with the supervisor")
        else:
            self.assertEqual(set(workers) & running, set(), "a worker of the pool is left")
            self.assert_drained(workers)

    def end_pools(self, pools):
        """Ends every supervisor the test started and the workers of `pools`, and waits for the
        port to be free."""
        for supervisor in self.supervisors:
            supervisor.end()
        running = {pid for pid, _, name in processes() if name == "php-cgi.exe"}
        left = [pid for _, ids in pools for pid in ids if pid in running]
        if left:
            wintool("kill", *left, check=False)
        wait_for(lambda: not port_listens(9000), timeout=10, what="port 9000 to be free")

    def test_usage_version_and_no_supervisor(self):
        for args in ([], ["--help"], ["/?"], ["restart", "/?"]):
            result = ctl(*args)
            self.assertEqual(result.returncode, 0, args)
            self.assertTrue(result.out.startswith("usage: phpkeeperctl COMMAND"), result.out)
        result = ctl("--version")
        self.assertEqual((result.returncode, result.out),
                         (0, f"phpkeeperctl {os.environ.get('PHPKEEPER_VERSION', '1.0.0')}\n"))
        for args, complaint in ((["frobnicate"], "unknown command 'frobnicate'"),
                                (["status", "--xml"], "status: unknown option '--xml'"),
                                (["restart", "a", "b"],
                                 "restart: takes at most one version folder name")):
            result = ctl(*args)
            self.assertEqual((result.returncode, result.out), (64, ""), args)
            self.assertTrue(result.err.startswith(f"phpkeeperctl: {complaint}\n"
                                                  "usage: phpkeeperctl COMMAND"), result.err)
        for args in (["status"], ["restart"], ["restart", "php-8.3"]):
            result = ctl(*args)
            self.assertEqual((result.returncode, result.out), (1, NOT_RUNNING), args)
        result = ctl("status", "--json")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(result.out)["supervisors"], [])

    def test_garbage_sent_to_the_window_leaves_the_pool_as_it_was(self):
        supervisor, workers = self.start_pool()
        _, before = self.status()
        first = int(before[0]["PID"])
        sends = [
            # (tag, payload, reply to): what comes back
            ("0x1234", "text:phpkeeper 2 stop", "probe", "sent=1 result=0 replies=0"),
            (REQUEST_TAG, "bytes:4096:ff", "probe", "sent=1 result=0 replies=0"),
            (REQUEST_TAG, "bytes:200:ff", "probe", "reply: phpkeeper 2 error not a phpkeeper "
                                                    "request\n"),
            (REQUEST_TAG, "empty", "probe", "reply: phpkeeper 2 error not a phpkeeper request\n"),
            (REQUEST_TAG, "text:phpkeeper 2", "probe",
             "reply: phpkeeper 2 error a request needs a version and a verb\n"),
            (REQUEST_TAG, "text:phpkeeper 2 reboot", "probe",
             "reply: phpkeeper 2 error unknown request 'reboot'\n"),
            (REQUEST_TAG, "text:phpkeeper 2 stop now", "probe",
             "reply: phpkeeper 2 error 'stop' takes no arguments\n"),
            (REQUEST_TAG, "text:phpkeeper 2 restart php-5.6", "probe",
             "reply: phpkeeper 2 error no slot runs version 'php-5.6'\n"),
            (REQUEST_TAG, "text:phpkeeper 2 end-worker 99 1", "probe",
             "reply: phpkeeper 2 error there is no slot 99; this supervisor has 3\n"),
            (REQUEST_TAG, f"text:phpkeeper 2 end-worker 1 {first + 1}", "probe",
             f"reply: phpkeeper 2 error slot 1 runs process {first}, not {first + 1}\n"),
            (REQUEST_TAG, "text:phpkeeper 2 end-worker 1 1 1", "probe",
             "reply: phpkeeper 2 error 'end-worker' takes a slot number (from 1) and a process "
             "ID\n"),
            # A tool of another version is told so in its own version, and nothing is done.
            (REQUEST_TAG, "text:phpkeeper 1 stop", "probe",
             "reply: phpkeeper 1 error request version '1' is not spoken here; this supervisor "
             "speaks version 2: use the phpkeeperctl that came with it\n"),
            (REQUEST_TAG, "text:phpkeeper 7 stop-workers", "probe",
             "reply: phpkeeper 7 error request version '7' is not spoken here"),
            # Asked to answer itself, or nobody, or a window that is not there: no answer.
            (REQUEST_TAG, "text:phpkeeper 2 status", "target", "sent=1 result=1 replies=0"),
            (REQUEST_TAG, "text:phpkeeper 2 status", "none", "sent=1 result=1 replies=0"),
            (REQUEST_TAG, "text:phpkeeper 2 status", "bogus", "sent=1 result=1 replies=0"),
        ]
        for tag, payload, reply_to, expected in sends:
            out = wintool("copydata", supervisor.pid, tag, payload, reply_to)
            self.assertIn(expected, out, f"{tag} {payload[:40]} -> {reply_to}")
        self.assertTrue(supervisor.running())
        _, after = self.status()
        without_uptime = lambda rows: [{k: v for k, v in r.items() if k != "UPTIME"} for r in rows]
        self.assertEqual(without_uptime(after), without_uptime(before))
        self.assertEqual(supervisor.workers(), workers)


class GbkFolder(WineTestCase):
    """A package whose folder name has GBK characters, one with a backslash trail byte."""

    lang = "zh_CN.UTF-8"  # Wine's ANSI code page is then 936, GBK
    encoding = "gbk"

    def test_status_shows_the_folder_as_it_is_named(self):
        folder = self.package.root / "包乗"
        self.package.install_program(folder)
        worker = self.package.install_worker(folder / "php" / "php-8.3")
        self.package.write_config(path=windows_path(folder), phpver="php-8.3", phpnum="1")
        supervisor = self.start_supervisor()
        supervisor.wait_for_workers(lambda ids: len(ids) == 1)
        result = ctl("status", "--json", lang=self.lang)
        self.assertEqual(result.returncode, 0, result.err)
        # Written as UTF-8 whatever the console's code page; the harness reads bytes as latin-1.
        document = json.loads(result.out.encode("latin-1").decode("utf-8"))
        (found,) = document["supervisors"]
        self.assertEqual(found["folder"], windows_path(folder))
        self.assertEqual(found["slots"][0]["exe"], windows_path(worker))
        table = ctl("status", lang=self.lang).out.encode("latin-1").decode("utf-8")
        self.assertIn(f"  pool          php-8.3 on port 9000: {windows_path(worker)}\n", table)


if __name__ == "__main__":
    unittest.main()
