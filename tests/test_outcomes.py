"""Wins and shared top scores: one count, and every table that prints it agrees."""

from __future__ import annotations

from pathlib import Path

import pytest

from cornex_gym import arena, cli, outcomes
from cornex_gym.distributed import SelfplayResult


@pytest.mark.parametrize(
    "scores, wins, shared",
    [
        ([[5, 3, 1]], [1, 0, 0], [0, 0, 0]),
        ([[4, 4, 2]], [0, 0, 0], [1, 1, 0]),              # a shared top is nobody's win
        ([[7, 7, 7]], [0, 0, 0], [1, 1, 1]),
        ([[0, 0]], [0, 0], [1, 1]),                       # nothing placed at all
        ([[9]], [1], [0]),                                # alone in the game, alone on top
        ([[1, 2], [3, 3], [4, 0], [2, 5]], [1, 2], [1, 1]),
        ([[-3, -5]], [1, 0], [0, 0]),
    ],
)
def test_tally_counts_outright_wins_and_shared_tops_apart(scores, wins, shared):
    counted = outcomes.tally(scores)
    assert (counted.games, counted.wins, counted.shared) == (len(scores), wins, shared)
    assert counted.shared_games == sum(1 for row in scores if row.count(max(row)) > 1)
    assert counted.win_rates() == [w / len(scores) for w in wins]
    for row in scores:
        tops = [seat for seat, score in enumerate(row) if score == max(row)]
        assert outcomes.top_seats(row) == tops
        assert outcomes.winner(row) == (tops[0] if len(tops) == 1 else None)


def test_tally_of_no_games_and_bad_shapes():
    assert outcomes.tally([], 3) == outcomes.Tally(0, [0, 0, 0], [0, 0, 0])
    assert outcomes.tally([], 3).win_rates() == [0.0] * 3
    assert outcomes.winner([]) is None and outcomes.top_seats([]) == []
    with pytest.raises(ValueError, match="one row of scores per game"):
        outcomes.tally([3, 4, 5])


# Five games of three seats: A alone on top once, C once; three games with a shared top.
GAMES = [[5, 3, 1], [4, 4, 2], [2, 6, 6], [1, 2, 9], [7, 7, 7]]
WINS, SHARED = [1, 0, 1], [2, 3, 2]
LABELS = ["A (player 0)", "B (player 1)", "C (player 2)"]


def rows(table, starts):
    return {start: line.split() for line in table.splitlines() for start in starts if line.startswith(start)}


def test_every_table_of_wins_counts_them_alike():
    """The self-play summary, the summary of a Ray run and the arena print the same
    games with the same wins and shared tops, and say what the words mean."""
    names = ["a0", "a1", "a2"]
    summary = cli.SelfplaySummary(players=3)
    for scores in GAMES:
        summary.add_scores(scores, 10, 0.01)
    selfplay_table = summary.table(names)

    ray_table = cli._ray_summary(SelfplayResult(
        out_dir=Path("run"), num_games=5, num_shards=1, shards_played=1, shards_skipped=0, games_played=5,
        seconds=0.5, plies=50, wins=WINS, score_sums=[sum(g[s] for g in GAMES) for s in range(3)], shared=SHARED,
    ), names)

    played = arena.ArenaResult(names, seats=[[0, 1, 2]] * len(GAMES), scores=[list(g) for g in GAMES])
    arena_table = played.table()

    for seat, label in enumerate(LABELS):
        assert rows(selfplay_table, LABELS)[label][-2:] == [str(WINS[seat]), str(SHARED[seat])]
        ray_row = rows(ray_table, LABELS)[label]
        assert ray_row[-4:] == [str(WINS[seat]), str(SHARED[seat]), f"{100 * WINS[seat] / 5:.1f}", "%"]
        arena_row = rows(arena_table.split("by seat")[0], names)[names[seat]]
        assert arena_row[2:5] == [str(WINS[seat]), str(SHARED[seat]), f"{100 * WINS[seat] / 5:.1f}%"]
        assert played.summary()[names[seat]]["win_rate"] == WINS[seat] / 5
        assert played.by_seat()[names[seat]][seat][1] == WINS[seat] / 5
    for table in (selfplay_table, ray_table, arena_table):
        assert outcomes.WINS_NOTE in table
    assert "games with a shared top score: 3" in selfplay_table
