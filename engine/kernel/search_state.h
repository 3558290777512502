// One whole game for tree search: cells as bit rows per player, pieces held,
// scores, stuck players, the player to move, and an undo log that restores
// every field bit for bit, back to the first position. A 64-bit Zobrist hash
// of cells, pieces held, stuck players and the player to move is kept up to
// date by every play and undo. The turn flow is the engine's: play_move,
// then the game-over check of every player, then next_player.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/geometry.h"
#include "kernel/legality.h"

namespace cx::kernel {

// What never changes during a game: geometry, seats, openings, hash keys.
struct SearchRules {
  std::shared_ptr<const Geometry> geometry;
  int32_t board_size = 0;
  int32_t players = 0;
  bool corner_rule = true;
  std::vector<int32_t> piece_size;   // score gained by placing the piece
  std::vector<uint8_t> initial_held;  // pieces a player holds at the start (unique names only)
  std::vector<Cell> starts;          // opening position per player, where one binds it
  std::vector<uint8_t> has_start;
  std::vector<uint64_t> cell_key;    // [player][y * n + x]
  std::vector<uint64_t> held_key;    // [player][piece]
  std::vector<uint64_t> stuck_key;   // [player]
  std::vector<uint64_t> turn_key;    // [player]
  uint64_t fingerprint = 0;          // of everything above that defines the game
  size_t held_words = 0;             // 64-bit words of one player's held set

  // nullptr with `why` set when the board is not bitboard-sized or the geometry fails.
  static std::shared_ptr<const SearchRules> make(int32_t board_size, int32_t players, bool corner_rule,
                                                 const std::vector<PieceShapes>& shapes,
                                                 const std::vector<int32_t>& sizes,
                                                 const std::vector<uint8_t>& held, std::string* why);
  size_t num_actions() const { return geometry->num_actions(); }
  size_t num_pieces() const { return geometry->num_pieces(); }
};

class SearchState {
 public:
  // A fresh game, opened (see open()).
  explicit SearchState(std::shared_ptr<const SearchRules> rules);

  const SearchRules& rules() const { return *rules_; }
  const std::shared_ptr<const SearchRules>& rules_ptr() const { return rules_; }

  int32_t current() const { return current_; }
  bool game_over() const { return game_over_; }
  int32_t rounds() const { return rounds_; }
  uint64_t hash() const { return hash_; }
  int32_t score(int p) const { return score_[p]; }
  bool started(int p) const { return started_[p] != 0; }
  bool can_move(int p) const { return can_move_[p] != 0; }
  bool holds(int p, size_t piece) const { return (held_[p * rules_->held_words + piece / 64] >> (piece % 64)) & 1; }
  Row own_row(int p, int y) const { return own_[static_cast<size_t>(p) * rules_->board_size + y]; }
  Row occupied_row(int y) const { return occupied_[y]; }
  size_t plies() const { return log_.size(); }
  int32_t history_action(size_t i) const { return log_[i].action; }

  // The engine's has_valid_moves: false once stuck, else any legal action of a held piece.
  bool has_valid_moves(int p) const;
  // Mask bytes of the mover's legal actions (all zero when the game is over).
  void legal_mask(uint8_t* mask) const;
  // The mover's legal actions, ascending.
  void legal_actions(std::vector<int32_t>* out) const;
  bool is_legal(int64_t action) const;

  // Plays a legal action of the mover and passes the turn; false (and no
  // change) for an illegal one.
  bool play(int64_t action);
  // The exact inverse of the last play; false when there is none.
  bool undo();
  // The first seat passes at once when it has nothing to play (as a fresh game is opened).
  void open();

  // Observation planes [n, n, 2P + 2] (int8) of `seat`, in the environments' layout.
  void observation(int seat, int8_t* out) const;
  // Terminal rewards: +1 per top score, -1 for the others, 0 for all when all tie.
  void returns(float* out) const;

  // A position set from outside (from a game): cells per player, held, flags.
  // The history starts here. False, and nothing changed, for a snapshot of
  // another configuration or a cell value that is no player's.
  struct Snapshot {
    std::vector<int8_t> grid;  // n * n cell values, 0 or player + 1
    std::vector<uint8_t> held; // [player][piece]
    std::vector<int32_t> score;
    std::vector<uint8_t> started, can_move;
    int32_t current = 0, rounds = 0;
    bool game_over = false;
    std::string extra;  // what the caller keeps with the position (opaque here)
  };
  bool set(const Snapshot& s);
  Snapshot snapshot() const;
  // The position the history starts from when it was set(); nullptr for a fresh game.
  const Snapshot* first() const { return first_.get(); }

  // Compact, versioned, checksummed bytes: the first position, then the history.
  std::vector<uint8_t> to_bytes() const;
  // Replaces this state by the one `bytes` holds; false with `why` set on any damage.
  bool from_bytes(std::span<const uint8_t> bytes, std::string* why);

 private:
  struct Undo {
    int32_t action;
    int32_t player;
    int32_t prev_current;
    uint32_t stuck_begin;  // players newly stuck: stuck_log_[stuck_begin, next entry's)
    bool prev_game_over;
    bool prev_started;
  };

  void fill_position(int p, Position* pos) const;
  void apply(int p, int64_t action);
  void remove(int p, int64_t action);
  void pass_turn();
  void rehash();
  uint64_t first_hash() const;

  std::shared_ptr<const SearchRules> rules_;
  std::vector<Row> own_;       // [player][y]
  std::vector<Row> occupied_;  // [y]
  std::vector<uint64_t> held_; // [player][word]
  std::vector<int32_t> score_;
  std::vector<uint8_t> started_, can_move_;
  int32_t current_ = 0, rounds_ = 0;
  bool game_over_ = false;
  uint64_t hash_ = 0;
  std::vector<Undo> log_;
  std::vector<int16_t> stuck_log_;
  // The position the history starts from when it is not a fresh game (shared by copies).
  std::shared_ptr<const Snapshot> first_;
};

}  // namespace cx::kernel
