"""VectorGame and native self-play against CornexGame, the reference of every rule."""

from __future__ import annotations

import re
import threading

import numpy as np
import pytest

from cornex_gym.core import CornexGame, Piece, PieceSet
from cornex_gym.core import cornex_native
from cornex_gym.envs.observation import ObservationEncoder, terminal_rewards
from cornex_gym.vector import VectorGame, rollout


def small_set() -> PieceSet:
    """Three small pieces, so that players run out of pieces."""
    return PieceSet([Piece("A", [(0, 0)]), Piece("B", [(0, 0), (0, 1)]), Piece("C", [(0, 0), (1, 0), (0, 1)])])


def shared_names() -> PieceSet:
    """Pieces sharing names: placing one takes every piece of its name away."""
    return PieceSet([
        Piece("I", [(0, 0), (0, 1)]),
        Piece("L", [(0, 0), (0, 1), (1, 0)]),
        Piece("I", [(0, 0), (0, 1), (0, 2)]),
        Piece("T", [(0, 0), (1, 0), (2, 0), (1, 1)]),
        Piece("L", [(0, 0), (0, 1), (0, 2), (1, 2)]),
    ])


def many_names() -> PieceSet:
    """More names than one word of name bits holds."""
    return PieceSet([Piece(f"p{k}", [(0, 0)] if k % 3 else [(0, 0), (1, 0)]) for k in range(70)])


# (board_size, num_players, corner_rule, piece set factory)
CONFIGS = [
    (20, 4, True, None),
    (20, 2, True, None),
    (14, 3, True, None),
    (10, 5, True, None),
    (7, 6, False, None),
    (5, 2, False, None),
    (1, 4, True, None),
    (2, 1, True, None),
    (3, 0, True, None),
    (6, 3, True, small_set),
    (8, 2, True, shared_names),
    (9, 4, False, shared_names),
    (4, 2, False, many_names),
]


def start(game: CornexGame) -> None:
    """How a game loop starts a game: a first player without a move passes the turn."""
    if not game.game_over and (game.num_players == 0 or not game.has_valid_moves(game.current_player)):
        game.next_player()


def grid(game: CornexGame) -> np.ndarray:
    return np.asarray(game.board.grid).copy()


def player_states(game: CornexGame) -> list[tuple]:
    return [(p.idx, set(p.available_pieces), set(p.corners), p.score, p.has_started, p.can_move)
            for p in game.players]


def assert_same_game(a: CornexGame, b: CornexGame) -> None:
    assert (a.board_size, a.num_players, a.corner_rule) == (b.board_size, b.num_players, b.corner_rule)
    assert (a.current_player, a.rounds, a.game_over) == (b.current_player, b.rounds, b.game_over)
    assert np.array_equal(grid(a), grid(b))
    assert player_states(a) == player_states(b)


@pytest.mark.parametrize("size, players, rule, pieces", CONFIGS)
def test_lockstep_with_cornex_game(size, players, rule, pieces):
    """Random games in VectorGame and CornexGame side by side, compared at every ply."""
    piece_set = pieces() if pieces else None
    n = 2
    vg = VectorGame(n, board_size=size, num_players=players, corner_rule=rule, pieces=piece_set, num_threads=2)
    refs = [CornexGame(board_size=size, pieces=piece_set, num_players=players, corner_rule=rule) for _ in range(n)]
    for game in refs:
        start(game)
    encoder = ObservationEncoder(refs[0])
    rng = np.random.default_rng(size * 100 + players)
    for ply in range(500):
        masks = vg.masks()
        planes = vg.observations()
        actions = np.zeros(n, dtype=np.int64)
        for i, game in enumerate(refs):
            over = game.game_over
            assert vg.game_over[i] == over, (ply, i)
            assert vg.current_players[i] == (-1 if over else game.current_player), (ply, i)
            assert list(vg.scores[i]) == [p.score for p in game.players]
            assert_same_game(vg.to_game(i), game)
            if players:
                assert np.array_equal(planes[i], encoder.encode(game, game.current_player)), (ply, i)
            if over:
                assert not masks[i].any()
                actions[i] = -5  # ignored
                continue
            mover = game.current_player
            assert np.array_equal(masks[i], game.get_valid_actions(mover)), (ply, i)
            legal = np.flatnonzero(masks[i])
            assert legal.size, "a running game whose mover has no legal action"
            actions[i] = rng.choice(legal)
        if vg.game_over.all():
            break
        rewards, terminated = vg.step(actions)
        for i, game in enumerate(refs):
            if game.game_over:
                assert not terminated[i] and not rewards[i].any()
                continue
            assert game.play_move(game.current_player, int(actions[i]))
            game.next_player()
            assert terminated[i] == game.game_over
            expected = terminal_rewards([p.score for p in game.players]) if game.game_over else [0.0] * players
            assert list(rewards[i]) == expected
    assert vg.game_over.all()


