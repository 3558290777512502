// The whole-game state against a cell-by-cell game that follows the turn flow
// step by step: random games of several sizes, player counts, corner rules
// and name layouts, compared at every ply (cells, masks, flags, the mover),
// and every seat's planes kept move by move against planes written afresh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernel/game_state.h"
#include "kernel/planes.h"
#include "kernel/sample_games.h"
#include "kernel/test_check.h"

using namespace cx::kernel;

namespace {

// The rules read cell by cell, with the flow of play_move + next_player.
struct Reference {
  // Keeps `s` by reference, so the caller's shapes must outlive the object. With 0 players the
  // per-player vectors are empty, and nothing may be read for player 0.
  Reference(const std::vector<PieceShapes>& s, std::vector<int32_t> names, int32_t board, int32_t players, bool rule)
      : shapes(s), piece_names(std::move(names)), n(board), num_players(players), corner_rule(rule),
        grid(size_t(n) * n, 0), held(players), started(players, false), can_move(players, true), score(players, 0),
        candidates(players, std::vector<Row>(size_t(n), 0)) {
    const Cell four[4] = {{0, 0}, {0, n - 1}, {n - 1, 0}, {n - 1, n - 1}};
    // Two players get opposite corners, three the first three of `four`, any other count all four.
    // Five players are thus more than there are corners, which valid() tests before it indexes
    // `corners`.
    if (players == 2) corners = {four[0], four[3]};
    else corners.assign(four, four + (players == 3 ? 3 : 4));
    // Name numbers index `held` and `name_piece`, so both need the largest number + 1 entries,
    // however many pieces share a name.
    int32_t count = 0;
    for (int32_t k : piece_names) count = std::max(count, k + 1);
    for (auto& h : held) h.assign(size_t(count), true);
    // With the rule on, a player's only candidate before its first move is its own corner; a fifth
    // player has no corner and starts with empty rows.
    for (int32_t p = 0; p < players && rule && size_t(p) < corners.size(); ++p)
      candidates[p][corners[p].y] |= Row{1} << corners[p].x;
    name_piece.assign(size_t(count), -1);
    // When pieces share a name the last one wins: names 0, 1, 2, 0 leave name_piece[0] = 3, so
    // mask() never offers piece 0.
    for (size_t p = 0; p < piece_names.size(); ++p) name_piece[piece_names[p]] = int32_t(p);
    // An action's id is its index here: by piece, then orientation, then x, with y running
    // fastest. The tests hand these ids to GameState::play and index its masks with them, so the
    // order of the loops must match the kernel's numbering.
    for (size_t p = 0; p < shapes.size(); ++p)
      for (size_t k = 0; k < shapes[p].size(); ++k) {
        // The largest offsets bound the placements to those that fit: on a board of 5, a shape
        // with mx = 2 and my = 0 gets x 0 to 2 and y 0 to 4, 15 actions. A shape wider or taller
        // than the board gets none.
        int32_t mx = 0, my = 0;
        for (Cell c : shapes[p][k].squares) mx = std::max(mx, c.x), my = std::max(my, c.y);
        for (int32_t x = 0; x < n - mx; ++x)
          for (int32_t y = 0; y < n - my; ++y) actions.push_back({int32_t(p), int32_t(k), x, y});
      }
  }

  const std::vector<PieceShapes>& shapes;
  std::vector<int32_t> piece_names, name_piece;
  int32_t n, num_players;
  bool corner_rule;
  std::vector<int8_t> grid;
  std::vector<std::vector<bool>> held;
  std::vector<bool> started, can_move;
  std::vector<int32_t> score;
  std::vector<std::vector<Row>> candidates;  // the corners set, as rows
  std::vector<Cell> corners;
  std::vector<Action> actions;
  int32_t current = 0;
  bool over = false;

  // Coordinates are signed because neighbours of a border cell can be -1. Call this before at(),
  // whose casts to size_t would turn a negative coordinate into a huge index.
  bool on(int64_t x, int64_t y) const { return x >= 0 && x < n && y >= 0 && y < n; }
  int8_t at(int64_t x, int64_t y) const { return grid[size_t(y) * n + size_t(x)]; }

