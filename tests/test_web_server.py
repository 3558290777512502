"""The web server as a process serves it: the Host check (IPv6 included), the address it
prints, the lanes its games are played on, its collector settings and its encodings.
"""

from __future__ import annotations

import gc
import json
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("starlette")
from starlette.responses import JSONResponse  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402

from cornex_gym import agents, records  # noqa: E402
from cornex_gym.core import CornexGame, _engine_debug  # noqa: E402
from cornex_gym.web import app as web_app  # noqa: E402
from cornex_gym.web.app import GameResponse, create_app, is_loopback, loopback_hosts, url_of  # noqa: E402
from cornex_gym.web.games import move_text  # noqa: E402

BASE = "http://127.0.0.1"


# ------------------------------------------------------------- Host header

HOSTS = [
    # (Host header, admitted by a server on a loopback address)
    ("127.0.0.1:8000", True),
    ("localhost", True),
    ("LocalHost:8000", True),
    ("[::1]:8000", True),
    ("[::1]", True),
    ("[0:0:0:0:0:0:0:1]:8000", True),  # the same address written out in full
    ("::1", False),  # an IPv6 address is written in brackets in a Host header
    ("::1:8000", False),
    ("[::1", False),
    ("[::2]:8000", False),
    ("[not:an:address]", False),
    ("cornex.example", False),
    ("127.0.0.1.cornex.example", False),
    ("localhost@cornex.example", False),
    ("localhost:8000/x", False),
    ("", False),
]


@pytest.mark.parametrize("listening", ["127.0.0.1", "::1"])
def test_a_loopback_server_admits_loopback_host_names_only(listening):
    with TestClient(create_app(allowed_hosts=loopback_hosts(listening)), base_url=BASE) as client:
        for header, admitted in HOSTS:
            response = client.get("/api/agents", headers={"host": header})
            assert response.status_code == (200 if admitted else 400), header
            # Refused or not, the answer keeps the page's security headers.
            assert response.headers["x-frame-options"] == "DENY", header


def test_a_server_on_another_address_admits_any_host_name():
    assert loopback_hosts("0.0.0.0") is None and loopback_hosts("::") is None
    with TestClient(create_app(allowed_hosts=None), base_url=BASE) as client:
        assert client.get("/api/agents", headers={"host": "cornex.example:8000"}).status_code == 200


@pytest.mark.parametrize(("host", "loopback", "url"), [
    ("127.0.0.1", True, "http://127.0.0.1:8000/"),
    ("127.4.5.6", True, "http://127.4.5.6:8000/"),
    ("localhost", True, "http://localhost:8000/"),
    ("::1", True, "http://[::1]:8000/"),
    ("[::1]", True, "http://[::1]:8000/"),
    ("0:0:0:0:0:0:0:1", True, "http://[0:0:0:0:0:0:0:1]:8000/"),
    ("::", False, "http://[::]:8000/"),
    ("0.0.0.0", False, "http://0.0.0.0:8000/"),
    ("example.org", False, "http://example.org:8000/"),
])
def test_listening_addresses_are_told_apart_and_printed_as_urls(host, loopback, url):
    assert is_loopback(host) is loopback
    assert url_of(host, 8000) == url


def _ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not _ipv6_loopback(), reason="this machine has no IPv6 loopback")
def test_the_serve_command_listens_on_the_ipv6_loopback():
    import httpx2

    with socket.socket(socket.AF_INET6) as sock:
        sock.bind(("::1", 0))
        port = sock.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "cornex_gym", "serve", "--host", "::1", "--port", str(port)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    base = f"http://[::1]:{port}"
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                page = httpx2.get(base + "/", timeout=2)
                break
            except httpx2.HTTPError:
                assert server.poll() is None and time.monotonic() < deadline, server.stderr.read() if server.stderr else ""
                time.sleep(0.1)
        assert page.status_code == 200 and "<svg id=\"board\"" in page.text
        game = httpx2.post(base + "/api/games", json={"board_size": 7, "num_players": 2, "seed": 3}, timeout=10)
        assert game.status_code == 201
        moved = httpx2.post(f"{base}/api/games/{game.json()['id']}/moves", json={"action": game.json()["legal"][0]},
                            timeout=10)
        assert moved.status_code == 200 and len(moved.json()["history"]) >= 2
        assert httpx2.get(base + "/api/agents", headers={"host": "cornex.example"}, timeout=2).status_code == 400
    finally:
        server.terminate()
        printed, _ = server.communicate(timeout=10)
    assert f"serving on http://[::1]:{port}/ ".encode() in printed


