"""Move notation, game records (write, read, replay), the arena and the record commands."""

from __future__ import annotations

import io
import json
import os
import types

import numpy as np
import pytest

from cornex_gym import arena, cli, records, render
from cornex_gym.agents import RandomAgent
from cornex_gym.core import CornexGame, Piece, PieceSet
from cornex_gym.search import State
from cornex_gym.vector import VectorGame
from deadline import deadline

CUSTOM = [("A", [(0, 0), (1, 0), (1, 1)]), ("A", [(0, 0)]), (None, [(0, 0), (0, 1), (0, 2)]), ("#0", [(0, 0), (1, 0)])]


def custom_set():
    return PieceSet([Piece(name, squares) for name, squares in CUSTOM])


CONFIGS = [
    dict(board_size=20, num_players=4),
    dict(board_size=7, num_players=3, corner_rule=False),
    dict(board_size=6, num_players=2),
    dict(board_size=5, num_players=1),
    dict(board_size=9, num_players=6),
    dict(board_size=6, num_players=4, pieces="custom"),
]


def new_game(config):
    config = dict(config)
    if config.get("pieces") == "custom":
        config["pieces"] = custom_set()
    return CornexGame(**config)


def recorded_game(config, seed):
    game = new_game(config)
    recorder = records.GameRecorder(game, seed=seed, agents=["random"] * game.num_players)
    agent = RandomAgent(seed)
    recorder.play_out([agent] * game.num_players)
    return game, recorder.record()


# ------------------------------------------------------------------- notation


def test_notation_of_known_moves_and_round_trip_over_every_action():
    game = CornexGame()
    for action, text in [(0, "I1:0@0,0"), (20, "I1:0@1,0"), (400, "I2:0@0,0"), (780, "I2:1@0,0"),
                         (27451, "P5:3@17,18")]:
        assert records.move_to_text(game, action) == text
        assert records.text_to_action(game, text) == action
    assert records.text_to_action(game, "  L4 : 1 @ 3 , 5 ") == records.text_to_action(game, "L4:1@3,5")
    for config in (dict(board_size=20), dict(board_size=6, pieces="custom")):
        game = new_game(config)
        texts = [records.move_to_text(game, a) for a in range(game.num_actions)]
        assert len(set(texts)) == game.num_actions
        assert [records.text_to_action(game, t) for t in texts] == list(range(game.num_actions))


def test_pieces_without_a_name_of_their_own_are_written_by_id():
    game = new_game(dict(board_size=6, pieces="custom"))
    labels = {records.move_to_text(game, a).split(":")[0] for a in range(game.num_actions)}
    # Two pieces share "A", one has no name, one is named like an id: all four by id.
    assert labels == {"#0", "#1", "#2", "#3"}


