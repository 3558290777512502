"""The web server's JSON API through an ASGI test client: every endpoint, every refusal.

A refused request must answer with its 4xx status and a message, and leave
the game exactly as it was (checked by comparing the game object before and
after).
"""

from __future__ import annotations

import json
import os
import threading
import time

import numpy as np
import pytest

pytest.importorskip("starlette")
from starlette.testclient import TestClient  # noqa: E402

from cornex_gym import records  # noqa: E402
from cornex_gym.core import CornexGame  # noqa: E402
from cornex_gym.web.app import MAX_BODY, create_app  # noqa: E402
from cornex_gym.web.games import GameStore, LiveGame, WebError  # noqa: E402
from dataset_helpers import make_dataset  # noqa: E402
from deadline import deadline  # noqa: E402

BASE = "http://127.0.0.1"


@pytest.fixture
def client():
    with TestClient(create_app(), base_url=BASE) as test_client:
        yield test_client


def new_game(client, **config):
    body = {"board_size": 7, "num_players": 2, "seed": 11, "seats": ["human", "random"], **config}
    response = client.post("/api/games", json=body)
    assert response.status_code == 201, response.text
    return response.json()


def play_out(client, game, choose=lambda legal: legal[0]):
    """Play the human seat's moves until the game ends; returns the last game object."""
    while not game["game_over"]:
        response = client.post(f"/api/games/{game['id']}/moves", json={"action": choose(game["legal"])})
        assert response.status_code == 200, response.text
        game = response.json()
    return game


def engine_replay(game):
    """The game's moves replayed on a fresh engine game, as the record's turn flow plays them."""
    config = game["config"]
    engine = CornexGame(board_size=config["board_size"], num_players=config["num_players"],
                        corner_rule=config["corner_rule"])
    recorder = records.GameRecorder(engine)
    for action in game["history"]:
        recorder.play(action)
    return engine


# ---------------------------------------------------------------- playing


def test_a_whole_game_against_an_agent_follows_the_engine(client):
    game = new_game(client)
    assert game["legal"] and game["current_player"] == 0 and game["history"] == []
    assert game["start_corners"] == [[0, 0], [6, 6]]
    seen_replies = 0
    while not game["game_over"]:
        engine = engine_replay(game)
        # The legal list is the engine's mask of the mover, exactly.
        assert game["legal"] == np.flatnonzero(engine.get_valid_actions(game["current_player"])).tolist()
        assert game["scores"] == [p.score for p in engine.players]
        plies = len(game["history"])
        game = client.post(f"/api/games/{game['id']}/moves", json={"action": game["legal"][-1]}).json()
        # The human's move, then the agent's replies until the human is to move again (or the end).
        assert len(game["history"]) == plies + 1 + len(game["replies"])
        assert all(reply["player"] == 1 for reply in game["replies"])
        seen_replies += len(game["replies"])
    engine = engine_replay(game)
    assert engine.game_over and game["legal"] is None and seen_replies > 0
    assert game["scores"] == [p.score for p in engine.players]
    top = max(game["scores"])
    assert game["ranking"][0]["score"] == top and game["ranking"][0]["rank"] == 1
    assert client.get(f"/api/games/{game['id']}").json()["history"] == game["history"]


def test_a_move_in_notation_is_the_same_as_its_action_id(client):
    game = new_game(client)
    by_text = new_game(client)
    action = game["legal"][3]
    text = records.move_to_text(CornexGame(board_size=7, num_players=2), action)
    after_id = client.post(f"/api/games/{game['id']}/moves", json={"action": action}).json()
    after_text = client.post(f"/api/games/{by_text['id']}/moves", json={"text": text}).json()
    # Same seed, same agent: the same replies too.
    assert after_id["history"] == after_text["history"] and after_id["history"][0] == action


