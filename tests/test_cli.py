"""The cornex-gym command line: selfplay, render, bench and its error messages."""

from __future__ import annotations

import io
import os
import pickle
import re
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

from cornex_gym import cli, records, render
from cornex_gym.core import CornexGame
from cornex_gym.envs import CornexAECEnv
from deadline import deadline

TIMING = re.compile(r"played in ([0-9.]+) (m?s) \((?:[0-9.]+ games/s|too fast to time)\), ([0-9.]+) (m?s) in all")


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(list(argv), out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def boards_in(output):
    """The final boards printed by selfplay, as lists of rows."""
    return [block.split("\nscores:")[0].split("\n")[1:] for block in output.split("\ngame ")[1:]]


# ---------------------------------------------------------------------- selfplay


def test_selfplay_prints_every_board_the_scores_and_a_summary(tmp_path):
    status, out, err = run(
        "selfplay", "--games", "3", "--seed", "4", "--board-size", "7", "--players", "3",
        "--save-games", str(tmp_path), "--progress", "off",
    )
    assert status == 0 and err == ""
    saved = sorted(tmp_path.glob("game_*.json"))
    assert [p.name for p in saved] == ["game_0001.json", "game_0002.json", "game_0003.json"]
    boards = boards_in(out)
    wins, shared = [0, 0, 0], [0, 0, 0]
    for path, board, block in zip(saved, boards, out.split("\ngame ")[1:]):
        game = records.read_record(path).replay()
        assert game.game_over
        assert "\n".join(board) == render.render_text(game, color=False)
        scores = [p.score for p in game.players]
        assert f"scores: A {scores[0]}  B {scores[1]}  C {scores[2]}" in block
        for seat, score in enumerate(scores):
            others = scores[:seat] + scores[seat + 1:]
            wins[seat] += score > max(others)
            shared[seat] += score == max(others) == max(scores)
    summary = out.split("\nsummary\n")[1]
    for seat, label in enumerate(["A (player 0)", "B (player 1)", "C (player 2)"]):
        row = next(line for line in summary.splitlines() if line.startswith(label))
        assert row.split()[-2:] == [str(wins[seat]), str(shared[seat])]
    assert TIMING.search(summary)


def seconds_of(number, unit):
    return float(number) / (1000 if unit == "ms" else 1)


@pytest.mark.parametrize("agents", [["--agents", "random"], ["--agents", "mcts", "--simulations", "5"]])
def test_selfplay_summary_says_how_long_the_run_took(agents):
    """Native and policy games both: the time spent playing is measured (never a rounded
    zero), and the whole run, boards printed included, took at least as long."""
    status, out, _ = run("selfplay", "--games", "3", "--board-size", "6", "--players", "2", *agents)
    assert status == 0
    played, played_unit, total, total_unit = TIMING.search(out.split("\nsummary\n")[1]).groups()
    assert 0 < seconds_of(played, played_unit) <= seconds_of(total, total_unit)


@pytest.mark.parametrize(
    "seconds, text",
    [(0.000529, "0.529 ms"), (0.0, "0 ms"), (0.0142, "14.2 ms"), (0.5, "500 ms"), (2.345, "2.35 s"), (12.34, "12.3 s")],
)
def test_durations_keep_their_significant_digits(seconds, text):
    assert cli.format_seconds(seconds) == text


def test_selfplay_same_seed_same_games_other_seed_other_games():
    first = run("selfplay", "--games", "2", "--seed", "7", "--board-size", "8", "--players", "2", "--agents", "random,greedy")
    second = run("selfplay", "--games", "2", "--seed", "7", "--board-size", "8", "--players", "2", "--agents", "random,greedy")
    other = run("selfplay", "--games", "2", "--seed", "8", "--board-size", "8", "--players", "2", "--agents", "random,greedy")
    assert first[0] == 0
    assert TIMING.sub("", first[1]) == TIMING.sub("", second[1])
    assert boards_in(first[1]) != boards_in(other[1])


@pytest.mark.parametrize(
    "options",
    [
        ["--board-size", "6", "--players", "2", "--corner-rule", "off", "--agents", "greedy"],
        ["--board-size", "5", "--players", "1"],
        ["--board-size", "6", "--players", "6", "--agents", "random,greedy,random,greedy,random,greedy"],
    ],
)
def test_selfplay_settings(options):
    status, out, _ = run("selfplay", "--games", "2", "--quiet", *options)
    assert status == 0
    assert "\ngame " not in out  # --quiet leaves the boards out
    players = int(options[options.index("--players") + 1])
    labels = [line.split()[0] for line in out.split("\nsummary\n")[1].splitlines()[1 : players + 1]]
    assert labels == [render.player_char(i) for i in range(players)]


def test_selfplay_saves_pngs(tmp_path):
    from PIL import Image

    target = tmp_path / "pictures"
    status, _, _ = run("selfplay", "--games", "2", "--board-size", "6", "--save-png", str(target), "--save-games", str(tmp_path))
    assert status == 0
    for number in (1, 2):
        record = records.read_record(tmp_path / f"game_000{number}.json")
        with Image.open(target / f"game_000{number}.png") as picture:
            # The final board with the game's pieces outlined and its last move marked.
            np.testing.assert_array_equal(np.asarray(picture.convert("RGB")),
                                          render.render_picture(record.replay(), moves=record.moves_until()))


@pytest.mark.parametrize("flag", [["--progress", "on"], ["--progress"], ["--progress", "--quiet"]])
def test_selfplay_progress_bar_goes_to_stderr(flag):
    status, out, err = run("selfplay", "--games", "3", "--board-size", "6", "--quiet", *flag)
    assert status == 0
    assert "3/3 games" in err and "games/s" in err
    assert "3/3 games" not in out


def test_version():
    import cornex_gym

    status, out, err = run("--version")
    assert status == 0 and out == f"cornex-gym {cornex_gym.__version__}\n" and err == ""
    assert cornex_gym.__version__[0].isdigit()


# ------------------------------------------------------------------------ render


def test_render_prints_or_draws_a_pickled_game_or_environment(tmp_path):
    from PIL import Image

    game = CornexGame(board_size=6, num_players=2)
    game.play_move(0, 0)
    env = CornexAECEnv(board_size=6, num_players=2)
    env.step(0)
    for name, obj in (("game.pkl", game), ("env.pkl", env)):
        path = tmp_path / name
        path.write_bytes(pickle.dumps(obj))
        status, out, err = run("render", str(path), "--color", "off")
        assert status == 0 and err == ""
        assert out.startswith(render.render_text(game) + "\n")
        # Neither game is over: the report names the player to move, never a winner.
        assert "game not over, to move: " in out and "winner" not in out and "shared top" not in out
        status, out, _ = run("render", str(path), "--color", "on")
        assert status == 0 and out.startswith(render.render_text(game, color=True) + "\n") and "\x1b[" in out
        png = tmp_path / (name + ".png")
        status, out, _ = run("render", str(path), "--png", str(png), "--cell-size", "4")
        assert status == 0 and str(png) in out
        with Image.open(png) as picture:
            np.testing.assert_array_equal(
                np.asarray(picture.convert("RGB")), render.render_picture(obj if name == "game.pkl" else env.game, cell_size=4)
            )


@pytest.mark.parametrize(
    "make_file, message",
    [
        (lambda d: d / "missing.pkl", "no such file"),
        (lambda d: d, "directory"),
        (lambda d: (d / "text.pkl", (d / "text.pkl").write_text("not a pickle"))[0], "not a readable pickle"),
        (lambda d: (d / "empty.pkl", (d / "empty.pkl").write_bytes(b""))[0], "not a readable pickle"),
        (lambda d: (d / "list.pkl", (d / "list.pkl").write_bytes(pickle.dumps([1, 2])))[0], "holds a list, not a game"),
        (
            lambda d: (d / "foreign.pkl", (d / "foreign.pkl").write_bytes(pickle.dumps(types.SimpleNamespace(a=1))))[0],
            "not a game",
        ),
        # Files that would wait for a writer for ever, or never end.
        (lambda d: (d / "fifo.json", os.mkfifo(d / "fifo.json"))[0], "it is a FIFO, not a regular file"),
        (lambda d: (d / "fifo.pkl", os.mkfifo(d / "fifo.pkl"))[0], "it is a FIFO, not a regular file"),
        (lambda d: (d / "null.json", (d / "null.json").symlink_to(os.devnull))[0],
         "it is a character device, not a regular file"),
    ],
)
def test_render_reports_unreadable_files(tmp_path, make_file, message):
    path = make_file(tmp_path)
    with deadline(10):
        status, out, err = run("render", str(path))
    assert status == 1 and out == ""
    assert message in err and str(path) in err and "Traceback" not in err
    assert err.count("\n") == 1


def test_render_reports_an_unwritable_png(tmp_path):
    path = tmp_path / "game.pkl"
    path.write_bytes(pickle.dumps(CornexGame(board_size=5)))
    status, _, err = run("render", str(path), "--png", str(tmp_path / "no" / "such" / "dir.png"))
    assert status == 1 and "cannot write" in err


# ------------------------------------------------------------------ bad arguments


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "COMMAND"),
        (["play"], "invalid choice"),
        (["selfplay", "--games", "0"], "--games"),
        (["selfplay", "--games", "many"], "expected an integer"),
        (["selfplay", "--players", "0"], "--players"),
        (["selfplay", "--board-size", "-3"], "--board-size"),
        (["selfplay", "--board-size", "0"], "--board-size"),
        # Beyond the boards a game record describes (and a huge one would exhaust memory).
        (["selfplay", "--board-size", "65"], "--board-size: must be between 1 and 64, got 65"),
        (["selfplay", "--seed", "-1"], "--seed"),
        (["selfplay", "--corner-rule", "maybe"], "on or off"),
        (["selfplay", "--agents", "clever"], "unknown policy clever"),
        (["selfplay", "--agents", "random,greedy"], "expected 1 or 4 policies"),
        (["selfplay", "--agents", "random,,greedy,random"], "empty policy name"),
        (["render"], "GAME"),
        (["render", "x.pkl", "--cell-size", "0"], "--cell-size"),
        (["render", "x.pkl", "--moves"], "--ply, --gif and --moves need a game record"),
        (["render", __file__, "--game", "0"], f"--game reads a self-play dataset directory, and {__file__} is a file"),
        # A misspelled option shows the usage of its own subcommand.
        (["selfplay", "--gmaes", "3"], "unrecognized arguments: --gmaes 3\nusage: cornex-gym selfplay"),
        (["render", "x.pkl", "--pgn", "out.png"], "unrecognized arguments: --pgn out.png\nusage: cornex-gym render"),
        (["--colour"], "usage: cornex-gym [-h] [--version] COMMAND"),
    ],
)
def test_bad_arguments_give_a_usage_message(argv, message):
    status, out, err = run(*argv)
    assert status == 2 and out == ""
    assert message in err and err.startswith("cornex-gym") and "Traceback" not in err