def test_views_are_read_only_and_live():
    vg = VectorGame(3)
    current, over, scores = vg.current_players, vg.game_over, vg.scores
    assert (current.dtype, over.dtype, scores.dtype) == (np.int32, np.bool_, np.int32)
    for view in (current, over, scores):
        with pytest.raises(ValueError):
            view[0] = 1
    vg.step(np.flatnonzero(vg.masks()[0])[:1].repeat(3))
    assert list(current) == [1, 1, 1] and scores[:, 0].min() > 0
    assert vg.masks() is vg.masks()
    out = np.zeros((3, vg.num_actions), dtype=np.int8)
    assert vg.masks(out=out) is out and np.array_equal(out.astype(bool), vg.masks())


def played_games(count: int, plies: int, **config) -> list[CornexGame]:
    rng = np.random.default_rng(1)
    games = []
    for k in range(count):
        game = CornexGame(**config)
        start(game)
        for _ in range(plies + k):
            if game.game_over:
                break
            mover = game.current_player
            game.play_move(mover, int(rng.choice(np.flatnonzero(game.get_valid_actions(mover)))))
            game.next_player()
        games.append(game)
    return games


def test_from_games_round_trip():
    games = played_games(3, 12, board_size=11, num_players=3)
    games[1].rounds = 7
    games[2].players[0].can_move = False  # a state that play did not reach, still representable
    vg = VectorGame.from_games(games, num_threads=2)
    assert (vg.num_games, vg.board_size, vg.num_players, vg.num_threads) == (3, 11, 3, 2)
    for i, game in enumerate(games):
        back = vg.to_game(i)
        assert back.piece_set is games[0].piece_set
        assert_same_game(back, game)
        assert np.array_equal(vg.masks()[i], game.get_valid_actions(game.current_player))
    again = VectorGame.from_games([vg.to_game(i) for i in range(3)])
    assert np.array_equal(again.scores, vg.scores) and np.array_equal(again.current_players, vg.current_players)
    finished = played_games(1, 1000, board_size=6, num_players=2)[0]
    assert finished.game_over
    assert VectorGame.from_games([finished]).game_over[0]


def changed(kind: str) -> CornexGame:
    game = CornexGame(board_size=8, num_players=2)
    if kind == "subclass":
        class Mine(CornexGame):
            def valid_move(self, player_idx, move):
                return super().valid_move(player_idx, move)
        game = Mine(board_size=8, num_players=2)
    elif kind == "action moves":
        moves = game._action_moves
        moves[0], moves[1] = moves[1], moves[0]
    elif kind == "actions by piece":
        game._actions_by_piece[0].pop()
    elif kind == "piece set container":
        game.piece_set.piece_names = list(reversed(game.piece_set.piece_names))
    elif kind == "unknown piece":
        game.players[0].available_pieces.add("nonsense")
    elif kind == "corner off the board":
        game.players[0].corners.add((8, 0))
    elif kind == "cell value":
        game.board.grid[0, 0] = 3
    elif kind == "current player":
        game.current_player = 2
    elif kind == "starting corners":
        game._starting_corners = [(1, 1), (7, 7)]
    elif kind == "players":
        game.players = game.players[:1]
    return game


@pytest.mark.parametrize("kind", ["subclass", "action moves", "actions by piece", "piece set container",
                                  "unknown piece", "corner off the board", "cell value", "current player",
                                  "starting corners", "players"])