def test_agents_seated_first_reply_before_the_human_and_games_of_agents_step_one_move_at_a_time(client):
    game = new_game(client, num_players=3, seats=["greedy", "random", "human"])
    assert game["movers"] == [0, 1] and game["current_player"] == 2 and game["legal"]

    watched = new_game(client, seats=["random", {"agent": "mcts", "simulations": 8}])
    assert watched["history"] == [] and watched["legal"] is None
    for expected in (1, 2):
        watched = client.post(f"/api/games/{watched['id']}/moves", json={"agent": True}).json()
        assert len(watched["history"]) == expected and len(watched["replies"]) == 1


def test_the_same_seed_and_seats_replay_the_same_game(client):
    first = play_out(client, new_game(client, seed=5))
    second = play_out(client, new_game(client, seed=5))
    assert first["history"] == second["history"]


def test_undo_takes_back_the_human_move_and_the_replies_after_it(client):
    game = new_game(client)
    assert not game["can_undo"]
    once = client.post(f"/api/games/{game['id']}/moves", json={"action": game["legal"][0]}).json()
    twice = client.post(f"/api/games/{game['id']}/moves", json={"action": once["legal"][0]}).json()
    undone = client.post(f"/api/games/{game['id']}/undo").json()
    assert undone["history"] == once["history"] and undone["legal"] == once["legal"]
    assert undone["scores"] == once["scores"] and undone["can_undo"]
    back = client.post(f"/api/games/{game['id']}/undo").json()
    assert back["history"] == [] and not back["can_undo"]
    assert twice["history"][: len(once["history"])] == once["history"]
    # Undo works after the end too, and the game goes on from there.
    over = play_out(client, back)
    reopened = client.post(f"/api/games/{game['id']}/undo").json()
    assert not reopened["game_over"] and len(reopened["history"]) < len(over["history"])


def test_the_record_replays_to_the_final_scores_and_the_replay_endpoint_reads_it(client):
    game = play_out(client, new_game(client))
    response = client.get(f"/api/games/{game['id']}/record")
    assert response.status_code == 200 and "attachment" in response.headers["content-disposition"]
    record = records.GameRecord.from_dict(response.json())
    assert record.actions == game["history"] and record.players == game["movers"]
    assert record.scores == game["scores"] and record.agents == ["human", "random"] and record.seed == 11
    assert [p.score for p in record.replay().players] == game["scores"]

    replay = client.post("/api/replays", json=response.json()).json()
    assert [m["action"] for m in replay["moves"]] == game["history"]
    assert [m["text"] for m in replay["moves"]] == record.move_texts()
    assert len(replay["positions"]) == len(game["history"]) + 1
    assert replay["positions"][0]["scores"] == [0, 0] and replay["positions"][-1]["scores"] == game["scores"]
    assert replay["scores"] == game["scores"] and replay["game_over"]
    assert replay["layout"]["num_actions"] == game["config"]["num_actions"]


def test_an_unfinished_record_has_no_scores_and_replays_as_far_as_it_goes(client):
    game = new_game(client)
    client.post(f"/api/games/{game['id']}/moves", json={"action": game["legal"][0]})
    record = client.get(f"/api/games/{game['id']}/record").json()
    assert record["scores"] is None
    replay = client.post("/api/replays", json=record).json()
    assert not replay["game_over"] and replay["ranking"] is None and len(replay["moves"]) == 2


# ------------------------------------------------------------------ pieces


def test_pieces_give_every_orientation_with_the_engine_numbering():
    app = create_app()
    with TestClient(app, base_url=BASE) as client:
        layout = client.get("/api/pieces?board_size=9").json()
    game = CornexGame(board_size=9, num_players=1)
    assert layout["num_actions"] == game.num_actions
    assert [p["name"] for p in layout["pieces"]] == list(game.piece_set.piece_names)
    for action in range(0, game.num_actions, 7):
        move = game.get_move(action)
        orientation = layout["pieces"][move.piece_id]["orientations"][move.orientation_id]
        # The page's formula for an action id.
        assert orientation["first_action"] + move.x * orientation["down"] + move.y == action
        assert 0 <= move.x < orientation["across"] and 0 <= move.y < orientation["down"]


def cells(layout, pair):
    piece, orientation = pair
    return {tuple(c) for c in layout["pieces"][piece]["orientations"][orientation]["cells"]}


