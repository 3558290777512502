// A whole game as plain data: cells as bit rows per player, the pieces each
// player still holds (by name), scores, who has placed, who can still move,
// the player to move and the end of the game, with the turn flow of the
// engine's own game for a game of its own types:
//   play_move  = is_legal, then apply (placement, player update, game-over check)
//   next_player = the next seat, in order after the mover, that can still move.
//
// GameRules is the configuration every game of one kind shares (immutable);
// GameState is one game: a few header fields and one block of words, so
// assigning a state of the same rules copies the words without allocating
// and two states compare word by word. Only construction allocates; nothing
// throws; no Python.
#pragma once
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernel/game_config.h"
#include "kernel/geometry.h"
#include "kernel/legality.h"

namespace cx::kernel {

class GameRules {
 public:
  // The rules of `config` on `geometry`, which must be
  // Geometry::get(config.board_size, config.pieces.shapes) (callers often need
  // it first; nullptr fetches it). nullptr when the geometry is missing or not
  // bitboard_capable, the piece table does not match it, num_players < 0, a
  // size is negative, one player's pieces could score beyond 32 bits or the
  // action ids do not fit an int32_t.
  static std::shared_ptr<const GameRules> make(GameConfig config, std::shared_ptr<const Geometry> geometry = nullptr);

  const Geometry& geometry() const { return *geometry_; }
  const std::shared_ptr<const Geometry>& shared_geometry() const { return geometry_; }
  int32_t board_size() const { return geometry_->board_size(); }
  int32_t num_players() const { return config_.num_players; }
  const RuleFlags& flags() const { return config_.flags; }
  bool corner_rule() const { return config_.flags.corner_rule; }
  // The configuration, its piece shapes left out (the geometry holds them).
  const GameConfig& config() const { return config_; }
  // Plays exactly as `other`: the same geometry, players, flags, names and sizes.
  bool same_play(const GameRules& other) const;
  size_t num_actions() const { return geometry_->num_actions(); }
  size_t num_pieces() const { return config_.pieces.names.size(); }
  size_t num_names() const { return name_pieces_.size(); }
  int32_t piece_name(size_t piece) const { return config_.pieces.names[piece]; }
  int32_t piece_size(size_t piece) const { return config_.pieces.sizes[piece]; }
  int32_t name_piece(size_t name) const { return name_pieces_[name]; }  // the piece the name stands for
  std::span<const int32_t> action_pieces() const { return action_pieces_; }  // piece of every action id
  // Whether a player of this score can place every piece without the score
  // passing 32 bits (a game of such scores can never wrap one).
  bool score_fits(int32_t score) const { return int64_t(score) + total_size_ <= INT32_MAX; }

  // The starting corners as the game lists them (starting_corners of cells.h).
  std::span<const Cell> starting_corners() const { return std::span(corners_, num_corners_); }
  // The opening cell of a player who has not placed, or nullptr when the
  // corner rule does not constrain openings (it is off, or the players
  // outnumber the corners).
  const Cell* opening(int32_t player) const { return opening_rule_ ? &corners_[player] : nullptr; }

  // Layout of a state's word block: per player, one word of score and flags,
  // the name bits, then the own rows and the corner-candidate rows.
  size_t name_words() const { return name_words_; }
  size_t player_words() const { return player_words_; }
  size_t state_words() const { return player_words_ * size_t(config_.num_players); }

 private:
  GameRules() = default;
  std::shared_ptr<const Geometry> geometry_;
  GameConfig config_;
  bool opening_rule_ = false;
  Cell corners_[4] = {};
  size_t num_corners_ = 0;
  std::vector<int32_t> name_pieces_, action_pieces_;
  size_t name_words_ = 0, player_words_ = 0;
  int64_t total_size_ = 0;  // the sizes of all pieces
};

class GameState {
 public:
  // A new game: empty board, every name held, starting corners as candidates,
  // player 0 to move. `rules` must outlive the state.
  explicit GameState(const GameRules& rules);

  GameState(const GameState&) = default;
  GameState& operator=(const GameState&) = default;
  friend bool operator==(const GameState& a, const GameState& b) {
    return a.rules_ == b.rules_ && a.current_ == b.current_ && a.rounds_ == b.rounds_ && a.over_ == b.over_ &&
           a.words_ == b.words_;
  }

  const GameRules& rules() const { return *rules_; }
  void reset();  // as the constructor leaves it

  // Turn state.
  int32_t current_player() const { return current_; }
  bool game_over() const { return over_; }
  int32_t rounds() const { return rounds_; }  // carried, never advanced