@pytest.mark.parametrize(
    "text, message",
    [
        ("L9:0@1,1", "unknown piece 'L9'"),
        ("L4:7@0,0", "orientations 0..3, not 7"),
        ("L4:-1@0,0", "orientations 0..3, not -1"),
        ("L4:0@19,19", "does not fit on the 20x20 board at (19, 19)"),
        ("L4:0@-1,0", "does not fit"),
        ("L4:0@99999999999,0", "does not fit"),
        ("L4@0,0", "no ':'"),
        ("L4:0", "no '@'"),
        ("L4:0@1", "must be X,Y"),
        ("L4:0@1,2,3", "must be X,Y"),
        ("L4:x@1,2", "the orientation must be an integer"),
        ("L4:0@1,y", "y must be an integer"),
        # Digits of other scripts are not the notation's (int() would read them).
        ("L4:0@\u0663,1", "x must be an integer"),
        ("L4:\uff11@1,1", "the orientation must be an integer"),
        ("#21:0@0,0", "no piece #21"),
        ("", "no '@'"),
        (42, "a move is a string"),
    ],
)
def test_bad_notation_says_what_is_wrong(text, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        records.text_to_action(CornexGame(), text)


@pytest.mark.parametrize("action", [27452, -1, True, 1.5, "3"])
def test_move_to_text_rejects_actions_outside_the_space(action):
    with pytest.raises(ValueError):
        records.move_to_text(CornexGame(), action)


# -------------------------------------------------------------------- records


@pytest.mark.parametrize("config", CONFIGS, ids=lambda c: "-".join(f"{k}={v}" for k, v in c.items()))
def test_record_round_trips_and_replays_every_ply(config):
    for seed in range(3):
        game, record = recorded_game(config, seed)
        assert game.game_over and record.scores == [p.score for p in game.players]
        back = records.GameRecord.from_json(record.to_json())
        assert back == record
        # Replaying reaches the recorded game at every ply, and ends on its scores.
        again = new_game(config)
        records.GameRecorder(again)
        for ply, position in enumerate(back.positions()):
            assert position.current_player == (back.players[ply] if ply < len(back) else game.current_player)
            np.testing.assert_array_equal(np.asarray(position.board.grid), np.asarray(again.board.grid))
            if ply < len(back):
                assert again.play_move(back.players[ply], back.actions[ply])
                again.next_player()
        final = back.replay()
        assert final.get_state() == game.get_state()
        np.testing.assert_array_equal(np.asarray(final.board.grid), np.asarray(game.board.grid))
        if all(isinstance(name, str) for name in game.piece_set.piece_names):  # what a State represents
            assert back.to_state().scores.tolist() == record.scores
        middle = back.replay(len(back) // 2)
        assert sum(p.score for p in middle.players) < sum(record.scores)
        assert back.replay(-len(back)).get_state() == new_game(config).get_state() or len(back) == 0


def test_record_fields_are_documented_and_plain_json():
    _, record = recorded_game(dict(board_size=6, num_players=4, pieces="custom"), 1)
    data = json.loads(record.to_json())
    assert list(data) == ["format", "version", "config", "seed", "agents", "actions", "players", "scores", "metadata"]
    for name in data:
        assert f"``{name}``" in records.__doc__
    assert data["config"]["pieces"][1] == {"name": "A", "squares": [[0, 0]]}
    assert json.loads(recorded_game(dict(board_size=5), 0)[1].to_json())["config"]["pieces"] is None


def damaged(change):
    _, record = recorded_game(dict(board_size=7, num_players=2), 0)
    data = record.to_dict()
    change(data)
    return data


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d.update(format="other"), "not a game record"),
        (lambda d: d.update(version=2), "version 2 is not supported"),
        # Equal to 1 in Python, but not the integer 1 the format writes.
        (lambda d: d.update(version=True), "version True is not supported"),
        (lambda d: d.update(version=1.0), "version 1.0 is not supported"),
        (lambda d: d["players"].pop(), "actions but"),
        (lambda d: d["actions"].__setitem__(0, "I1:0@0,0"), "'actions' must be a list of integers"),
        (lambda d: d["players"].__setitem__(0, 5), "seats 0..1"),
        (lambda d: d.update(scores=[1]), "1 scores for 2 players"),
        (lambda d: d["config"].update(board_size=-1), "board_size"),
        (lambda d: d["config"].update(corner_rule="yes"), "corner_rule"),
        (lambda d: d["config"].update(pieces=[{"name": 3, "squares": [[0, 0]]}]), "piece 0"),
        (lambda d: d["config"].update(pieces=[{"name": "x", "squares": []}]), "non-empty list"),
        (lambda d: d.update(seed="s"), "'seed'"),
        (lambda d: d.update(agents=["a"]), "'agents'"),
        (lambda d: d.update(metadata=[]), "'metadata'"),
    ],
)
def test_damaged_records_are_refused_when_read(change, message):
    with pytest.raises(ValueError, match=message):
        records.GameRecord.from_dict(damaged(change))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d["actions"].__setitem__(1, d["actions"][0]), "ply 1: action .* is not legal"),
        (lambda d: d["actions"].__setitem__(2, 10**6), "ply 2: action 1000000 is not legal"),
        (lambda d: d["players"].__setitem__(1, d["players"][0]), "ply 1: seat 1 is to move, the record says 0"),
        (lambda d: d["scores"].__setitem__(0, d["scores"][0] + 1), "replayed scores"),
        (lambda d: (d["actions"].pop(), d["players"].pop()), "do not end the game"),
        (lambda d: d["config"].update(num_actions=5), "gives 2349 actions, the record was made with 5"),
        (lambda d: (d["actions"].append(0), d["players"].append(0)), "already over"),
        # Each coordinate fits 32 bits, their difference does not.
        (lambda d: d["config"].update(pieces=[{"name": "I2", "squares": [[1 - 2**31, 0], [2**31 - 1, 0]]}]),
         "too far apart"),
        # A record of a few kilobytes describing a game of gigabytes is refused before it is built.
        (lambda d: d["config"].update(pieces=[{"name": None, "squares": [[0, 0]]}] * 1025, board_size=64,
                                      num_actions=None), "up to 4198400 actions on the 64x64 board"),
        (lambda d: d["config"].update(pieces=[{"name": None, "squares": [[x, 0] for x in range(2**16 + 1)]}],
                                      num_actions=None), "65537 squares in all"),
    ],
)
def test_records_that_break_the_rules_are_refused_at_replay(change, message):
    record = records.GameRecord.from_dict(damaged(change))
    with pytest.raises(ValueError, match=message):
        record.replay()