def normalised(squares):
    low_x, low_y = min(x for x, _ in squares), min(y for _, y in squares)
    return {(x - low_x, y - low_y) for x, y in squares}


def test_rotate_and_mirror_lead_only_to_orientations_the_piece_set_holds(client):
    layout = client.get("/api/pieces?board_size=20").json()
    mirrored_pieces = set()
    for piece in layout["pieces"]:
        for orientation in piece["orientations"]:
            here = cells(layout, (piece["id"], orientation["id"]))
            assert orientation["rotate"][0] == piece["id"]
            assert cells(layout, orientation["rotate"]) == normalised({(-y, x) for x, y in here})
            if orientation["mirror"] is not None:
                assert cells(layout, orientation["mirror"]) == normalised({(-x, y) for x, y in here})
                mirrored_pieces.add(piece["name"])
    # Pieces are never turned over: a piece whose mirror image is none of its turns has no
    # mirror, but for W5 and P5, each the other's mirror image, which a flip leads to.
    chiral = {"L4", "S4", "L5", "Y5", "N5", "Z5", "F5"}
    assert mirrored_pieces == {p["name"] for p in layout["pieces"]} - chiral
    names = [p["name"] for p in layout["pieces"]]
    w5, p5 = names.index("W5"), names.index("P5")
    assert {o["mirror"][0] for o in layout["pieces"][w5]["orientations"]} == {p5}
    assert {o["mirror"][0] for o in layout["pieces"][p5]["orientations"]} == {w5}


def test_agents_come_from_the_package_registry(monkeypatch, client):
    from cornex_gym import agents

    monkeypatch.setitem(agents.POLICIES, "always-first", lambda seed=None: (lambda game, player: int(
        np.flatnonzero(game.get_valid_actions(player))[0])))
    names = [a["name"] for a in client.get("/api/agents").json()["agents"]]
    assert names == list(agents.POLICIES)
    game = new_game(client, seats=["human", "always-first"])
    after = client.post(f"/api/games/{game['id']}/moves", json={"action": game["legal"][0]}).json()
    engine = engine_replay({**after, "history": after["history"][:1]})
    assert after["replies"][0]["action"] == np.flatnonzero(engine.get_valid_actions(1))[0]


def test_server_reports_its_sources_and_limits(client):
    info = client.get("/api/server").json()
    assert info["records"] is False and info["dataset"] is False and info["limits"]["max_games"] == 200


# ----------------------------------------------------------------- refusals


BAD_GAMES = [
    ({"board_size": 0}, 400, "board_size"),
    ({"board_size": 33}, 400, "board_size"),
    ({"board_size": "7"}, 400, "board_size"),
    ({"board_size": True}, 400, "board_size"),
    ({"num_players": 5, "seats": ["human"] * 5}, 400, "num_players"),
    ({"corner_rule": "yes"}, 400, "corner_rule"),
    ({"seed": -1}, 400, "seed"),
    ({"seed": 2**63}, 400, "seed"),
    ({"seed": 1.5}, 400, "seed"),
    ({"seats": ["human"]}, 400, "seats"),
    ({"seats": "human,random"}, 400, "seats"),
    ({"seats": ["human", "alphazero"]}, 400, "agent"),
    ({"seats": ["human", {"agent": "random", "simulations": 5}]}, 400, "takes no option"),
    ({"seats": ["human", {"agent": "mcts", "simulations": 0}]}, 400, "simulations"),
    ({"seats": ["human", {"agent": "mcts", "simulations": 2001}]}, 400, "simulations"),
    ({"seats": ["human", {"agent": "mcts", "depth": 3}]}, 400, "takes no option"),
    ({"seats": [{"agent": "human", "simulations": 3}, "random"]}, 400, "human seat"),
    ({"seats": [None, "random"]}, 400, "seat 0"),
    ({"players": 2}, 400, "unknown field"),
]