def test_from_games_refuses_what_it_cannot_represent(kind):
    good = CornexGame(board_size=8, num_players=2)
    with pytest.raises(ValueError, match="game 1 cannot be represented natively"):
        VectorGame.from_games([good, changed(kind)])


def test_a_subclass_that_overrides_nothing_is_its_base():
    class Plain(CornexGame):
        label = "plain"

    game = played_games(1, 6, board_size=8, num_players=2)[0]
    twin = Plain(board_size=8, num_players=2, pieces=game.piece_set)
    twin.board = game.board.copy()
    for mine, theirs in zip(twin.players, game.players):
        mine.available_pieces, mine.corners = set(theirs.available_pieces), set(theirs.corners)
        mine.score, mine.has_started, mine.can_move = theirs.score, theirs.has_started, theirs.can_move
    twin.current_player = game.current_player
    assert_same_game(VectorGame.from_games([twin]).to_game(0), game)


def test_construction_and_from_games_errors():
    with pytest.raises(ValueError, match="board_size"):
        VectorGame(2, board_size=65)
    with pytest.raises(ValueError, match="num_threads"):
        VectorGame(2, num_threads=0)
    with pytest.raises(TypeError):
        VectorGame(2, pieces=[1, 2])
    with pytest.raises(TypeError, match="game 0: expected a CornexGame"):
        VectorGame.from_games([object()])
    with pytest.raises(ValueError, match="at least one"):
        VectorGame.from_games([])
    with pytest.raises(ValueError, match="game 1 is not of the configuration"):
        VectorGame.from_games([CornexGame(board_size=8), CornexGame(board_size=9)])
    with pytest.raises(ValueError, match="board size 70"):
        VectorGame.from_games([CornexGame(board_size=70)])


def with_fields(**fields):
    """A small game whose fields are then assigned (the engine does not check them again)."""
    game = CornexGame(board_size=5, num_players=2)
    for name, value in fields.items():
        setattr(game, name, value)
    return game


NATIVE = "game 0 cannot be represented natively: "
AT_MOST = "num_players must be at most 127 (a board cell stores player index + 1 as a signed 8-bit value), got 128"