def test_bad_json_and_unrecordable_piece_sets():
    with pytest.raises(ValueError, match="invalid JSON"):
        records.GameRecord.from_json(b"{not json")
    with pytest.raises(ValueError, match="not a game record"):
        records.GameRecord.from_json("[1, 2]")
    with pytest.raises(ValueError, match="nested too deeply"):
        records.GameRecord.from_json("[" * 100_000)
    pieces = custom_set()
    pieces.get_orientations(0)[0].squares = [(0, 0)]
    with pytest.raises(ValueError, match="cannot be recorded"):
        records.config_of(CornexGame(board_size=6, pieces=pieces))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path: os.mkfifo(path), "is a FIFO, not a regular file"),  # would wait for a writer for ever
        (lambda path: path.symlink_to(os.devnull), "is a character device, not a regular file"),
        (lambda path: path.mkdir(), "Is a directory"),
    ],
    ids=["fifo", "device", "directory"],
)
def test_only_a_regular_file_is_read_as_a_record(tmp_path, make, message):
    make(tmp_path / "game.json")
    with deadline(10), pytest.raises((ValueError, IsADirectoryError), match=message):
        records.read_record(tmp_path / "game.json")


@pytest.mark.parametrize("pieces", [None, "custom"])
def test_records_of_native_rollouts_replay_into_games_and_states(pieces):
    named = PieceSet([Piece(name or "N", squares) for name, squares in CUSTOM])
    vector = VectorGame(2, board_size=7, num_players=3, pieces=named if pieces else None)
    rollout = vector.rollout(4, agents=("random", "greedy", "random"), seed=11)
    rebuilt = records.records_from_rollout(rollout, agents=["random", "greedy", "random"])
    assert [r.seed for r in rebuilt] == [{"entropy": 11, "spawn_key": [g]} for g in range(4)]
    for g, record in enumerate(rebuilt):
        back = records.GameRecord.from_json(record.to_json())
        game = back.replay()
        assert game.get_state() == rollout.game(g).get_state()
        state = back.to_state()
        assert state.history.tolist() == back.actions and state.hash == State.from_game(game).hash
        assert back.to_state(2).history.tolist() == back.actions[:2]


@pytest.mark.parametrize(
    "given, agents, expected",
    [
        ("greedy", None, ["greedy"] * 3),                             # one name for every seat
        (("random",), None, ["random"] * 3),
        (("random", "greedy", "greedy"), None, ["random", "greedy", "greedy"]),
        ("random", ["a", "b", "c"], ["a", "b", "c"]),                 # the caller's names win
    ],
)
def test_records_of_a_rollout_name_its_agents(given, agents, expected):
    rollout = VectorGame(0, board_size=6, num_players=3).rollout(2, agents=given, seed=1)
    if agents is None:
        assert rollout.agents == tuple(expected)
    rebuilt = records.records_from_rollout(rollout, agents=agents)
    assert [record.agents for record in rebuilt] == [expected, expected]
    assert records.GameRecord.from_json(rebuilt[0].to_json()).agents == expected


