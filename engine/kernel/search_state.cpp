#include "kernel/search_state.h"

#include <algorithm>
#include <cstring>

namespace cx::kernel {

namespace {

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Fnv {
  uint64_t h = 0xcbf29ce484222325ULL;
  void byte(uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; }
  void word(uint64_t w) {
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(w >> (8 * i)));
  }
  void bytes(std::span<const uint8_t> b) {
    for (uint8_t c : b) byte(c);
  }
};

constexpr uint8_t kMagic[4] = {'C', 'X', 'S', 'S'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 20;  // magic, version, flags, board, players, fingerprint, actions

struct Writer {
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xff), u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xffff), u16(v >> 16); }
  void u64(uint64_t v) { u32(v & 0xffffffffu), u32(v >> 32); }
};

struct Reader {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool ok = true;
  uint64_t take(int n) {
    if (!ok || in.size() - at < static_cast<size_t>(n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(in[at + i]) << (8 * i);
    at += n;
    return v;
  }
};

}  // namespace

std::shared_ptr<const SearchRules> SearchRules::make(int32_t board_size, int32_t players, bool corner_rule,
                                                     const std::vector<PieceShapes>& shapes,
                                                     const std::vector<int32_t>& sizes,
                                                     const std::vector<uint8_t>& held, std::string* why) {
  if (board_size < 1 || board_size > kMaxBoard) {
    *why = "board_size must be between 1 and 64";
    return nullptr;
  }
  if (players < 1 || players > 127) {
    *why = "num_players must be between 1 and 127";
    return nullptr;
  }
  if (sizes.size() != shapes.size() || held.size() != shapes.size()) {
    *why = "one size and one held flag per piece";
    return nullptr;
  }
  auto geometry = Geometry::get(board_size, shapes);
  if (!geometry || !geometry->bitboard_capable() || !geometry->int32_safe()) {
    *why = "the piece set cannot be compiled for this board";
    return nullptr;
  }
  auto r = std::make_shared<SearchRules>();
  r->geometry = geometry;
  r->board_size = board_size;
  r->players = players;
  r->corner_rule = corner_rule;
  r->piece_size = sizes;
  r->initial_held = held;
  r->held_words = (shapes.size() + 63) / 64;
  // The engine's starting corners; the rule binds only while every player has one.
  const int32_t last = board_size - 1;
  std::vector<Cell> corners;
  if (players == 2)
    corners = {{0, 0}, {last, last}};
  else if (players == 3)
    corners = {{0, 0}, {0, last}, {last, 0}};
  else
    corners = {{0, 0}, {0, last}, {last, 0}, {last, last}};
  const bool binds = corner_rule && static_cast<size_t>(players) <= corners.size();
  r->starts.assign(players, Cell{0, 0});
  r->has_start.assign(players, 0);
  for (int p = 0; p < players && binds; ++p) r->starts[p] = corners[p], r->has_start[p] = 1;

  uint64_t seed = 0x5eed5eed12345678ULL;
  const size_t cells = static_cast<size_t>(board_size) * board_size;
  r->cell_key.resize(players * cells);
  r->held_key.resize(players * shapes.size());
  r->stuck_key.resize(players);
  r->turn_key.resize(players);
  for (auto* keys : {&r->cell_key, &r->held_key, &r->stuck_key, &r->turn_key})
    for (uint64_t& k : *keys) k = splitmix(seed);

  Fnv f;
  f.word(static_cast<uint64_t>(board_size)), f.word(static_cast<uint64_t>(players)), f.byte(corner_rule);
  for (size_t p = 0; p < shapes.size(); ++p) {
    f.word(static_cast<uint64_t>(sizes[p])), f.byte(held[p]), f.word(shapes[p].size());
    for (const OrientationShape& o : shapes[p]) {
      f.word(o.squares.size());
      for (Cell c : o.squares) f.word(static_cast<uint32_t>(c.x) | uint64_t(static_cast<uint32_t>(c.y)) << 32);
      f.word(o.corners.size());
      for (Cell c : o.corners) f.word(static_cast<uint32_t>(c.x) | uint64_t(static_cast<uint32_t>(c.y)) << 32);
    }
  }
  r->fingerprint = f.h;
  return r;
}

SearchState::SearchState(std::shared_ptr<const SearchRules> rules) : rules_(std::move(rules)) {
  const SearchRules& r = *rules_;
  own_.assign(static_cast<size_t>(r.players) * r.board_size, 0);
  occupied_.assign(r.board_size, 0);
  held_.assign(r.players * r.held_words, 0);
  for (int p = 0; p < r.players; ++p)
    for (size_t k = 0; k < r.num_pieces(); ++k)
      if (r.initial_held[k]) held_[p * r.held_words + k / 64] |= uint64_t{1} << (k % 64);
  score_.assign(r.players, 0);
  started_.assign(r.players, 0);
  can_move_.assign(r.players, 1);
  rehash();
  open();
}

void SearchState::rehash() {
  const SearchRules& r = *rules_;
  const int n = r.board_size;
  uint64_t h = 0;
  for (int p = 0; p < r.players; ++p) {
    for (int y = 0; y < n; ++y)
      for (Row row = own_row(p, y); row;) h ^= r.cell_key[(static_cast<size_t>(p) * n + y) * n + pop_lsb(row)];
    for (size_t k = 0; k < r.num_pieces(); ++k)
      if (holds(p, k)) h ^= r.held_key[p * r.num_pieces() + k];
    if (!can_move_[p]) h ^= r.stuck_key[p];
  }
  if (current_ >= 0 && current_ < r.players) h ^= r.turn_key[current_];
  hash_ = h;
}

void SearchState::fill_position(int p, Position* pos) const {
  const int n = rules_->board_size;
  std::memset(pos, 0, sizeof *pos);
  for (int y = 0; y < n; ++y) {
    pos->occupied[y] = occupied_[y];
    pos->own[y] = pos->contact[y] = own_row(p, y);
  }
}

bool SearchState::has_valid_moves(int p) const {
  if (!can_move_[p]) return false;
  const SearchRules& r = *rules_;
  const uint64_t* held = &held_[p * r.held_words];
  bool any = false;
  for (size_t w = 0; w < r.held_words; ++w) any |= held[w] != 0;
  if (!any) return false;
  Position pos;
  fill_position(p, &pos);
  const Query q(*r.geometry, pos, started_[p] != 0, r.has_start[p] ? &r.starts[p] : nullptr);
  for (size_t w = 0; w < r.held_words; ++w)
    for (uint64_t bits = held[w]; bits;)
      if (q.any_legal(w * 64 + pop_lsb(bits))) return true;
  return false;
}

void SearchState::legal_mask(uint8_t* mask) const {
  const SearchRules& r = *rules_;
  std::memset(mask, 0, r.num_actions());
  if (game_over_ || current_ < 0 || current_ >= r.players) return;
  const int p = current_;
  Position pos;
  fill_position(p, &pos);
  const Query q(*r.geometry, pos, started_[p] != 0, r.has_start[p] ? &r.starts[p] : nullptr);
  for (size_t w = 0; w < r.held_words; ++w)
    for (uint64_t bits = held_[p * r.held_words + w]; bits;) q.fill_piece_mask(w * 64 + pop_lsb(bits), mask);
}

void SearchState::legal_actions(std::vector<int32_t>* out) const {
  out->clear();
  std::vector<uint8_t> mask(rules_->num_actions());
  legal_mask(mask.data());
  for (size_t a = 0; a < mask.size(); ++a)
    if (mask[a]) out->push_back(static_cast<int32_t>(a));
}

bool SearchState::is_legal(int64_t action) const {
  const SearchRules& r = *rules_;
  if (game_over_ || action < 0 || static_cast<size_t>(action) >= r.num_actions()) return false;
  if (current_ < 0 || current_ >= r.players) return false;
  const int p = current_;
  if (!holds(p, static_cast<size_t>(r.geometry->action(action).piece))) return false;
  Position pos;
  fill_position(p, &pos);
  return Query(*r.geometry, pos, started_[p] != 0, r.has_start[p] ? &r.starts[p] : nullptr)
      .is_legal(static_cast<size_t>(action));
}

// Cells, piece, score and their hash keys; its own inverse but for the score.
void SearchState::apply(int p, int64_t action) {
  const SearchRules& r = *rules_;
  const int n = r.board_size;
  const Action a = r.geometry->action(action);
  const Orientation& o = r.geometry->orientation_of(action);
  const int64_t ax = a.x + o.min_x, ay = a.y + o.min_y;
  for (Offset s : r.geometry->squares(o)) {
    const int64_t x = ax + s.dx, y = ay + s.dy;
    own_[static_cast<size_t>(p) * n + y] ^= Row{1} << x;
    occupied_[y] ^= Row{1} << x;
    hash_ ^= r.cell_key[(static_cast<size_t>(p) * n + y) * n + x];
  }
  held_[p * r.held_words + a.piece / 64] ^= uint64_t{1} << (a.piece % 64);
  hash_ ^= r.held_key[p * r.num_pieces() + a.piece];
}

void SearchState::pass_turn() {
  const SearchRules& r = *rules_;
  const uint64_t before = r.turn_key[current_];
  // The game-over check of every player, then next_player; a player who can
  // still move after the check has a legal move, so the first one in turn
  // order takes it.
  bool anyone = false, all_done = true;
  for (int i = 0; i < r.players; ++i) {
    if (can_move_[i] && !has_valid_moves(i)) {
      can_move_[i] = 0;
      hash_ ^= r.stuck_key[i];
      stuck_log_.push_back(static_cast<int16_t>(i));
    }
    anyone |= can_move_[i] != 0;
    bool empty = true;
    for (size_t w = 0; w < r.held_words; ++w) empty &= held_[i * r.held_words + w] == 0;
    all_done &= started_[i] && empty;
  }
  if (!anyone || all_done) game_over_ = true;
  if (!game_over_) {
    bool found = false;
    for (int d = 1; d <= r.players && !found; ++d) {
      const int next = (current_ + d) % r.players;
      if (can_move_[next]) current_ = next, found = true;
    }
    if (!found) game_over_ = true;
  }
  hash_ ^= before ^ r.turn_key[current_];
}

bool SearchState::play(int64_t action) {
  if (!is_legal(action)) return false;
  const int p = current_;
  log_.push_back(Undo{static_cast<int32_t>(action), p, current_, static_cast<uint32_t>(stuck_log_.size()),
                      game_over_, started_[p] != 0});
  apply(p, action);
  score_[p] += rules_->piece_size[rules_->geometry->action(action).piece];
  started_[p] = 1;
  pass_turn();
  return true;
}

bool SearchState::undo() {
  if (log_.empty()) return false;
  const SearchRules& r = *rules_;
  const Undo u = log_.back();
  log_.pop_back();
  hash_ ^= r.turn_key[current_] ^ r.turn_key[u.prev_current];
  current_ = u.prev_current;
  game_over_ = u.prev_game_over;
  while (stuck_log_.size() > u.stuck_begin) {
    const int i = stuck_log_.back();
    stuck_log_.pop_back();
    can_move_[i] = 1;
    hash_ ^= r.stuck_key[i];
  }
  started_[u.player] = u.prev_started;
  score_[u.player] -= r.piece_size[r.geometry->action(u.action).piece];
  apply(u.player, u.action);
  return true;
}

void SearchState::open() {
  if (game_over_ || has_valid_moves(current_)) return;
  const SearchRules& r = *rules_;
  const uint64_t before = r.turn_key[current_];
  bool found = false;
  for (int d = 1; d <= r.players && !found; ++d) {
    const int next = (current_ + d) % r.players;
    if (can_move_[next] && has_valid_moves(next)) current_ = next, found = true;
  }
  if (!found) game_over_ = true;
  hash_ ^= before ^ r.turn_key[current_];
}

void SearchState::returns(float* out) const {
  const int P = rules_->players;
  const int32_t top = *std::max_element(score_.begin(), score_.end());
  const bool all_tie = std::all_of(score_.begin(), score_.end(), [&](int32_t s) { return s == top; });
  for (int p = 0; p < P; ++p) out[p] = all_tie ? 0.0f : (score_[p] == top ? 1.0f : -1.0f);
}

void SearchState::observation(int seat, int8_t* out) const {
  const SearchRules& r = *rules_;
  const int n = r.board_size, P = r.players, C = 2 * P + 2;
  std::memset(out, 0, static_cast<size_t>(n) * n * C);
  auto at = [&](int x, int y, int c) -> int8_t& { return out[(static_cast<size_t>(y) * n + x) * C + c]; };
  const Row board = low_bits(n);
  auto own = [&](int y) { return y >= 0 && y < n ? own_row(seat, y) : Row{0}; };
  for (int y = 0; y < n; ++y) {
    for (int k = 0; k < P; ++k)
      for (Row row = own_row((seat + k) % P, y); row;) at(pop_lsb(row), y, k) = 1;
    const Row mine = own(y);
    Row corner;
    if (started_[seat]) {
      const Row around = own(y - 1) | own(y + 1);
      corner = (around << 1 | around >> 1) & board;
    } else if (r.has_start[seat]) {
      corner = r.starts[seat].y == y ? Row{1} << r.starts[seat].x : 0;
    } else {
      corner = board;
    }
    for (Row row = corner; row;) at(pop_lsb(row), y, P) = 1;
    const Row open = ~(occupied_[y] | mine << 1 | mine >> 1 | own(y - 1) | own(y + 1)) & board;
    for (Row row = open; row;) at(pop_lsb(row), y, P + 1) = 1;
  }
  const size_t cells = static_cast<size_t>(n) * n;
  for (int k = 0; k < P; ++k)
    for (size_t piece = 0; piece < r.num_pieces() && piece < cells; ++piece)
      if (holds((seat + k) % P, piece)) at(static_cast<int>(piece % n), static_cast<int>(piece / n), P + 2 + k) = 1;
}

// ------------------------------------------------------------ positions

bool SearchState::set(const Snapshot& s) {
  const SearchRules& r = *rules_;
  const int n = r.board_size, P = r.players;
  const size_t cells = static_cast<size_t>(n) * n;
  if (s.grid.size() != cells || s.held.size() != P * r.num_pieces() || s.score.size() != static_cast<size_t>(P) ||
      s.started.size() != static_cast<size_t>(P) || s.can_move.size() != static_cast<size_t>(P) ||
      std::any_of(s.grid.begin(), s.grid.end(), [&](int8_t v) { return v < 0 || v > P; }))
    return false;
  std::fill(own_.begin(), own_.end(), 0);
  std::fill(occupied_.begin(), occupied_.end(), 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int v = s.grid[static_cast<size_t>(y) * n + x];
      if (v == 0) continue;
      own_[static_cast<size_t>(v - 1) * n + y] |= Row{1} << x;
      occupied_[y] |= Row{1} << x;
    }
  std::fill(held_.begin(), held_.end(), 0);
  for (int p = 0; p < P; ++p)
    for (size_t k = 0; k < r.num_pieces(); ++k)
      if (s.held[p * r.num_pieces() + k]) held_[p * r.held_words + k / 64] |= uint64_t{1} << (k % 64);
  score_ = s.score;
  started_ = s.started;
  can_move_ = s.can_move;
  current_ = s.current;
  rounds_ = s.rounds;
  game_over_ = s.game_over;
  log_.clear();
  stuck_log_.clear();
  rehash();
  first_ = std::make_shared<const Snapshot>(s);
  return true;
}

SearchState::Snapshot SearchState::snapshot() const {
  const SearchRules& r = *rules_;
  const int n = r.board_size, P = r.players;
  Snapshot s;
  s.grid.assign(static_cast<size_t>(n) * n, 0);
  for (int p = 0; p < P; ++p)
    for (int y = 0; y < n; ++y)
      for (Row row = own_row(p, y); row;) s.grid[static_cast<size_t>(y) * n + pop_lsb(row)] = static_cast<int8_t>(p + 1);
  s.held.assign(P * r.num_pieces(), 0);
  for (int p = 0; p < P; ++p)
    for (size_t k = 0; k < r.num_pieces(); ++k) s.held[p * r.num_pieces() + k] = holds(p, k);
  s.score = score_;
  s.started = started_;
  s.can_move = can_move_;
  s.current = current_;
  s.rounds = rounds_;
  s.game_over = game_over_;
  return s;
}

// Bytes: magic, version, flags (1: corner rule, 2: explicit first position),
// board size, players, rules fingerprint, action count; the first position
// when it is not a fresh game; the history; an FNV-1a checksum of all before it.
std::vector<uint8_t> SearchState::to_bytes() const {
  const SearchRules& r = *rules_;
  const int P = r.players;
  Writer w;
  for (uint8_t m : kMagic) w.u8(m);
  w.u8(kVersion);
  w.u8(static_cast<uint8_t>((r.corner_rule ? 1 : 0) | (first_ ? 2 : 0)));
  w.u8(static_cast<uint8_t>(r.board_size));
  w.u8(static_cast<uint8_t>(P));
  w.u64(r.fingerprint);
  w.u32(static_cast<uint32_t>(r.num_actions()));
  if (first_) {
    const Snapshot& s = *first_;
    // Cells as 4-bit owners when the players fit, else one byte each.
    if (P < 16) {
      for (size_t i = 0; i < s.grid.size(); i += 2)
        w.u8(static_cast<uint8_t>(s.grid[i] | (i + 1 < s.grid.size() ? s.grid[i + 1] << 4 : 0)));
    } else {
      for (int8_t v : s.grid) w.u8(static_cast<uint8_t>(v));
    }
    for (size_t i = 0; i < s.held.size(); i += 8) {
      uint8_t b = 0;
      for (size_t j = i; j < std::min(i + 8, s.held.size()); ++j) b |= static_cast<uint8_t>(s.held[j] << (j - i));
      w.u8(b);
    }
    for (int p = 0; p < P; ++p) w.u32(static_cast<uint32_t>(s.score[p]));
    for (int p = 0; p < P; ++p) w.u8(static_cast<uint8_t>(s.started[p] | s.can_move[p] << 1));
    w.u32(static_cast<uint32_t>(s.current)), w.u32(static_cast<uint32_t>(s.rounds)), w.u8(s.game_over);
    w.u32(static_cast<uint32_t>(s.extra.size()));
    for (char c : s.extra) w.u8(static_cast<uint8_t>(c));
  }
  const bool wide = r.num_actions() > 0xffff;
  w.u32(static_cast<uint32_t>(log_.size()));
  for (const Undo& u : log_) wide ? w.u32(static_cast<uint32_t>(u.action)) : w.u16(static_cast<uint16_t>(u.action));
  Fnv f;
  f.bytes(w.out);
  w.u64(f.h);
  return w.out;
}

bool SearchState::from_bytes(std::span<const uint8_t> bytes, std::string* why) {
  const SearchRules& r = *rules_;
  const int n = r.board_size, P = r.players;
  if (bytes.size() < kHeader + 8 || !std::equal(kMagic, kMagic + 4, bytes.begin())) {
    *why = "not a search state (no state header)";
    return false;
  }
  Fnv f;
  f.bytes(bytes.first(bytes.size() - 8));
  Reader tail{bytes, bytes.size() - 8};
  if (tail.take(8) != f.h) {
    *why = "damaged state bytes (checksum mismatch)";
    return false;
  }
  Reader in{bytes, 4};
  if (in.take(1) != kVersion) {
    *why = "state bytes of an unknown version";
    return false;
  }
  const uint64_t flags = in.take(1);
  if (in.take(1) != static_cast<uint64_t>(n) || in.take(1) != static_cast<uint64_t>(P) ||
      (flags & 1) != (r.corner_rule ? 1u : 0u) || in.take(8) != r.fingerprint || in.take(4) != r.num_actions()) {
    *why = "the bytes were made for another configuration or piece set";
    return false;
  }
  SearchState fresh(rules_);
  if (flags & 2) {
    Snapshot s;
    const size_t cells = static_cast<size_t>(n) * n;
    s.grid.resize(cells);
    if (P < 16) {
      for (size_t i = 0; i < cells; i += 2) {
        const uint64_t b = in.take(1);
        s.grid[i] = static_cast<int8_t>(b & 15);
        if (i + 1 < cells) s.grid[i + 1] = static_cast<int8_t>(b >> 4);
        else if (b >> 4) in.ok = false;
      }
    } else {
      for (size_t i = 0; i < cells; ++i) s.grid[i] = static_cast<int8_t>(in.take(1));
    }
    s.held.resize(P * r.num_pieces());
    for (size_t i = 0; i < s.held.size(); i += 8) {
      const uint64_t b = in.take(1);
      for (size_t j = i; j < std::min(i + 8, s.held.size()); ++j) s.held[j] = (b >> (j - i)) & 1;
    }
    s.score.resize(P), s.started.resize(P), s.can_move.resize(P);
    for (int p = 0; p < P; ++p) s.score[p] = static_cast<int32_t>(in.take(4));
    for (int p = 0; p < P; ++p) {
      const uint64_t b = in.take(1);
      s.started[p] = b & 1, s.can_move[p] = (b >> 1) & 1;
      if (b > 3) in.ok = false;
    }
    s.current = static_cast<int32_t>(in.take(4));
    s.rounds = static_cast<int32_t>(in.take(4));
    const uint64_t over = in.take(1);
    s.game_over = over != 0;
    const uint64_t extra = in.take(4);
    if (extra > bytes.size()) in.ok = false;
    for (uint64_t i = 0; i < extra && in.ok; ++i) s.extra.push_back(static_cast<char>(in.take(1)));
    if (!in.ok || over > 1 || s.current < 0 || s.current >= P || !fresh.set(s)) {
      *why = "damaged state bytes (bad position)";
      return false;
    }
  } else {
    fresh.open();
  }
  const uint64_t plies = in.take(4);
  const bool wide = r.num_actions() > 0xffff;
  if (!in.ok || plies > bytes.size()) {
    *why = "damaged state bytes (bad history length)";
    return false;
  }
  for (uint64_t i = 0; i < plies; ++i) {
    const int64_t action = static_cast<int64_t>(in.take(wide ? 4 : 2));
    if (!in.ok || !fresh.play(action)) {
      *why = "damaged state bytes (an illegal move in the history)";
      return false;
    }
  }
  if (in.at != bytes.size() - 8) {
    *why = "damaged state bytes (trailing data)";
    return false;
  }
  *this = std::move(fresh);
  return true;
}

}  // namespace cx::kernel