  // Tests one placement for player p by the rules alone; it looks neither at can_move nor at which
  // piece stands for a shared name. mask() adds those two conditions.
  bool valid(int32_t p, size_t id) const {
    const Action a = actions[id];
    if (!held[p][piece_names[a.piece]]) return false;
    const OrientationShape& s = shapes[a.piece][a.orient];
    for (Cell c : s.squares)
      if (!on(a.x + c.x, a.y + c.y) || at(a.x + c.x, a.y + c.y) != 0) return false;
    // The opening test compares the placement's offset (a.x, a.y) with the corner, not the squares
    // it covers. It is off when there are more players than corners.
    if (corner_rule && !started[p] && size_t(num_players) <= corners.size() &&
        !(corners[p].x == a.x && corners[p].y == a.y))
      return false;
    // A square that shares an edge with the player's own colour forbids the placement. Grid cells
    // hold player + 1, with 0 for empty, hence the p + 1.
    for (Cell c : s.squares)
      for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        if (on(a.x + c.x + dx, a.y + c.y + dy) && at(a.x + c.x + dx, a.y + c.y + dy) == p + 1) return false;
    // A first placement has no own piece to touch, so it must be accepted before the corner
    // contact below is asked for.
    if (!started[p]) return true;
    for (Cell c : s.corners)
      if (on(a.x + c.x, a.y + c.y) && at(a.x + c.x, a.y + c.y) == p + 1) return true;
    return false;
  }

  // A player whose can_move is false gets an all-zero mask without any search, so has_moves() is
  // false for it too.
  std::vector<uint8_t> mask(int32_t p) const {
    std::vector<uint8_t> m(actions.size(), 0);
    if (!can_move[p]) return m;
    for (size_t id = 0; id < actions.size(); ++id) {
      const int32_t piece = actions[id].piece;
      m[id] = held[p][piece_names[piece]] && name_piece[piece_names[piece]] == piece && valid(p, id);
    }
    return m;
  }

  bool has_moves(int32_t p) const {
    for (uint8_t b : mask(p))
      if (b) return true;
    return false;
  }

  // Plays a legal id for the current player. The grid, the held names and `started` must be
  // updated before the has_moves() calls below, which read all three.
  void play(size_t id) {
    const Action a = actions[id];
    for (Cell c : shapes[a.piece][a.orient].squares) grid[size_t(a.y + c.y) * n + size_t(a.x + c.x)] = int8_t(current + 1);
    held[current][piece_names[a.piece]] = false;
    // The first move drops the opening corner from the candidates; later moves only add to them.
    if (!started[current]) candidates[current].assign(size_t(n), 0);
    started[current] = true;
    score[current] += int32_t(shapes[a.piece][0].squares.size());
    // Only cells empty at this moment become candidates. A bit stays set when a later piece covers
    // its cell, so the rows are a record of what was opened and not a list of free corners.
    for (Cell c : shapes[a.piece][a.orient].corners)
      if (on(a.x + c.x, a.y + c.y) && at(a.x + c.x, a.y + c.y) == 0) candidates[current][a.y + c.y] |= Row{1} << (a.x + c.x);
    bool anyone = false, done = true;
    for (int32_t p = 0; p < num_players; ++p) {
      // Nothing sets can_move back to true: a player found stuck after any move, its own or
      // another's, is out for the rest of the game.
      if (!has_moves(p)) can_move[p] = false;
      anyone = anyone || can_move[p];
      bool none = true;
      for (bool h : held[p]) none = none && !h;
      done = done && started[p] && none;
    }
    if (!anyone || done) over = true;
    // When the move ended the game this returns at once, so `current` stays the last mover, and
    // compare() expects the same of GameState.
    next_player();
  }