def test_records_of_columns_that_do_not_name_agents():
    rollout = VectorGame(0, board_size=6, num_players=3).rollout(1, agents="random", seed=1)
    columns = types.SimpleNamespace(**{name: getattr(rollout, name) for name in
                                       ("config", "actions", "players", "offsets", "scores", "seed", "first_game")})
    assert records.records_from_rollout(columns)[0].agents is None
    with pytest.raises(ValueError, match="one agent name per seat"):
        records.records_from_rollout(rollout, agents=["random", "greedy"])


# ---------------------------------------------------------------------- arena


def test_wilson_interval_and_rotated_seats():
    assert arena.wilson_interval(0, 0) == (0.0, 1.0)
    lo, hi = arena.wilson_interval(9, 10)
    assert lo == pytest.approx(0.5958, abs=1e-3) and hi == pytest.approx(0.9821, abs=1e-3)
    assert arena.wilson_interval(10, 10)[1] == pytest.approx(1.0) and arena.wilson_interval(0, 10)[0] == pytest.approx(0.0)
    assert arena.lineup(["mcts", "random"], 4) == ["mcts", "random", "random", "random"]
    # Over P games every lineup entry sits in every seat once.
    seats = np.array([arena.seating(4, g) for g in range(4)])
    assert all(sorted(seats[:, s]) == [0, 1, 2, 3] for s in range(4))
    assert all(sorted(row) == [0, 1, 2, 3] for row in seats)


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(list(argv), out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def test_arena_command_prints_rates_and_saves_replayable_records(tmp_path):
    status, out, err = run("arena", "--agents", "greedy,random", "--games", "8", "--board-size", "8",
                           "--players", "4", "--seed", "3", "--save-games", str(tmp_path), "--progress", "off")
    assert status == 0 and err == "", err
    saved = sorted(tmp_path.glob("game_*.json"))
    assert len(saved) == 8
    lineups = []
    for number, path in enumerate(saved):
        record = records.read_record(path)
        record.replay()
        lineups.append(record.agents)
        assert record.seed == {"entropy": 3, "spawn_key": [number]}
    assert [agents.index("greedy") for agents in lineups] == [0, 1, 2, 3, 0, 1, 2, 3]
    table = out.split("by seat")[0]
    rows = {line.split()[0]: line.split() for line in table.splitlines() if line.startswith(("greedy", "random"))}
    assert rows["greedy"][1] == "8" and rows["random"][1] == "24"
    # Same seed, same games; the run is deterministic.
    assert run("arena", "--agents", "greedy,random", "--games", "8", "--board-size", "8", "--seed", "3",
               "--progress", "off")[1].split("games in")[0] == out.split("games in")[0].replace(
                   f"records written to {tmp_path}\n", "")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["arena", "--agents", "clever"], "unknown agent clever"),
        (["arena", "--agents", "random,,greedy"], "empty agent name"),
        (["arena", "--agents", "random,random,random", "--players", "2"], "3 agents for 2 seats"),
        (["arena", "--board-size", "65"], "--board-size"),
    ],
)
def test_arena_bad_arguments(argv, message):
    status, out, err = run(*argv)
    assert status == 2 and message in err


# ------------------------------------------------------------ render records


@pytest.mark.parametrize("ply", ["2", "-1", "0", None])
def test_render_a_record_at_a_ply_lists_the_moves_played_up_to_it(tmp_path, ply):
    _, record = recorded_game(dict(board_size=7, num_players=2), 5)
    path = records.write_record(record, tmp_path / "game.json")
    status, out, err = run("render", str(path), *([] if ply is None else ["--ply", ply]), "--color", "off", "--moves")
    assert status == 0, err
    played = len(record) if ply is None else int(ply) % len(record) if int(ply) < 0 else int(ply)
    lines = out.splitlines()
    texts = record.move_texts()
    assert lines[:played] == [f"{k + 1:4d}. {cli._label(record.players[k])}  {texts[k]}" for k in range(played)]
    assert "\n".join(lines[played : played + 7]) == render.render_text(record.replay(played))