@pytest.mark.parametrize("change, status, words", BAD_GAMES)
def test_bad_new_games_are_refused_and_none_is_made(client, change, status, words):
    body = {"board_size": 7, "num_players": 2, "seats": ["human", "random"], **change}
    response = client.post("/api/games", json=body)
    assert response.status_code == status and words in response.json()["error"]
    assert len(client.app.state.store) == 0


@pytest.mark.parametrize("body, status, words", [
    ({"action": -1}, 400, "action"),
    ({"action": 2349}, 400, "action"),
    ({"action": "0"}, 400, "action"),
    ({"action": True}, 400, "action"),
    ({"action": 0.0}, 400, "action"),
    ({"text": "Q9:0@0,0"}, 400, "unknown piece"),
    ({"text": "L4:7@0,0"}, 400, "orientations"),
    ({"text": "L4:0@9,9"}, 400, "does not fit"),
    ({"text": "L4"}, 400, "expected"),
    ({"text": 5}, 400, "text"),
    ({"text": "x" * 65}, 400, "64"),
    ({"action": 0, "text": "I1:0@0,0"}, 400, "one of"),
    ({}, 400, "one of"),
    ({"agent": True}, 409, "human"),
    ({"agent": 1}, 400, "'agent' must be true"),
    ({"move": 0}, 400, "unknown field"),
    ([0], 400, "JSON object"),
    ({"text": "I1:0@3,3"}, 409, "not legal"),  # the corner rule: the first move is at (0, 0)
    ({"action": 48}, 409, "not legal"),  # I1 on the other seat's corner
])
def test_bad_moves_are_refused_and_change_nothing(client, body, status, words):
    game = new_game(client)
    response = client.post(f"/api/games/{game['id']}/moves", json=body)
    assert response.status_code == status, response.text
    assert words in response.json()["error"]
    assert client.get(f"/api/games/{game['id']}").json() == game


def test_moves_out_of_turn_or_after_the_end_are_refused(client):
    watched = new_game(client, seats=["random", "random"])
    response = client.post(f"/api/games/{watched['id']}/moves", json={"action": 0})
    assert response.status_code == 409 and "agent 'random'" in response.json()["error"]
    over = play_out(client, new_game(client))
    over.pop("replies")
    response = client.post(f"/api/games/{over['id']}/moves", json={"action": 0})
    assert response.status_code == 409 and "over" in response.json()["error"]
    assert client.get(f"/api/games/{over['id']}").json() == over


@pytest.mark.parametrize("seats, words", [
    (["random", "random"], "one human"),
    (["human", "human"], "one human"),
    (["human", "random"], "no human move"),
])
def test_undo_is_refused_where_there_is_nothing_or_no_one_to_undo_for(client, seats, words):
    game = new_game(client, seats=seats)
    response = client.post(f"/api/games/{game['id']}/undo")
    assert response.status_code == 409 and words in response.json()["error"]
    assert client.get(f"/api/games/{game['id']}").json() == game


@pytest.mark.parametrize("method, path", [
    ("GET", "/api/games/{bad}"),
    ("POST", "/api/games/{bad}/moves"),
    ("POST", "/api/games/{bad}/undo"),
    ("GET", "/api/games/{bad}/record"),
])
@pytest.mark.parametrize("bad", ["A" * 16, "short", "../../etc/passwd", "%2e%2e%2fetc", "A" * 200])
def test_unknown_or_malformed_game_ids_are_not_found(client, method, path, bad):
    response = client.request(method, path.format(bad=bad), json={"action": 0} if method == "POST" else None)
    assert response.status_code == 404 and response.json()["error"]