def test_unwritable_output_directory(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    status, _, err = run("selfplay", "--board-size", "5", "--save-png", str(blocker / "sub"))
    assert status == 1 and "--save-png" in err and "Traceback" not in err


# ------------------------------------------------------------------------- bench


def test_bench_runs_the_benchmark_module(monkeypatch):
    seen = []
    module = types.ModuleType("cornex_gym.benchmark")

    def main(argv):
        seen.append(argv)
        print("table")
        return 0

    module.main = main
    monkeypatch.setitem(sys.modules, "cornex_gym.benchmark", module)
    assert run("bench", "--quick")[0] == 0
    assert seen == [["--quick"]]


def test_bench_without_whole_games(monkeypatch, capsys):
    from cornex_gym import benchmark

    monkeypatch.setattr(benchmark, "positions", lambda: [])  # the construction rows only, to keep it short
    assert run("bench", "--games", "0")[0] == 0
    out = capsys.readouterr().out
    assert "`CornexGame()`" in out and "random 4-player game" not in out
    assert run("bench", "--games", "-1")[0] == 2


def test_bench_without_a_benchmark_says_so(monkeypatch):
    monkeypatch.setitem(sys.modules, "cornex_gym.benchmark", None)
    monkeypatch.setattr(cli, "_source_checkout_bench", lambda: None)
    status, _, err = run("bench")
    assert status == 1 and "benchmark is not available" in err and "Traceback" not in err


# ------------------------------------------------------------------ entry points


def test_module_entry_point_runs_selfplay():
    result = subprocess.run(
        [sys.executable, "-m", "cornex_gym", "selfplay", "--games", "1", "--board-size", "6", "--seed", "3"],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert "summary" in result.stdout and "\x1b[" not in result.stdout  # not a terminal: no colours
    script = Path(sys.executable).with_name("cornex-gym")
    if script.exists():
        result = subprocess.run([str(script), "render", "missing.pkl"], capture_output=True, text=True, timeout=300)
        assert result.returncode == 1 and "no such file" in result.stderr and "Traceback" not in result.stderr