  void next_player() {
    if (over) return;
    // The current player itself comes last, so it moves again when all the others are stuck: with
    // 4 players and current 2 the order is 3, 0, 1, 2. With 0 players the loop never runs, no
    // modulo by 0 is taken, and the game is over.
    for (int32_t d = 1; d <= num_players; ++d) {
      const int32_t i = (current + d) % num_players;
      if (can_move[i] && has_moves(i)) {
        current = i;
        return;
      }
    }
    over = true;
  }
};

void compare(const Reference& ref, const GameState& st, const char* where, int ply) {
  CHECK(st.current_player() == ref.current && st.game_over() == ref.over, "%s ply %d: turn", where, ply);
  for (int32_t y = 0; y < ref.n; ++y)
    for (int32_t x = 0; x < ref.n; ++x) CHECK(st.cell(x, y) == ref.at(x, y), "%s ply %d: cell (%d, %d)", where, ply, x, y);
  for (int32_t p = 0; p < ref.num_players; ++p) {
    CHECK(st.has_started(p) == ref.started[p] && st.can_move(p) == ref.can_move[p], "%s ply %d: flags %d", where, ply, p);
    CHECK(st.score(p) == ref.score[p], "%s ply %d: score of %d", where, ply, p);
    const auto rows = st.corner_rows(p);
    CHECK(std::vector<Row>(rows.begin(), rows.end()) == ref.candidates[p], "%s ply %d: corners of %d", where, ply, p);
    for (size_t k = 0; k < ref.held[p].size(); ++k) CHECK(st.holds(p, k) == ref.held[p][k], "%s: name %zu", where, k);
    std::vector<uint8_t> m(ref.actions.size(), 0);
    st.fill_mask(p, m.data());
    CHECK(m == ref.mask(p), "%s ply %d: mask of %d", where, ply, p);
    std::vector<uint32_t> ids(ref.actions.size());
    // The buffer has room for every action and is then cut to the number listed.
    ids.resize(st.list_actions(p, ids.data()));
    std::vector<uint8_t> listed(ref.actions.size(), 0);
    // Counting instead of setting a flag makes an id listed twice show up as 2, which no mask
    // entry equals. The order of the list is not compared.
    for (uint32_t id : ids) listed[id] += 1;
    CHECK(listed == m, "%s ply %d: listed actions of %d", where, ply, p);
    CHECK(st.has_valid_moves(p) == ref.has_moves(p), "%s ply %d: has_valid_moves %d", where, ply, p);
  }
}

// Every seat's planes as a game starts, to be kept move by move.
std::vector<std::vector<int8_t>> start_planes(const GameRules& r) {
  const int32_t n = r.board_size(), players = r.num_players();
  std::vector<int32_t> held;
  // Every name is held at the start, each through the piece that stands for it.
  for (size_t k = 0; k < r.num_names(); ++k) held.push_back(r.name_piece(k));
  std::vector<std::vector<int8_t>> planes(size_t(players), std::vector<int8_t>(size_t(n * n * plane_channels(players))));
  for (int32_t p = 0; p < players; ++p) {
    // A seat may have no opening corner; the null pointer is passed on, and `opening` is then an
    // unused default.
    const Cell* c = r.opening(p);
    const Corner opening = c ? Corner{c->x, c->y} : Corner{};
    write_start_planes(n, players, p, c ? &opening : nullptr, held, planes[size_t(p)].data());
  }
  return planes;
}

// Rewrites each seat's planes from the state alone and compares them with the kept ones, so an
// error in an incremental update shows at the ply where it happens.
void compare_planes(const GameState& st, const std::vector<std::vector<int8_t>>& kept, const char* where, int ply) {
  for (size_t p = 0; p < kept.size(); ++p) {
    std::vector<int8_t> written(kept[p].size());
    write_planes(st, int32_t(p), written.data());
    CHECK(written == kept[p], "%s ply %d: planes of %zu", where, ply, p);
  }
}

void test_random_games() {
  const auto standard = sample::standard_pieces();
  // A few small pieces, so that players run out of them.
  const std::vector<PieceShapes> few(standard.begin(), standard.begin() + 4);
  // The fixed seed makes a failing game come back on the next run. Adding or reordering
  // configurations below changes the games of all that follow.
  std::mt19937_64 rng(7);
  int games = 0, plies = 0;
  // 2 piece sets, 7 boards, 6 player counts, 2 corner rules and 2 name counts make 336
  // configurations, one game each.
  for (const auto* set : {&standard, &few})
  for (int32_t n : {1, 2, 3, 5, 7, 9, 13})
    for (int32_t players : {0, 1, 2, 3, 4, 5})
      for (bool rule : {true, false})
        for (int32_t name_count : {21, 3}) {
          const std::vector<PieceShapes>& pieces = *set;
          std::vector<int32_t> names(pieces.size());  // 3: pieces share names
          for (size_t p = 0; p < pieces.size(); ++p) names[p] = int32_t(p) % name_count;
          std::vector<int32_t> sizes(pieces.size());
          for (size_t p = 0; p < pieces.size(); ++p) sizes[p] = int32_t(pieces[p][0].squares.size());
          GameConfig config = sample::config_of(pieces, n, players, rule);
          config.pieces.names = names;
          config.pieces.sizes = sizes;
          auto rules = GameRules::make(config);
          CHECK(rules != nullptr, "rules of n=%d", n);
          if (!rules) continue;
          Reference ref(pieces, names, n, players, rule);
          GameState st(*rules);
          ++games;
          // Reference's constructor leaves player 0 to move even if it is stuck, so the turn is
          // passed here, as pass_if_stuck does for the state. The test for 0 players must come
          // first, since has_moves(0) would read an empty vector.
          if (players == 0 || !ref.has_moves(ref.current)) ref.next_player();
          st.pass_if_stuck();
          compare(ref, st, "start", 0);
          auto planes = start_planes(*rules);
          compare_planes(st, planes, "start", 0);
          // Ends because each move uses up one held name, so a game has at most players * names
          // plies.
          for (int ply = 1; !ref.over; ++ply, ++plies) {
            std::vector<size_t> legal;
            const std::vector<uint8_t> m = ref.mask(ref.current);
            for (size_t id = 0; id < m.size(); ++id)
              if (m[id]) legal.push_back(id);
            CHECK(!legal.empty(), "n=%d: a mover without moves", n);
            // With no legal action, legal.size() - 1 would wrap around to the largest size_t and
            // the draw would index an empty vector.
            if (legal.empty()) break;
            const size_t id = legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)];
            // Kept for two uses: the comparisons around play, and the mover's number for
            // update_planes, since st.current_player() is already the next player by then.
            const GameState before = st;
            // The number of actions is the first id outside the space, as ids start at 0.
            CHECK(!st.play(ref.actions.size()) && st == before, "an id beyond the space changes nothing");
            CHECK(st.play(id), "n=%d: a legal action", n);
            CHECK(!(st == before), "a move changes the state");
            ref.play(id);
            compare(ref, st, "play", ply);
            // One move changes the planes of every seat, not just the mover's.
            for (int32_t p = 0; p < players; ++p)
              update_planes(rules->geometry(), players, p, before.current_player(), id, planes[size_t(p)].data());
            compare_planes(st, planes, "play", ply);
          }
        }
  std::printf("  %d games, %d plies\n", games, plies);
}