@pytest.mark.parametrize("headers, content, status", [
    ({"content-type": "text/plain"}, b'{"board_size": 7}', 415),
    ({}, b'{"board_size": 7}', 415),
    ({"content-type": "application/json"}, b"{", 400),
    ({"content-type": "application/json"}, b'{"seed": NaN}', 400),
    ({"content-type": "application/json"}, b"[" * 100_00 + b"]" * 100_00, 413),
    ({"content-type": "application/json"}, b"[" * 5000 + b"]" * 5000, 400),
    ({"content-type": "application/json"}, b"\xff\xfe", 400),
    ({"content-type": "application/json"}, b'{"seats": "' + b"a" * (MAX_BODY + 1) + b'"}', 413),
    ({"content-type": "application/json", "content-length": "99999999"}, b"{}", 413),
    # More digits than Python converts to an integer.
    ({"content-type": "application/json", "content-length": "9" * 5000}, b"{}", 413),
])
def test_bodies_that_are_not_small_json_are_refused(client, headers, content, status):
    response = client.post("/api/games", content=content, headers=headers)
    assert response.status_code == status and response.json()["error"]
    assert len(client.app.state.store) == 0


@pytest.mark.parametrize("query, status", [
    ("board_size=0", 400), ("board_size=65", 400), ("board_size=x", 400), ("board_size=-3", 400),
    ("board_size=7&pieces=1", 400), ("board_size=1000000000000", 400), ("board_size=%C2%B2", 400),
])
def test_bad_piece_queries_are_refused(client, query, status):
    response = client.get(f"/api/pieces?{query}")
    assert response.status_code == status and "board_size" in response.json()["error"]


def test_unknown_endpoints_and_methods_answer_in_json(client):
    assert client.get("/api/nothing").status_code == 404
    response = client.delete("/api/games")
    assert response.status_code == 405 and response.json()["error"]
    assert client.get("/static/../games.py").status_code == 404


def test_requests_for_another_host_name_are_refused():
    # A page of another site that resolves its own name to this machine cannot use the API.
    with TestClient(create_app(), base_url="http://attacker.example") as client:
        assert client.get("/api/agents").status_code == 400
    with TestClient(create_app(allowed_hosts=None), base_url="http://attacker.example") as client:
        assert client.get("/api/agents").status_code == 200


def test_pages_carry_headers_that_keep_them_to_their_own_files(client):
    page = client.get("/")
    assert page.status_code == 200 and "<svg id=\"board\"" in page.text
    policy = page.headers["content-security-policy"]
    assert "default-src 'self'" in policy and "frame-ancestors 'none'" in policy
    assert page.headers["x-content-type-options"] == "nosniff"
    for name in ("main.js", "play.js", "replay.js", "board.js", "api.js", "style.css"):
        assert client.get(f"/static/{name}").status_code == 200
    # Nothing the page loads comes from elsewhere.
    assert "http" not in page.text.replace("http://www.w3.org", "")


# ----------------------------------------------------------------- replays


def finished_record(seed=2):
    game = CornexGame(board_size=7, num_players=2)
    recorder = records.GameRecorder(game, seed=seed, agents=["random", "random"])
    from cornex_gym.agents import RandomAgent

    recorder.play_out([RandomAgent(seed), RandomAgent(seed + 1)])
    return recorder.record().to_dict()


def damaged(change):
    record = finished_record()
    change(record)
    return record


@pytest.mark.parametrize("record, words", [
    (damaged(lambda r: r.update(format="something")), "not a game record"),
    (damaged(lambda r: r.update(version=2)), "version"),
    (damaged(lambda r: r["actions"].__setitem__(1, r["actions"][0])), "not legal"),
    (damaged(lambda r: r["players"].__setitem__(0, 1)), "to move"),
    (damaged(lambda r: r.update(scores=[0, 0])), "scores"),
    (damaged(lambda r: r.update(actions=r["actions"][:-1], players=r["players"][:-1])), "do not end"),
    (damaged(lambda r: r["config"].update(board_size=65)), "board_size"),
    (damaged(lambda r: r["config"].update(num_actions=5)), "actions"),
    (damaged(lambda r: r["config"].update(num_players=0, num_actions=None)), "players"),
    (damaged(lambda r: r["config"].update(
        pieces=[{"name": None, "squares": [[0, 0]]}] * 200, board_size=64, num_actions=None)), "too large"),
    # Small action spaces of sets that would still take the server seconds and hundreds of megabytes.
    (damaged(lambda r: r["config"].update(
        pieces=[{"name": None, "squares": [[0, 0]]}] * 1000, board_size=1, num_actions=None)), "too large"),
    (damaged(lambda r: r["config"].update(
        pieces=[{"name": None, "squares": [[x, 0] for x in range(5000)]}], num_actions=None)), "too large"),
    ([], "not a game record"),
])
def test_records_that_do_not_replay_are_refused(client, record, words):
    response = client.post("/api/replays", json=record)
    assert response.status_code == 400, response.text
    assert words in response.json()["error"]


