"""Costs of moving games between CornexGame and the native module, as ratios
to one CornexGame.copy() measured in the same run.

    python bench/game_io.py [--positions N] [--rounds N]

- VectorGame.from_games over N positions (per game), VectorGame.to_game(i);
- SearchState.from_game and SearchState.to_game;
- SearchState(game) (a fresh game of that configuration) and
  VectorGame(1, ...) (one game, built by the engine and read back).
Positions are random default games (20 x 20, four players) at random plies.
"""

from __future__ import annotations

import argparse

from cornex_gym.core.cornex_native import SearchState, VectorGame
from search import best_of  # bench/search.py, beside this script
from search import positions as search_positions


def positions(count, seed):
    """Games at random plies of random default games (those of bench/search.py)."""
    return [game for _, game, _ in search_positions(count, seed)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--positions", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    games = positions(args.positions, seed=3)
    vector = VectorGame.from_games(games)
    states = [SearchState.from_game(g) for g in games]
    n = len(games)

    def each(fn):
        return best_of(args.rounds, lambda: [fn(i) for i in range(n)]) / n

    figures = [
        ("CornexGame.copy()", each(lambda i: games[i].copy())),
        ("VectorGame.from_games, per game", best_of(args.rounds, lambda: VectorGame.from_games(games)) / n),
        ("VectorGame.to_game(i)", each(vector.to_game)),
        ("SearchState.from_game", each(lambda i: SearchState.from_game(games[i]))),
        ("SearchState.to_game", each(lambda i: states[i].to_game())),
        ("SearchState(game)", each(lambda i: SearchState(games[i]))),
        ("VectorGame(1)", each(lambda i: VectorGame(1, seed=i))),
    ]
    reference = figures[0][1]
    for name, seconds in figures:
        print(f"{name:34s} {seconds * 1e6:10.1f} us   {seconds / reference:6.2f} x copy")


if __name__ == "__main__":
    main()
