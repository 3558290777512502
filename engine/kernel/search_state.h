// One whole game for tree search: the kernel's GameState with an undo log
// that restores every field bit for bit, back to the first position, and a
// 64-bit Zobrist hash of the cells, the names held, the stuck players and
// the player to move, kept up to date by every play and undo.
//
// The undo log is a chain of frozen runs shared between a state and its
// copies, then the plays the state made since: freeze() turns those plays
// into a run of the chain, so a copy taken after it costs the same early
// and late in a game, and each copy still undoes back to the first position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/game_state.h"
#include "kernel/planes.h"

namespace cx::kernel {

// The game rules with the hash keys of their positions; one per configuration.
class SearchRules {
 public:
  // Shared by every configuration with the same rules (same fingerprint).
  static std::shared_ptr<const SearchRules> get(std::shared_ptr<const GameRules> game);

  const GameRules& game() const { return *game_; }
  int32_t board_size() const { return game_->board_size(); }
  int32_t players() const { return game_->num_players(); }
  size_t num_actions() const { return game_->num_actions(); }
  // Of everything that decides play: board, players, corner rule, compiled shapes, names, sizes.
  uint64_t fingerprint() const { return fingerprint_; }

  uint64_t cell_key(int32_t p, int32_t x, int32_t y) const {
    return keys_[(size_t(p) * size_t(board_size()) + size_t(y)) * size_t(board_size()) + size_t(x)];
  }
  uint64_t name_key(int32_t p, size_t name) const { return keys_[names_at_ + size_t(p) * game_->num_names() + name]; }
  uint64_t stuck_key(int32_t p) const { return keys_[stuck_at_ + size_t(p)]; }
  uint64_t turn_key(int32_t p) const { return keys_[stuck_at_ + size_t(players()) + size_t(p)]; }

  // The cells that a placement of `o` can make new corners of its player:
  // diagonal to one of its squares, neither a square nor beside one.
  std::span<const Offset> open_corners(const Orientation& o) const {
    const size_t i = size_t(&o - game_->geometry().orientations(0).data());
    return std::span(open_offsets_).subspan(open_begin_[i], open_begin_[i + 1] - open_begin_[i]);
  }

  // A policy head's grid: one plane per orientation (every piece's, in the
  // numbering's order) over the cells [y][x] of the board. head_index()[a]
  // is the cell of action a there: orientation * n * n + y * n + x, with x
  // and y as the action table gives them. Empty (and head_planes() 0) when
  // the grid would not fit 32-bit indices.
  int32_t head_planes() const { return head_planes_; }
  std::span<const int32_t> head_index() const { return head_index_; }

 private:
  std::shared_ptr<const GameRules> game_;
  uint64_t fingerprint_ = 0;
  std::vector<uint64_t> keys_;  // cells [player][y][x], names [player][name], stuck [player], turn [player]
  size_t names_at_ = 0, stuck_at_ = 0;
  std::vector<uint32_t> open_begin_;  // per orientation, in the geometry's order, then the end
  std::vector<Offset> open_offsets_;
  int32_t head_planes_ = 0;
  std::vector<int32_t> head_index_;
};

class SearchState {
 public:
  // A fresh game, its turn opened as a game loop opens it (pass_if_stuck).
  explicit SearchState(std::shared_ptr<const SearchRules> rules);
  // The position `position` holds (of these rules), with an empty history.
  SearchState(std::shared_ptr<const SearchRules> rules, const GameState& position);

  SearchState(const SearchState& other) = default;
  SearchState& operator=(const SearchState& other) = default;

  const SearchRules& rules() const { return *rules_; }
  const std::shared_ptr<const SearchRules>& shared_rules() const { return rules_; }
  const GameState& game() const { return game_; }
  int32_t current() const { return game_.current_player(); }
  bool game_over() const { return game_.game_over(); }
  uint64_t hash() const { return hash_; }
  size_t plies() const { return frozen_plies_ + log_.size(); }
  // The actions played since the first position (room for plies()).
  void history(int32_t* out) const;
  // Moves the plays made since the last freeze into the shared part of the
  // log; nothing observable changes. A copy made after it copies no log.
  void freeze();

  // Mask bytes of the mover's legal actions (all zero when the game is over).
  void legal_mask(uint8_t* mask) const;
  // The same actions as ids in the kernel's listing order (room for num_actions); how many.
  size_t list_legal(uint32_t* out) const;
  // The current player plays a legal action and the turn passes; false (and
  // no change) for an illegal one or a game that is over.
  bool play(int64_t action);
  // The same for an action known to be legal for the current player of a
  // running game (one that list_legal gave in this position), unchecked.
  void play_known(size_t action);
  // The exact inverse of the last play; false when there is none.
  bool undo();

  // Terminal rewards: +1 per top score, -1 for the others, 0 for all when all tie.
  void returns(float* out) const;
  // The environments' planes [n, n, 2P + 2] (int8) seen from `seat`.
  void observation(int32_t seat, int8_t* out) const;

  // The first position when it is not a fresh game, else nullptr.
  const GameState* first() const { return first_.get(); }
  // Compact, versioned, checksummed bytes: the first position (when it is
  // not a fresh game), then the history.
  std::vector<uint8_t> to_bytes() const;
  // Replaces this state by the one `bytes` holds; false with `why` set on
  // any damage, and then nothing changed.
  bool from_bytes(std::span<const uint8_t> bytes, std::string* why);
  // Whether `bytes` are whole state bytes of this version (magic, checksum,
  // version and flags), before anything of a configuration is built for
  // them; false with `why` set otherwise.
  static bool check_bytes(std::span<const uint8_t> bytes, std::string* why);

 private:
  struct Undo {
    int32_t action, player, current;
    uint32_t saved_at;  // its entry in the saved words of its run
    uint64_t hash;
  };
  // Plays [start, start + log.size()) of a history, after the plays
  // [0, start) of `parent`; never changed once made.
  struct Frozen {
    std::shared_ptr<const Frozen> parent;
    size_t start = 0;
    std::vector<Undo> log;
    std::vector<uint64_t> saved;
  };
  uint64_t full_hash() const;
  // Restores the position before the play `u`, whose saved words start at `saved`.
  void restore(const Undo& u, const uint64_t* saved);

  std::shared_ptr<const SearchRules> rules_;
  GameState game_;
  uint64_t hash_ = 0;
  // Plays [0, frozen_plies_) of the history: the first frozen_plies_ -
  // frozen_->start of frozen_'s own, after those of its parents
  // (frozen_->start < frozen_plies_ unless both are empty).
  std::shared_ptr<const Frozen> frozen_;
  size_t frozen_plies_ = 0;
  // Then the plays since, in the same form.
  std::vector<Undo> log_;
  // Per ply, what play changes beyond the placement: the mover's score and
  // flags, every player's can-move bit, and the mover's corner rows that the
  // play can touch (all of them at its first placement), as rows y0..y1.
  std::vector<uint64_t> saved_;
  std::shared_ptr<const GameState> first_;
};

}  // namespace cx::kernel