def test_a_record_of_custom_pieces_replays_with_its_own_layout(client):
    from cornex_gym.core import Piece, PieceSet

    pieces = PieceSet([Piece("A", [(0, 0), (1, 0)]), Piece("B", [(0, 0), (0, 1), (0, 2), (1, 0)]),
                       Piece("C", [(0, 0), (1, 0), (1, 1), (1, 2)])])
    game = CornexGame(board_size=5, num_players=2, pieces=pieces)
    recorder = records.GameRecorder(game)
    from cornex_gym.agents import RandomAgent

    recorder.play_out([RandomAgent(0), RandomAgent(1)])
    replay = client.post("/api/replays", json=recorder.record().to_dict())
    assert replay.status_code == 200
    layout = replay.json()["layout"]
    assert [p["name"] for p in layout["pieces"]] == ["A", "B", "C"]
    assert layout["num_actions"] == game.num_actions
    # B and C are mirror images of each other: here a flip leads to the other piece.
    assert [o["mirror"][0] for o in layout["pieces"][1]["orientations"]] == [2] * 4
    assert layout["pieces"][0]["orientations"][0]["mirror"] == [0, 0]


def test_a_replay_body_is_capped_in_size(client):
    record = finished_record()
    record["metadata"] = {"padding": "x" * (1024 * 1024)}
    response = client.post("/api/replays", json=record)
    assert response.status_code == 413


# ----------------------------------------------------- record folder, dataset


@pytest.fixture
def record_folder(tmp_path):
    folder = tmp_path / "records"
    folder.mkdir()
    (folder / "one.json").write_text(json.dumps(finished_record(2)))
    (folder / "two.json").write_text(json.dumps(finished_record(3)))
    (folder / "broken.json").write_text("{not json")
    (folder / "notes.txt").write_text("not a record")
    (folder / "inner").mkdir()
    (folder / "inner" / "three.json").write_text(json.dumps(finished_record(4)))
    secret = tmp_path / "secret.json"
    secret.write_text(json.dumps(finished_record(5)))
    (folder / "link.json").symlink_to(secret)
    # A name whose bytes are no UTF-8 (Python holds them as surrogates, which JSON cannot encode).
    (folder / os.fsdecode(b"latin-\xe9.json")).write_text(json.dumps(finished_record(6)))
    return folder


def test_the_record_folder_lists_its_own_files_and_opens_only_those(record_folder):
    with TestClient(create_app(records_dir=record_folder), base_url=BASE) as client:
        assert client.get("/api/records").json()["records"] == ["broken.json", "one.json", "two.json"]
        replay = client.get("/api/records/one.json").json()
        assert replay["moves"] and replay["game_over"]
        assert client.get("/api/records/broken.json").status_code == 400
        for name in ("link.json", "notes.txt", "inner/three.json", "..%2Fsecret.json", "inner%2Fthree.json",
                     "%2Fetc%2Fpasswd", "missing.json"):
            response = client.get(f"/api/records/{name}")
            assert response.status_code == 404, name
        assert client.get("/api/server").json()["records"] is True


def _link_to_secret(path):
    path.symlink_to(path.parent.parent / "secret.json")


@pytest.mark.parametrize("replace", [_link_to_secret, os.mkfifo], ids=["link", "fifo"])
def test_a_record_replaced_after_it_was_listed_is_not_followed_nor_waited_for(record_folder, monkeypatch, replace):
    from cornex_gym.web.sources import RecordFolder

    folder = RecordFolder(record_folder)
    listed = folder.listing()
    (record_folder / "one.json").unlink()
    replace(record_folder / "one.json")
    monkeypatch.setattr(folder, "listing", lambda: listed)  # as if it changed between the listing and the read
    with deadline(10), pytest.raises(WebError) as refused:
        folder.replay("one.json")
    assert refused.value.status == 404 and "cannot be read" in refused.value.message