@pytest.mark.parametrize("make, message", [
    # The many-games constructor: each argument checked as it is read.
    (lambda: cornex_native.VectorGame(1, board_size=0), "board_size must be between 1 and 64, got 0"),
    (lambda: cornex_native.VectorGame(1, board_size=65), "board_size must be between 1 and 64, got 65"),
    (lambda: cornex_native.VectorGame(1, num_players=-1), "num_players must be between 0 and 127, got -1"),
    (lambda: cornex_native.VectorGame(1, num_players=128), "num_players must be between 0 and 127, got 128"),
    (lambda: cornex_native.VectorGame(1, board_size=65, num_players="x"), "board_size must be between 1 and 64, got 65"),
    # Games read natively, whatever their fields were set to.
    (lambda: cornex_native.SearchState(CornexGame(board_size=65)), NATIVE + "board size 65 is outside 1 to 64"),
    (lambda: cornex_native.SearchState(with_fields(board_size=0)), NATIVE + "board size 0 is outside 1 to 64"),
    (lambda: cornex_native.SearchState(with_fields(num_players=128)), NATIVE + "128 players (cells hold 1 to 127)"),
    (lambda: cornex_native.VectorGame.from_games([with_fields(num_players=-1)]), NATIVE + "-1 players (cells hold 1 to 127)"),
    (lambda: cornex_native.SearchState(with_fields(board_size=65, num_players=128)),
     NATIVE + "board size 65 is outside 1 to 64"),
    # The engine itself plays any other count.
    (lambda: CornexGame(board_size=5, num_players=128), AT_MOST),
    (lambda: with_fields(num_players=128).reset(), AT_MOST),
])
def test_configuration_limits_and_their_messages(make, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        make()


@pytest.mark.parametrize("board_size, num_players", [(1, 0), (64, 2), (5, 127)])
def test_configurations_at_the_limits_are_played_natively(board_size, num_players):
    game = CornexGame(board_size=board_size, num_players=num_players)
    state = cornex_native.SearchState(game)
    vector = cornex_native.VectorGame(1, board_size=board_size, num_players=num_players, seed=0)
    assert (state.board_size, state.num_players) == (vector.board_size, vector.num_players) == (board_size, num_players)
    assert_same_game(vector.to_game(0), state.to_game())


def snapshot(vg: VectorGame) -> tuple:
    return (vg.current_players.copy(), vg.game_over.copy(), vg.scores.copy(), vg.masks().copy(),
            [player_states(vg.to_game(i)) for i in range(vg.num_games)])


def same(a: tuple, b: tuple) -> bool:
    return all(np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y for x, y in zip(a, b))


@pytest.mark.parametrize("actions, error, message", [
    ("legal,99999,legal", ValueError, r"game 1: action 99999 is out of range"),
    ("legal,-1,legal", ValueError, r"game 1: action -1 is out of range"),
    ("legal,legal,illegal", ValueError, r"game 2: action 1 is not legal for player 1 \(no game was changed\)"),
    ("illegal,illegal,legal", ValueError, r"game 0: action"),
    ("float", TypeError, "integers"),
    ("short", ValueError, "one entry per game"),
    ("matrix", ValueError, "one-dimensional"),
])
def test_bad_step_changes_no_game(actions, error, message):
    vg = VectorGame(3, board_size=10, num_threads=3)
    legal = int(np.flatnonzero(vg.masks()[0])[0])
    vg.step(np.full(3, legal))
    before = snapshot(vg)
    table = {"legal": int(np.flatnonzero(vg.masks()[1])[0]), "illegal": 1}
    if actions == "float":
        given = np.zeros(3, dtype=np.float64)
    elif actions == "short":
        given = np.zeros(2, dtype=np.int64)
    elif actions == "matrix":
        given = np.zeros((3, 1), dtype=np.int64)
    else:
        given = [table.get(a, None) if a in table else int(a) for a in actions.split(",")]
    with pytest.raises(error, match=message):
        vg.step(given)
    assert same(snapshot(vg), before)


@pytest.mark.parametrize("method, out, error", [
    ("masks", np.zeros((2, 5), dtype=bool), ValueError),
    ("masks", np.zeros((2, 1552), dtype=np.int32), TypeError),
    ("masks", [[0]], TypeError),
    ("observations", np.zeros((2, 6, 6, 10), dtype=np.int8), ValueError),
    ("observations", np.zeros((2, 6, 6, 6), dtype=np.int16), TypeError),
    ("observations", np.zeros((2, 6, 6, 6), dtype=np.int8)[:, ::-1], ValueError),
])
def test_bad_out_arrays(method, out, error):
    vg = VectorGame(2, board_size=6, num_players=2)
    assert vg.num_actions == 1552
    with pytest.raises(error):
        getattr(vg, method)(out=out)


def test_reset_some_and_all():
    vg = VectorGame(3, board_size=8, num_players=2)
    fresh = snapshot(vg)
    vg.step(np.full(3, int(np.flatnonzero(vg.masks()[0])[0])))
    vg.reset(indices=[])
    assert vg.scores[2, 0] > 0
    vg.reset(indices=[2])
    assert list(vg.scores[:, 0]) == [vg.scores[0, 0], vg.scores[0, 0], 0]
    with pytest.raises(IndexError):
        vg.reset(indices=[3])
    vg.reset(seed=5)
    assert same(snapshot(vg), fresh)


def test_rollout_records_replay_and_split():
    ro = rollout(12, board_size=9, num_players=3, agents=("random", "greedy", "random"), seed=3)
    assert ro.offsets[0] == 0 and ro.offsets[-1] == ro.actions.size == ro.players.size
    assert (ro.actions.dtype, ro.players.dtype, ro.offsets.dtype, ro.scores.dtype) == (
        np.int32, np.int8, np.int64, np.int32)
    assert ro.scores.shape == (12, 3) and ro.config == {
        "board_size": 9, "num_players": 3, "corner_rule": True, "pieces": None}
    for i in range(12):
        game = ro.game(i)
        assert game.game_over and [p.score for p in game.players] == list(ro.scores[i])
        assert len(ro.game_actions(i)) == ro.offsets[i + 1] - ro.offsets[i]
    first = rollout(7, board_size=9, num_players=3, agents=("random", "greedy", "random"), seed=3)
    rest = VectorGame(0, board_size=9, num_players=3, num_threads=8).rollout(
        5, agents=("random", "greedy", "random"), seed=3, first_game=7)
    assert np.array_equal(np.concatenate([first.actions, rest.actions]), ro.actions)
    assert np.array_equal(np.concatenate([first.scores, rest.scores]), ro.scores)


def test_rollout_same_at_1_and_8_threads():
    one = rollout(40, num_threads=1, seed=11, agents="greedy")
    eight = rollout(40, num_threads=8, seed=11, agents="greedy")
    for column in ("actions", "players", "offsets", "scores"):
        assert np.array_equal(getattr(one, column), getattr(eight, column))
    assert not np.array_equal(rollout(40, seed=12, agents="greedy").actions, one.actions)


def test_greedy_plays_a_largest_piece():
    ro = rollout(3, board_size=10, num_players=2, agents=("greedy", "random"), seed=0)
    for i in range(3):
        game = CornexGame(board_size=10, num_players=2)
        start(game)
        sizes = [game.piece_set.get_piece(p).size for p in range(game.piece_set.num_pieces)]
        for action, player in zip(ro.game_actions(i), ro.players[ro.offsets[i]:ro.offsets[i + 1]]):
            if player == 0:
                legal = np.flatnonzero(game.get_valid_actions(0))
                best = max(sizes[game.get_move(int(a)).piece_id] for a in legal)
                assert sizes[game.get_move(int(action)).piece_id] == best
            assert game.play_move(int(player), int(action))
            game.next_player()


@pytest.mark.parametrize("games, players", [(0, 3), (2, 0), (0, 0), (3, 2)])
def test_rollout_columns_keep_their_shapes_for_empty_runs(games, players):
    """A run of no games had scores of shape (0, 0), which no other run's scores join."""
    ro = rollout(games, board_size=5, num_players=players, seed=1)
    assert ro.scores.shape == (games, players) and ro.offsets.shape == (games + 1,)
    more = rollout(2, board_size=5, num_players=players, seed=1, first_game=games)
    assert np.concatenate([ro.scores, more.scores]).shape == (games + 2, players)


def test_rollout_without_a_seed_draws_one_and_keeps_it():
    drawn = rollout(4, board_size=7, num_players=2, seed=None)
    assert isinstance(drawn.seed, int) and drawn.seed >= 0
    again = rollout(4, board_size=7, num_players=2, seed=drawn.seed)
    assert np.array_equal(drawn.actions, again.actions) and np.array_equal(drawn.scores, again.scores)


@pytest.mark.parametrize("seed, game", [(0, 0), (7, 3), (2**70 + 5, 2**40)])
def test_seed_state_is_the_seed_sequence_child(seed, game):
    expected = np.random.SeedSequence(seed, spawn_key=(game,)).generate_state(4, np.uint64)
    assert np.array_equal(cornex_native.seed_state(seed, game), expected)


@pytest.mark.parametrize("agents, error", [(("random", "random"), ValueError), (("mystery",), ValueError),
                                           ((3,), TypeError)])
def test_rollout_agent_errors(agents, error):
    with pytest.raises(error):
        rollout(1, agents=agents)


def test_threads_share_no_object_state():
    """Python threads stepping one object: the loser of the race gets RuntimeError, nothing breaks."""
    vg = VectorGame(64, board_size=14, num_threads=4)
    errors: list[BaseException] = []

    def work():
        for _ in range(30):
            try:
                masks = vg.masks().copy()
                actions = np.array([np.flatnonzero(m)[0] if m.any() else 0 for m in masks])
                vg.step(actions)
            except (RuntimeError, ValueError) as e:  # busy, or another thread moved first
                errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(0, 64, 9):
        VectorGame.from_games([vg.to_game(i)])  # every game is still a representable position


def run_against_agents(threads: int) -> tuple[list, np.ndarray]:
    """Seat 0 plays its first legal action, native agents play the others."""
    vg = VectorGame(6, board_size=9, num_players=3, seed=21, num_threads=threads)
    rewards_seen = np.zeros((6, 3), dtype=np.float32)
    vg.autoplay(("random", "greedy", "random"), [0])
    while not vg.game_over.all():
        assert set(vg.current_players[~vg.game_over]) == {0}
        rewards, terminated = vg.step(vg.masks().argmax(axis=1))
        rewards_seen[terminated] = rewards[terminated]
        rewards, terminated = vg.autoplay(("random", "greedy", "random"), [0])
        rewards_seen[terminated] = rewards[terminated]
    games = [vg.to_game(i) for i in range(6)]
    for game, row in zip(games, rewards_seen):
        assert list(row) == terminal_rewards([p.score for p in game.players])
    return [player_states(g) for g in games], rewards_seen


def test_autoplay_plays_the_other_seats_the_same_on_any_thread_count():
    assert run_against_agents(1)[0] == run_against_agents(4)[0]
    vg = VectorGame(3, board_size=7, num_players=2, seed=1)
    vg.autoplay("random", [])
    assert vg.game_over.all()
    with pytest.raises(ValueError, match="learner seat 2"):
        vg.autoplay("random", [2])
    stuck = CornexGame(board_size=1, num_players=2)
    assert stuck.play_move(0, 0)  # the turn is not passed on: player 0 to move, without a move
    vg = VectorGame.from_games([stuck])
    vg.autoplay("greedy", [])  # returns instead of looking for a move that is not there
    assert vg.current_players[0] in (-1, 0)


def test_autoplay_per_game_learners_play_as_the_fixed_seat_form():
    """One learner seat per game, opponents named per other seat: every game is played as a
    fixed-seat autoplay with that seat would play it, and is seen from its learner's seat."""
    seats = np.array([0, 1, 2, 2, 1, 0])
    opponents = ("greedy", "random")
    vg = VectorGame(6, board_size=9, num_players=3, seed=5, num_threads=3)
    fixed = [VectorGame(6, board_size=9, num_players=3, seed=5) for _ in range(3)]
    encoder = ObservationEncoder(CornexGame(board_size=9, num_players=3))
    planes = np.zeros((6, 9, 9, 8), dtype=np.int8)
    for _ in range(40):
        vg.autoplay(opponents, seats, per_game=True)
        for seat, other in enumerate(fixed):
            names = list(opponents)
            names.insert(seat, "random")  # the learner's entry is not used
            other.autoplay(names, [seat])
            rows = seats == seat
            assert np.array_equal(other.current_players[rows], vg.current_players[rows])
            assert np.array_equal(other.scores[rows], vg.scores[rows])
        running = ~vg.game_over
        assert np.array_equal(vg.current_players[running], seats[running])
        vg.observations(out=planes, seats=seats)  # game over or not, from the learner's seat
        for i in range(6):
            assert np.array_equal(planes[i], encoder.encode(vg.to_game(i), int(seats[i])))
        if vg.game_over.all():
            break
        actions = vg.masks().argmax(axis=1)
        vg.step(actions)
        for other in fixed:
            other.step(np.where(other.game_over, 0, other.masks().argmax(axis=1)))
    assert vg.game_over.all()


@pytest.mark.parametrize("call, message", [
    (lambda vg: vg.autoplay("random", [0, 1], per_game=True), "one seat per game"),
    (lambda vg: vg.autoplay("random", [0, 1, 3], per_game=True), "learner seat 3"),
    (lambda vg: vg.autoplay(("random",) * 3, [0, 1, 2], per_game=True), "one agent per seat"),
    (lambda vg: vg.observations(seats=[0, 1]), "one entry per game"),
    (lambda vg: vg.observations(seats=[0, -1, 2]), "game 1: seat -1"),
])
def test_per_game_seat_errors_change_no_game(call, message):
    vg = VectorGame(3, board_size=7, num_players=3, seed=2)
    before = snapshot(vg)
    with pytest.raises(ValueError, match=message):
        call(vg)
    assert same(snapshot(vg), before)


def test_largest_board():
    ro = rollout(1, board_size=64, num_players=4, agents="greedy", seed=2)
    game = ro.game(0)
    assert [p.score for p in game.players] == list(ro.scores[0]) and game.game_over
    assert_same_game(VectorGame.from_games([game]).to_game(0), game)