// Reset, copies and the layout's size in the default game.
void test_state_basics() {
  auto rules = GameRules::make(sample::config_of(sample::standard_pieces()));
  GameState st(*rules);
  // 4096 bytes are 512 words of 64 bits.
  CHECK(st.words().size() * sizeof(uint64_t) <= 4096, "default state: %zu words", st.words().size());
  const GameState fresh = st;
  CHECK(st.play(0) && st.score(0) == 1 && st.current_player() == 1, "I1 at (0, 0)");
  // Row{2} has only bit 1 set, so x = 1 in row 1. The other three diagonal neighbours of (0, 0)
  // are off the board.
  CHECK(st.corner_rows(0)[1] == Row{2}, "corner candidates after I1: (1, 1)");
  // Taken before the reset, so the last check also shows that resetting one state leaves its copy
  // alone.
  GameState copy = st;
  CHECK(copy == st, "copy equals");
  st.reset();
  CHECK(st == fresh && !(copy == st), "reset is a new game");
}

// The configuration: its limits, the rules it makes and what they compare.
void test_config() {
  const GameConfig standard = sample::config_of(sample::standard_pieces());
  // The boundaries on both sides: boards of 1 to 64 and 0 to 127 players pass. In {-3, 200} both
  // values are out of range, and the board is the problem reported.
  const struct {
    int32_t board, players;
    ConfigProblem problem;
  } limits[] = {
      {20, 4, ConfigProblem::kNone},       {1, 0, ConfigProblem::kNone},        {64, 127, ConfigProblem::kNone},
      {0, 4, ConfigProblem::kBoardSize},   {65, 4, ConfigProblem::kBoardSize},  {-3, 200, ConfigProblem::kBoardSize},
      {20, -1, ConfigProblem::kPlayers},   {20, 128, ConfigProblem::kPlayers},
  };
  for (const auto& l : limits) {
    GameConfig c = standard;
    c.board_size = l.board, c.num_players = l.players;
    CHECK(c.problem() == l.problem, "board %d, %d players", l.board, l.players);
  }
  const auto rules = GameRules::make(standard);
  CHECK(rules && rules->board_size() == 20 && rules->num_players() == 4 && rules->corner_rule(), "the default game");
  CHECK(rules->config().pieces.names == standard.pieces.names && rules->config().pieces.shapes.empty(),
        "the rules keep the names, the geometry the shapes");
  CHECK(rules->flags().bits() == 1, "corner rule is bit 0");
  CHECK(GameRules::make(standard, Geometry::get(20, standard.pieces.shapes))->same_play(*rules), "a given geometry");
  CHECK(!GameRules::make(standard, Geometry::get(14, standard.pieces.shapes)), "a geometry of another board");
  // Each change that decides play makes rules that play otherwise.
  const auto changed = [&](auto edit) {
    GameConfig c = standard;
    edit(c);
    auto other = GameRules::make(c);
    return other == nullptr ? false : !other->same_play(*rules);
  };
  CHECK(changed([](GameConfig& c) { c.num_players = 2; }), "players");
  CHECK(changed([](GameConfig& c) { c.flags.corner_rule = false; }), "corner rule");
  CHECK(changed([](GameConfig& c) { c.board_size = 14; }), "board size");
  CHECK(changed([](GameConfig& c) { c.pieces.names[1] = 0; }), "names");
  CHECK(changed([](GameConfig& c) { c.pieces.sizes[1] = 7; }), "sizes");
  CHECK(changed([](GameConfig& c) { std::swap(c.pieces.shapes[0], c.pieces.shapes[1]); }), "shapes");
  // changed() would also be false if make refused the unedited configuration, so the second half
  // asks same_play directly.
  CHECK(!changed([](GameConfig&) {}) && GameRules::make(standard)->same_play(*rules), "the same configuration");
  const auto refused = [&](auto edit) {
    GameConfig c = standard;
    edit(c);
    return GameRules::make(c) == nullptr;
  };
  CHECK(refused([](GameConfig& c) { c.num_players = -1; }), "negative player count");
  CHECK(refused([](GameConfig& c) { c.pieces.sizes[0] = -1; }), "negative size");
  // INT32_MAX fits by itself; it is the sum with the other pieces' sizes that leaves the range.
  CHECK(refused([](GameConfig& c) { c.pieces.sizes[0] = INT32_MAX; }), "scores beyond 32 bits");
  CHECK(refused([](GameConfig& c) { c.pieces.names.pop_back(); }), "a name table of another length");
  CHECK(refused([](GameConfig& c) { c.board_size = 65; }), "a board beyond one word");
}

}  // namespace

int main() {
  const std::pair<const char*, void (*)()> tests[] = {
      {"state basics", test_state_basics},
      {"configuration", test_config},
      {"random games", test_random_games},
  };
  return testing::run(tests);
}