def test_without_the_folders_their_endpoints_are_not_found(client):
    for path in ("/api/records", "/api/records/one.json", "/api/datasets/games", "/api/datasets/games/0"):
        response = client.get(path)
        assert response.status_code == 404 and "started without" in response.json()["error"]


@pytest.fixture(scope="module")
def dataset_dir(tmp_path_factory):
    return make_dataset(tmp_path_factory.mktemp("dataset"))


def test_dataset_games_are_listed_with_filters_and_replay(dataset_dir):
    from cornex_gym.dataset import load_game

    with TestClient(create_app(dataset=dataset_dir), base_url=BASE) as client:
        listing = client.get("/api/datasets/games").json()
        assert listing["total"] == 5 and [g["game_id"] for g in listing["games"]] == [0, 1, 2, 3, 4]
        assert listing["games"][0]["agents"] == ["random", "greedy"]
        assert client.get("/api/datasets/games?seed=9&agent=greedy").json()["total"] == 5
        assert client.get("/api/datasets/games?seed=8").json()["total"] == 0
        assert client.get("/api/datasets/games?agent=mcts").json()["total"] == 0
        page = client.get("/api/datasets/games?offset=3&limit=1").json()
        assert [g["game_id"] for g in page["games"]] == [3] and page["total"] == 5
        replay = client.get("/api/datasets/games/4").json()
        game = load_game(dataset_dir, 4)
        assert [m["action"] for m in replay["moves"]] == game.actions.tolist()
        assert replay["scores"] == game.scores.tolist()
        for path, status in [("/api/datasets/games/5", 404), ("/api/datasets/games/-1", 404),
                             ("/api/datasets/games/x", 404), ("/api/datasets/games?limit=0", 400),
                             ("/api/datasets/games?limit=201", 400), ("/api/datasets/games?seed=-1", 400),
                             ("/api/datasets/games?path=/etc", 400), ("/api/datasets/games?offset=1e3", 400),
                             ("/api/datasets/games?limit=%C2%B2", 400), ("/api/datasets/games/%C2%B2", 404)]:
            assert client.get(path).status_code == status, path


def test_a_folder_that_is_no_dataset_fails_at_start(tmp_path):
    from cornex_gym.dataset import DatasetError

    with pytest.raises(DatasetError):
        create_app(dataset=tmp_path)
    with pytest.raises(ValueError):
        create_app(records_dir=tmp_path / "missing")


# ------------------------------------------------------ caps, expiry, threads


def test_live_games_are_capped_and_expire_when_idle():
    now = [0.0]
    store = GameStore(max_games=2, idle_timeout=60, clock=lambda: now[0])
    body = {"board_size": 5, "num_players": 2, "seats": ["human", "random"]}
    first = store.create(body)
    store.create(body)
    with pytest.raises(Exception) as refused:
        store.create(body)
    assert refused.value.status == 503 and len(store) == 2
    now[0] = 30.0
    store.run(first["id"], LiveGame.snapshot)  # keeps the first one alive
    now[0] = 61.0
    store.create(body)  # the second expired and made room
    assert len(store) == 2 and store.run(first["id"], LiveGame.snapshot)["id"] == first["id"]
    now[0] = 200.0
    assert store.expire() == 2 and len(store) == 0
    with pytest.raises(Exception) as gone:
        store.run(first["id"], LiveGame.snapshot)
    assert gone.value.status == 404


def test_the_cap_on_live_games_answers_503_over_http():
    with TestClient(create_app(max_games=1), base_url=BASE) as client:
        new_game(client)
        response = client.post("/api/games", json={"board_size": 7, "num_players": 2})
        assert response.status_code == 503 and "most live games" in response.json()["error"]