  // Per player, 0 <= player < num_players.
  int32_t score(int32_t player) const { return int32_t(uint32_t(meta(player))); }
  bool has_started(int32_t player) const { return (meta(player) >> 32) & kStarted; }
  bool can_move(int32_t player) const { return (meta(player) >> 32) & kCanMove; }
  bool holds(int32_t player, size_t name) const { return (names(player)[name / 64] >> (name % 64)) & 1; }
  size_t names_held(int32_t player) const;
  std::span<const Row> own_rows(int32_t player) const { return {block(player) + own_at(), rows()}; }
  // Cells the player's corner set holds: starting corner, then the empty
  // on-board corner cells of every placement at the time it was made.
  std::span<const Row> corner_rows(int32_t player) const { return {block(player) + corners_at(), rows()}; }
  // The value of cell (x, y) as the board stores it: 0 or player + 1.
  int32_t cell(int32_t x, int32_t y) const;

  // The rules. valid_move(player, action): 0 <= player < num_players, any action id.
  bool is_legal(int32_t player, size_t action) const;
  // get_valid_actions(player): sets mask[id] = 1 for every legal id of the
  // pieces the player's held names stand for; nothing when the player cannot
  // move. Other bytes are left alone.
  void fill_mask(int32_t player, uint8_t* mask) const;
  // The same actions as ids: written to `out` (room for num_actions), piece
  // by piece in the order of the player's names, in an order fixed by the
  // position within a piece; returns how many.
  size_t list_actions(int32_t player, uint32_t* out) const;
  bool has_valid_moves(int32_t player) const;

  // apply_move(player, action) without validation, ending with the game-over
  // check (stuck players lose can_move; the game ends when nobody can move or
  // everybody has placed every name).
  void apply(int32_t player, size_t action);
  // next_player(): the new current player (unchanged, with the game over,
  // when nobody qualifies).
  int32_t next_player();
  // One step of a game in turn order: the current player plays `action`
  // (false, nothing changed, when it is not legal), then next_player.
  bool play(size_t action);
  // The same for an action already known to be legal for the current player.
  void play_legal(size_t action);
  // The turn at the start of a game: a current player without a legal move
  // passes it on (next_player), as a game loop must before its first move.
  void pass_if_stuck();

  // Loading a position (from another representation of the game).
  void set_turn(int32_t current_player, bool game_over, int32_t rounds) {
    current_ = current_player, over_ = game_over, rounds_ = rounds;
  }
  void set_player(int32_t player, int32_t score, bool started, bool can_move);
  void set_holds(int32_t player, size_t name, bool held);
  std::span<Row> mutable_own_rows(int32_t player) { return {block(player) + own_at(), rows()}; }
  std::span<Row> mutable_corner_rows(int32_t player) { return {block(player) + corners_at(), rows()}; }

  // The word block, for hashing and copying.
  std::span<const uint64_t> words() const { return words_; }

 private:
  static constexpr uint64_t kStarted = 1, kCanMove = 2;
  size_t rows() const { return size_t(rules_->board_size()); }
  size_t own_at() const { return 1 + rules_->name_words(); }
  size_t corners_at() const { return own_at() + rows(); }
  const uint64_t* block(int32_t p) const { return words_.data() + size_t(p) * rules_->player_words(); }
  uint64_t* block(int32_t p) { return words_.data() + size_t(p) * rules_->player_words(); }
  uint64_t meta(int32_t p) const { return block(p)[0]; }
  const uint64_t* names(int32_t p) const { return block(p) + 1; }
  void set_meta(int32_t p, int32_t score, uint64_t flags) { block(p)[0] = uint64_t(uint32_t(score)) | flags << 32; }
  void occupied(Row* out) const;
  void position(int32_t player, const Row* occupied, Position* out) const;
  bool search(int32_t player, const Row* occupied) const;  // has_valid_moves on a known occupancy
  // A legal action of the player on a known occupancy, or -1: the move
  // remembered for the player when it is still legal, else the first a
  // search finds. remember() keeps it for the next question.
  int64_t find_move(int32_t player, const Row* occupied) const;
  bool legal_on(int32_t player, size_t action, const Row* occupied) const;  // is_legal on a known occupancy
  void remember(int32_t player, int64_t action) {
    if (player < kRemembered) remembered_[size_t(player)] = action < 0 ? kNothing : uint32_t(action);
  }
  // visit(query, piece) for the piece each held name stands for, until it returns true.
  template <class Visit>
  bool for_held_pieces(int32_t player, const Row* occupied, Visit visit) const;
  void check_game_over();
  int32_t seat_after(int32_t d) const;

  // Per seat (the first kRemembered), a move found legal earlier: whether a
  // player can still move is mostly answered by checking that one move again
  // (a few cells) instead of searching. Only a hint, re-checked before every
  // use: not part of the position, so neither compared nor saved.
  static constexpr int32_t kRemembered = 8;
  static constexpr uint32_t kNothing = UINT32_MAX;
  std::array<uint32_t, kRemembered> remembered_;

  const GameRules* rules_;
  int32_t current_ = 0;
  int32_t rounds_ = 0;
  bool over_ = false;
  std::vector<uint64_t> words_;
};

}  // namespace cx::kernel
