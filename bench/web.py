"""The web server on loopback: move latency, mcts replies, many clients at once, and the page's first load.

The server runs as ``cornex-gym serve`` in a process of its own; the clients
are this process (HTTP on 127.0.0.1) and a headless Chromium (Debian's, by
Playwright).  Figures, each beside the bar it is measured against:

1. a human move to the answer with the agents' replies, 20 x 20, 4 players,
   3 random agents: through the API, and in the browser from the click to
   the board showing the replies (bar 50 ms);
2. an mcts reply at 200 simulations on 10 x 10, 2 players (bar 0.5 s);
3. ``--clients`` clients at once (on the event loops of 5 processes), each
   playing whole 20 x 20 games against 3 random agents for ``--seconds``: errors, moves, p50 / p95 / p99
   move latency (bar 200 ms on the p99), the server's CPU time per move (its
   cost, which the machine's other work disturbs less than the latency), and
   the server's resident memory before, after the load and
   after its games expired, round after round (flat: the last round's memory
   after expiry against the round before; the first rounds grow the C heap's
   per-thread arenas of the server's worker threads until they level off);
4. the page's first load: bytes over the wire and the time until it is
   ready for input (bars 300 KB, 1 s).

    python bench/web.py [--clients 50] [--seconds 15] [--rounds 4] [--moves 40] [--no-browser]
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

import httpx2 as httpx

IDLE_TIMEOUT = 2  # seconds: the server drops the benchmark's games soon after each round
ENVIRONMENT: dict[str, str] = {}
CLIENT_PROCESSES = 5  # the clients' event loops


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def start_server(port: int) -> subprocess.Popen[bytes]:
    command = [sys.executable, "-m", "cornex_gym", "serve", "--port", str(port), "--idle-timeout",
               str(IDLE_TIMEOUT), "--max-games", "1000"]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              env={**os.environ, **ENVIRONMENT})
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            httpx.get(f"http://127.0.0.1:{port}/api/server", timeout=1).raise_for_status()
            return server
        except httpx.HTTPError:
            if server.poll() is not None:
                raise RuntimeError(f"the server stopped: {server.stderr.read().decode() if server.stderr else ''}")
            time.sleep(0.1)
    server.kill()
    raise RuntimeError("the server did not start")


def resident_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def line(name: str, value: str, bar: str, ok: bool | None) -> None:
    verdict = "" if ok is None else ("  within" if ok else "  OVER")
    print(f"  {name:<52} {value:>22}   bar {bar}{verdict}")


# ------------------------------------------------------------------ API moves


def api_moves(base: str, board_size: int, players: int, seats: list, moves: int, seed: int) -> list[tuple[float, int]]:
    """(seconds, replies) of every human move in games played until ``moves`` moves were timed."""
    rng = random.Random(seed)
    timings = []
    with httpx.Client(base_url=base, timeout=60) as client:
        while len(timings) < moves:
            game = client.post("/api/games", json={"board_size": board_size, "num_players": players,
                                                   "seed": rng.randrange(2**32), "seats": seats}).json()
            while not game["game_over"] and len(timings) < moves:
                start = time.perf_counter()
                response = client.post(f"/api/games/{game['id']}/moves", json={"action": rng.choice(game["legal"])})
                elapsed = time.perf_counter() - start
                response.raise_for_status()
                game = response.json()
                timings.append((elapsed, len(game["replies"])))
    return timings


# -------------------------------------------------------------- many clients


async def one_client(base: str, stop_at: float, seed: int, latencies: list[float], errors: list[str],
                     games: list[int]) -> None:
    rng = random.Random(seed)
    seats = ["human", "random", "random", "random"]
    async with httpx.AsyncClient(base_url=base, timeout=30) as client:
        while time.monotonic() < stop_at:
            try:
                response = await client.post("/api/games", json={"seats": seats, "seed": rng.randrange(2**32)})
                response.raise_for_status()
                game = response.json()
                while not game["game_over"] and time.monotonic() < stop_at:
                    start = time.perf_counter()
                    response = await client.post(f"/api/games/{game['id']}/moves",
                                                 json={"action": rng.choice(game["legal"])})
                    latencies.append(time.perf_counter() - start)
                    response.raise_for_status()
                    game = response.json()
                games.append(1 if game["game_over"] else 0)
            except (httpx.HTTPError, ValueError, KeyError) as exc:
                errors.append(f"{type(exc).__name__}: {exc}")
                await asyncio.sleep(0.05)


def client_process(base: str, clients: int, first: int, seconds: float, seed: int
                   ) -> tuple[list[float], list[str], list[int]]:
    """``clients`` clients on one event loop, in a process of their own."""
    latencies: list[float] = []
    errors: list[str] = []
    games: list[int] = []
    stop_at = time.monotonic() + seconds

    async def run() -> None:
        await asyncio.gather(*(one_client(base, stop_at, seed * 1000 + first + c, latencies, errors, games)
                               for c in range(clients)))

    asyncio.run(run())
    return latencies, errors, games


def load_round(base: str, clients: int, seconds: float, seed: int) -> tuple[list[float], list[str], list[int]]:
    """The clients spread over a few processes, so that no client loop's own work is what is timed."""
    processes = max(1, min(CLIENT_PROCESSES, clients))
    shares = [clients // processes + (k < clients % processes) for k in range(processes)]
    latencies: list[float] = []
    errors: list[str] = []
    games: list[int] = []
    with concurrent.futures.ProcessPoolExecutor(processes) as pool:
        jobs = [pool.submit(client_process, base, share, sum(shares[:k]), seconds, seed)
                for k, share in enumerate(shares)]
        for job in jobs:
            part = job.result()
            latencies += part[0]
            errors += part[1]
            games += part[2]
    return latencies, errors, games


def wait_for_expiry(base: str, limit: float = 30) -> int:
    deadline = time.monotonic() + limit
    live = -1
    while time.monotonic() < deadline:
        live = httpx.get(f"{base}/api/server").json()["live_games"]
        if live == 0:
            return 0
        time.sleep(0.25)
    return live


# ------------------------------------------------------------------- browser


def browser_figures(base: str, moves: int) -> dict[str, float]:
    from playwright.sync_api import sync_playwright

    executable = os.environ.get("CORNEX_CHROMIUM") or shutil.which("chromium")
    if executable is None:
        raise RuntimeError("Chromium is not installed (make chromium)")
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=executable, headless=True)
        loads, readies = [], []
        for _ in range(3):
            context = browser.new_context()  # a fresh cache every time: a first load
            page = context.new_page()
            sizes: list[int] = []
            page.on("requestfinished", lambda request: sizes.append(request.sizes()["responseBodySize"]
                                                                    + request.sizes()["responseHeadersSize"]))
            page.goto(base + "/")
            page.wait_for_selector("body[data-ready='1']")
            readies.append(float(page.get_attribute("body", "data-ready-ms")) / 1000)
            loads.append(sum(sizes))
            context.close()

        page = browser.new_page(viewport={"width": 1200, "height": 900})
        page.goto(base + "/")
        page.wait_for_selector("body[data-ready='1']")
        page.fill("#board-size", "20")
        page.select_option("#num-players", "4")
        page.click("#start")
        page.wait_for_selector("#game[data-state='human']")
        layout = page.request.get(f"{base}/api/pieces?board_size=20").json()
        runs = sorted(((o["first_action"], o["count"], p["id"], o["id"], o["down"], o["cells"][0])
                       for p in layout["pieces"] for o in p["orientations"] if o["count"]))
        rng = random.Random(1)
        click_ms = []
        while len(click_ms) < moves:
            state = page.get_attribute("#game", "data-state")
            if state != "human":
                page.click("#again")
                page.click("#start")
                page.wait_for_selector("#game[data-state='human']")
                continue
            game = page.request.get(f"{base}/api/games/{page.get_attribute('#game', 'data-game-id')}").json()
            action = rng.choice(game["legal"])
            first, _, piece, orientation, down, (hx, hy) = next(r for r in reversed(runs) if r[0] <= action)
            x, y = (action - first) // down, (action - first) % down
            page.click(f"#tray button[data-piece='{piece}']")
            while page.get_attribute("#board", "data-orientation") != str(orientation):
                page.keyboard.press("r")
            box = page.locator("#board").bounding_box()
            cell = box["width"] / 20.2
            point = (box["x"] + (x + hx + 0.6) * cell, box["y"] + (y + hy + 0.6) * cell)
            page.mouse.move(*point)
            plies = int(page.get_attribute("#game", "data-plies"))
            page.evaluate("() => { delete document.body.dataset.lastMoveMs; }")
            page.mouse.click(*point)
            page.wait_for_function(f"() => document.querySelector('#game').dataset.plies > {plies}"
                                   " && document.body.dataset.lastMoveMs !== undefined")
            click_ms.append(float(page.get_attribute("body", "data-last-move-ms")) / 1000)
        browser.close()
    return {"load_bytes": max(loads), "ready_s": max(readies), "click_median": statistics.median(click_ms),
            "click_p95": percentile(click_ms, 0.95), "click_max": max(click_ms)}