def test_the_search_cap_is_the_servers_and_the_agents_take_their_options():
    with TestClient(create_app(max_simulations=50), base_url=BASE) as client:
        mcts = [a for a in client.get("/api/agents").json()["agents"] if a["name"] == "mcts"][0]
        assert mcts["options"]["simulations"] == {"default": 50, "min": 1, "max": 50}
        response = client.post("/api/games", json={"board_size": 7, "num_players": 2,
                                                   "seats": ["human", {"agent": "mcts", "simulations": 51}]})
        assert response.status_code == 400
        game = new_game(client, seats=["human", {"agent": "mcts", "simulations": 50}])
        assert game["seats"][1] == {"kind": "agent", "agent": "mcts", "simulations": 50}


def test_a_long_search_in_one_game_does_not_hold_up_another_game():
    """An agent's move runs on a worker thread: requests to other games are answered meanwhile."""
    release = threading.Event()
    started = threading.Event()

    def slow_agent(seed=None):
        def play(game, player):
            started.set()
            release.wait(10)
            return int(np.flatnonzero(game.get_valid_actions(player))[0])
        return play

    from cornex_gym import agents

    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(agents.POLICIES, "slow", slow_agent)
        with TestClient(create_app(), base_url=BASE) as client:
            slow = new_game(client, seats=["human", "slow"])
            other = new_game(client)
            result = {}
            mover = threading.Thread(target=lambda: result.setdefault("slow", client.post(
                f"/api/games/{slow['id']}/moves", json={"action": slow["legal"][0]})))
            mover.start()
            assert started.wait(10)
            begun = time.perf_counter()
            quick = client.post(f"/api/games/{other['id']}/moves", json={"action": other["legal"][0]})
            waited = time.perf_counter() - begun
            # The searching game itself answers one request at a time: a second one that waits
            # too long is refused, holding no worker thread.
            client.app.state.store.busy_wait = 0.2
            busy = client.get(f"/api/games/{slow['id']}")
            release.set()
            mover.join(10)
            assert quick.status_code == 200 and result["slow"].status_code == 200
            assert waited < 5  # answered while the other game's agent was still searching
            assert busy.status_code == 409 and "another request" in busy.json()["error"]
            assert client.get(f"/api/games/{slow['id']}").json()["history"] == result["slow"].json()["history"]


def test_the_serve_command_refuses_folders_that_are_not_there(tmp_path):
    import io

    from cornex_gym.cli import main

    err = io.StringIO()
    assert main(["serve", "--records", str(tmp_path / "none")], io.StringIO(), err) == 2
    assert "not a folder" in err.getvalue()
    err = io.StringIO()
    assert main(["serve", "--dataset", str(tmp_path)], io.StringIO(), err) == 1
    assert "cannot serve" in err.getvalue()


def test_the_serve_command_serves_the_packaged_page_on_loopback_only():
    import socket
    import subprocess
    import sys

    import httpx2

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "cornex_gym", "serve", "--port", str(port)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                page = httpx2.get(f"http://127.0.0.1:{port}/", timeout=2)
                break
            except httpx2.HTTPError:
                assert server.poll() is None and time.monotonic() < deadline, server.stderr.read() if server.stderr else ""
                time.sleep(0.1)
        assert page.status_code == 200 and "<svg id=\"board\"" in page.text
        assert httpx2.get(f"http://127.0.0.1:{port}/static/play.js").status_code == 200
        foreign = httpx2.get(f"http://127.0.0.1:{port}/api/agents", headers={"host": "cornex.example"})
        assert foreign.status_code == 400
    finally:
        server.terminate()
        server.wait(10)
    assert server.returncode is not None


def test_a_network_agent_refuses_a_game_it_was_not_trained_for(client):
    response = client.post("/api/games", json={"board_size": 7, "num_players": 2, "seats": ["human", "net"]})
    assert response.status_code == 400 and "cannot play this game" in response.json()["error"]
    response = client.post("/api/games", json={"board_size": 10, "num_players": 4,
                                               "seats": ["human", {"agent": "net", "simulations": 4}, "random", "random"]})
    assert response.status_code == 201, response.text