def test_a_records_gif_shows_every_position_as_its_picture(tmp_path):
    from PIL import Image, ImageSequence

    game, record = recorded_game(dict(board_size=7, num_players=2), 5)
    path = records.write_record(record, tmp_path / "game.json")
    status, out, _ = run("render", str(path), "--gif", str(tmp_path / "game.gif"), "--cell-size", "5")
    assert status == 0 and "wrote" in out
    moves = record.moves_until()
    pictures = [render.render_picture(position.copy(), cell_size=5, moves=moves[:ply])
                for ply, position in enumerate(record.positions())]
    with Image.open(tmp_path / "game.gif") as picture:
        frames = [np.asarray(frame.convert("RGB")) for frame in ImageSequence.Iterator(picture)]
    assert len(frames) == len(record) + 1 and len({frame.shape for frame in frames}) == 1
    for frame, expected in zip(frames, pictures):
        # Each frame is the position's picture (legend, marks and all), padded with white to the largest.
        height, width = expected.shape[:2]
        np.testing.assert_array_equal(frame[:height, :width], expected)
        assert (frame[height:] == 255).all() and (frame[:, width:] == 255).all()
    assert render.legend(game, moves)[-2].startswith("game over")


def test_a_records_gif_is_drawn_one_frame_at_a_time(tmp_path, monkeypatch):
    # A long game on a large board (127 seats on 64 x 64: 2,667 frames of 9 MB) would hold
    # gigabytes of pictures if every frame were drawn before the file is written.
    import weakref

    _, record = recorded_game(dict(board_size=7, num_players=2), 5)
    drawn, alive = [], []
    draw, frame = render.render_picture, records._gif_frame

    def tracked(*args, **kwargs):
        picture = draw(*args, **kwargs)
        drawn.append(weakref.ref(picture))
        return picture

    def counted(*args):
        alive.append(sum(ref() is not None for ref in drawn))
        return frame(*args)

    monkeypatch.setattr(render, "render_picture", tracked)
    monkeypatch.setattr(records, "_gif_frame", counted)
    records.save_gif(record, tmp_path / "game.gif", cell_size=5)
    assert len(alive) == len(record) + 1 and max(alive) <= 2


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--ply", "999"], "ply 999 is outside the record's"),
        (["--ply", "-999"], "ply -999 is outside"),
    ],
)
def test_render_record_errors(tmp_path, argv, message):
    _, record = recorded_game(dict(board_size=6, num_players=2), 0)
    path = records.write_record(record, tmp_path / "game.json")
    status, _, err = run("render", str(path), *argv)
    assert status == 1 and message in err
    (tmp_path / "bad.json").write_text('{"format": "cornex-game-record", "version": 7}')
    status, _, err = run("render", str(tmp_path / "bad.json"))
    assert status == 1 and "version 7 is not supported" in err and "Traceback" not in err


@pytest.mark.parametrize(
    "argv",
    [
        ["arena", "--agents", "mcts,random", "--simulations", "20", "--games", "4", "--board-size", "6",
         "--progress", "off"],
        ["selfplay", "--agents", "mcts,greedy", "--players", "2", "--simulations", "20", "--games", "2",
         "--board-size", "6", "--quiet", "--progress", "off"],
    ],
)
def test_the_mcts_agent_plays_from_the_command_line(argv, tmp_path):
    status, out, err = run(*argv, "--save-games", str(tmp_path))
    assert status == 0 and err == "", err
    assert "mcts" in out
    for path in sorted(tmp_path.glob("game_*.json")):
        record = records.read_record(path)
        assert "mcts" in record.agents
        record.replay()