# ---------------------------------------------------------------------- main


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=15.0, help="length of each round of the load")
    parser.add_argument("--rounds", type=int, default=4, help="rounds of the load (at least 2)")
    parser.add_argument("--moves", type=int, default=40, help="human moves timed per latency figure")
    parser.add_argument("--no-browser", action="store_true", help="skip the figures from Chromium")
    args = parser.parse_args(argv)

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    server = start_server(port)
    try:
        print(f"web server on loopback ({base}), {os.cpu_count()} cores")
        timings = api_moves(base, 20, 4, ["human", "random", "random", "random"], args.moves, 1)
        seconds = [t for t, _ in timings]
        print("1. human move to the agents' replies, 20 x 20, 4 players, 3 random agents")
        line("API round trip: median / p95", f"{1000 * statistics.median(seconds):.1f} / "
             f"{1000 * percentile(seconds, 0.95):.1f} ms", "50 ms", percentile(seconds, 0.95) <= 0.05)
        line("API round trip: max", f"{1000 * max(seconds):.1f} ms", "50 ms", max(seconds) <= 0.05)

        mcts = api_moves(base, 10, 2, ["human", {"agent": "mcts", "simulations": 200}], max(10, args.moves // 4), 2)
        replies = [t / n for t, n in mcts if n]
        print("2. mcts reply at 200 simulations, 10 x 10, 2 players")
        line("per reply: median / max", f"{1000 * statistics.median(replies):.0f} / {1000 * max(replies):.0f} ms",
             "500 ms", max(replies) <= 0.5)

        print(f"3. {args.clients} clients at once, whole 20 x 20 games against 3 random agents, "
              f"{args.seconds:g} s a round")
        memory = [resident_mb(server.pid)]
        for number in range(1, args.rounds + 1):
            busy = cpu_seconds(server.pid)
            latencies, errors, games = load_round(base, args.clients, args.seconds, number)
            busy = cpu_seconds(server.pid) - busy
            loaded = resident_mb(server.pid)
            left = wait_for_expiry(base)
            memory += [loaded, resident_mb(server.pid)]
            p99 = percentile(latencies, 0.99)
            line(f"round {number}: moves, games finished, errors", f"{len(latencies)}, {sum(games)}, {len(errors)}",
                 "no error", not errors)
            line(f"round {number}: move latency p50 / p95 / p99", f"{1000 * percentile(latencies, 0.5):.1f} / "
                 f"{1000 * percentile(latencies, 0.95):.1f} / {1000 * p99:.1f} ms", "200 ms", p99 <= 0.2)
            line(f"round {number}: server CPU time per move", f"{1000 * busy / max(1, len(latencies)):.2f} ms", "",
                 None)
            line(f"round {number}: live games once idle for {IDLE_TIMEOUT} s", str(left), "0", left == 0)
            if errors:
                print(f"     first error: {errors[0]}")
        line("server memory at start", f"{memory[0]:.0f} MB", "", None)
        for number in range(1, args.rounds + 1):
            line(f"server memory: loaded / expired (round {number})",
                 f"{memory[2 * number - 1]:.0f} / {memory[2 * number]:.0f} MB", "", None)
        line(f"growth from round 1 to round {args.rounds}, after expiry", f"{memory[-1] - memory[2]:+.1f} MB", "",
             None)
        growth = memory[-1] - memory[-3]
        line(f"growth from round {args.rounds - 1} to round {args.rounds}, after expiry", f"{growth:+.1f} MB",
             "flat (< 10 MB)", growth < 10)

        if not args.no_browser:
            figures = browser_figures(base, max(10, args.moves // 2))
            print("4. the page in headless Chromium")
            line("first load: bytes over the wire (largest of 3)", f"{figures['load_bytes'] / 1024:.1f} KB",
                 "300 KB", figures["load_bytes"] <= 300 * 1024)
            line("first load: ready for input (slowest of 3)", f"{1000 * figures['ready_s']:.0f} ms", "1 s",
                 figures["ready_s"] <= 1)
            line("click to the board with the replies: median / p95", f"{1000 * figures['click_median']:.1f} / "
                 f"{1000 * figures['click_p95']:.1f} ms", "50 ms", figures["click_p95"] <= 0.05)
    finally:
        server.terminate()
        server.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