# ------------------------------------------------------------------ lanes


def _blocking_agent(started: threading.Event, release: threading.Event):
    def factory(seed=None):
        def play(game, player):
            started.set()
            release.wait(10)
            return int(np.flatnonzero(game.get_valid_actions(player))[0])
        return play
    return factory


@pytest.mark.parametrize("name", ["random", "waits"])
def test_an_agent_that_is_not_the_packages_own_quick_agent_holds_up_no_quick_game(name):
    """Quick games share one thread: an agent registered under a quick agent's name, or a new one,
    must still be played on the shared pool, or one slow move would stall every quick game."""
    started, release = threading.Event(), threading.Event()
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(agents.POLICIES, name, _blocking_agent(started, release))
        with TestClient(create_app(), base_url=BASE) as client:
            slow = client.post("/api/games", json={"board_size": 7, "num_players": 2, "seats": ["human", name]}).json()
            quick = client.post("/api/games", json={"board_size": 7, "num_players": 2,
                                                    "seats": ["human", "greedy"]}).json()
            result = {}
            mover = threading.Thread(target=lambda: result.setdefault("slow", client.post(
                f"/api/games/{slow['id']}/moves", json={"action": slow["legal"][0]})))
            mover.start()
            try:
                assert started.wait(10)
                begun = time.perf_counter()
                answer = client.post(f"/api/games/{quick['id']}/moves", json={"action": quick["legal"][0]})
                waited = time.perf_counter() - begun
                created = client.post("/api/games", json={"board_size": 7, "num_players": 2,
                                                          "seats": ["greedy", "human"]})
            finally:
                release.set()
                mover.join(10)
            assert answer.status_code == 200 and created.status_code == 201 and waited < 5
            assert result["slow"].status_code == 200


def test_the_collector_is_tuned_while_a_server_runs_and_restored_after_the_last():
    before = gc.get_threshold()
    with TestClient(create_app(), base_url=BASE):
        assert gc.get_threshold() == web_app.SERVER_GC_THRESHOLD and gc.get_freeze_count() > 0
        with TestClient(create_app(), base_url=BASE):
            pass
        assert gc.get_threshold() == web_app.SERVER_GC_THRESHOLD  # the other server still runs
    assert gc.get_threshold() == before and gc.get_freeze_count() == 0


# -------------------------------------------------------------- encodings


@pytest.mark.parametrize("content", [
    {"id": "x", "legal": list(range(0, 3000, 7)), "game_over": False, "ranking": None, "seed": 2**63 - 1},
    {"text": "é ü ∞ 𝄞", "nested": [[1, 2], {"a": True}]},
    {"big": 2**70},  # beyond 64 bits: the standard encoder writes it
])
def test_game_objects_are_encoded_as_the_standard_encoder_would(content):
    assert GameResponse(content).body == JSONResponse(content).body
    assert json.loads(GameResponse(content).body) == content


def test_the_notation_of_the_web_games_is_the_records_and_builds_no_move_list():
    for size in (1, 5, 20):
        game, reference = CornexGame(board_size=size, num_players=2), CornexGame(board_size=size, num_players=2)
        for action in range(game.num_actions):
            assert move_text(game, action) == records.move_to_text(reference, action)
    # A whole game through the API: asking the engine for a Move would build the list of
    # every move of the game (megabytes a game), which its next legality query verifies.
    checked = _engine_debug.action_space_verifications()
    with TestClient(create_app(), base_url=BASE) as client:
        game = client.post("/api/games", json={"board_size": 9, "num_players": 4, "seed": 1,
                                               "seats": ["human", "random", "greedy", "random"]}).json()
        while not game["game_over"]:
            game = client.post(f"/api/games/{game['id']}/moves", json={"action": game["legal"][-1]}).json()
            assert all(reply["text"] for reply in game["replies"])
    assert _engine_debug.action_space_verifications() == checked
