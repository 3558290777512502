// Playing a game: the new-game form, the board with the placement preview, the tray, and agents' replies.

import { get, post, piecesFor } from "./api.js";
import { Numbering, cellAt, drawBoard, drawShape, el, playerColor, rankingText, scoreList } from "./board.js";

const $ = (id) => document.getElementById(id);
const WATCH_DELAY_MS = 350;

export class Play {
  constructor() {
    this.agents = [];
    this.game = null;
    this.numbering = null;
    this.selected = null; // {piece, orientation}
    this.cursor = null; // {x, y}: the board cell under the pointer or the keyboard cursor
    this.legal = new Set();
    this.busy = false;
    this.paused = false;
    this.watchTimer = null;
    this.board = $("board");
  }

  async init() {
    const data = await get("/api/agents");
    this.agents = data.agents;
    this.human = data.human;
    $("num-players").addEventListener("change", () => this.buildSeats());
    $("new-game").addEventListener("submit", (event) => { event.preventDefault(); this.start(); });
    $("again").addEventListener("click", () => this.showForm());
    $("rotate").addEventListener("click", () => this.rotate());
    $("flip").addEventListener("click", () => this.flip());
    $("undo").addEventListener("click", () => this.undo());
    $("pause").addEventListener("click", () => this.togglePause());
    this.board.addEventListener("pointermove", (event) => this.hover(cellAt(this.board, event, this.size())));
    this.board.addEventListener("pointerleave", () => this.hover(null));
    this.board.addEventListener("click", (event) => {
      const cell = cellAt(this.board, event, this.size());
      // A touch shows the placement first; touching the same cell again places it.
      const moved = !this.cursor || !cell || cell.x !== this.cursor.x || cell.y !== this.cursor.y;
      this.hover(cell);
      if (event.pointerType === "touch" && moved) return;
      this.place();
    });
    this.board.addEventListener("keydown", (event) => this.boardKey(event));
    document.addEventListener("keydown", (event) => this.globalKey(event));
    this.buildSeats();
  }

  size() {
    return this.game ? this.game.config.board_size : 0;
  }

  // ------------------------------------------------------------- new game

  buildSeats() {
    const players = Number($("num-players").value);
    const box = $("seats");
    const kept = [...box.querySelectorAll(".seat select")].map((s) => s.value);
    const keptOptions = new Map([...box.querySelectorAll(".seat input")].map((input) => [input.id, input.value]));
    box.querySelectorAll(".seat").forEach((node) => node.remove());
    for (let seat = 0; seat < players; seat++) {
      const row = document.createElement("div");
      row.className = "seat";
      const label = document.createElement("label");
      label.textContent = `Seat ${seat}`;
      const select = document.createElement("select");
      select.id = `seat-${seat}`;
      for (const name of [this.human, ...this.agents.map((a) => a.name)]) {
        const option = document.createElement("option");
        option.value = option.textContent = name;
        select.appendChild(option);
      }
      select.value = kept[seat] || (seat === 0 ? this.human : this.agents[0].name);
      label.appendChild(select);
      row.appendChild(label);
      const options = document.createElement("span");
      const showOptions = () => {
        options.replaceChildren();
        const agent = this.agents.find((a) => a.name === select.value);
        for (const [name, limits] of Object.entries(agent ? agent.options : {})) {
          const optionLabel = document.createElement("label");
          optionLabel.textContent = name;
          const input = document.createElement("input");
          input.type = "number";
          input.min = limits.min;
          input.max = limits.max;
          input.id = `seat-${seat}-${name}`;
          input.value = keptOptions.get(input.id) ?? limits.default;
          input.dataset.option = name;
          optionLabel.appendChild(input);
          options.appendChild(optionLabel);
        }
      };
      select.addEventListener("change", showOptions);
      showOptions();
      row.appendChild(options);
      box.appendChild(row);
    }
  }

  async start() {
    $("new-game-error").textContent = "";
    const players = Number($("num-players").value);
    const seats = [];
    for (let seat = 0; seat < players; seat++) {
      const name = $(`seat-${seat}`).value;
      if (name === this.human) { seats.push("human"); continue; }
      const chosen = { agent: name };
      for (const input of $("seats").querySelectorAll(`[id^="seat-${seat}-"]`)) chosen[input.dataset.option] = Number(input.value);
      seats.push(chosen);
    }
    const seedText = $("seed").value.trim();
    const body = {
      board_size: Number($("board-size").value),
      num_players: players,
      corner_rule: $("corner-rule").checked,
      seed: seedText === "" ? null : Number(seedText),
      seats,
    };
    $("start").disabled = true;
    try {
      const game = await post("/api/games", body);
      this.numbering = new Numbering(await piecesFor(game.config.board_size));
      $("new-game").hidden = true;
      $("game").hidden = false;
      this.paused = false;
      this.show(game);
      this.board.focus();
    } catch (error) {
      $("new-game-error").textContent = error.message;
    } finally {
      $("start").disabled = false;
    }
  }

  showForm() {
    clearTimeout(this.watchTimer);
    this.game = null;
    $("game").hidden = true;
    $("new-game").hidden = false;
    $("board-size").focus();
  }

  // ------------------------------------------------------------- the game

  seatName(player) {
    const seat = this.game.seats[player];
    return seat.kind === "human" ? `Seat ${player} (you)` : `Seat ${player} (${seat.agent})`;
  }

  show(game) {
    this.game = game;
    this.legal = new Set(game.legal || []);
    const human = game.legal !== null;
    const mover = game.current_player;
    $("game").dataset.gameId = game.id;
    $("game").dataset.plies = game.history.length;
    $("game").dataset.state = game.game_over ? "over" : human ? "human" : "agents";
    if (this.selected && !(human && game.remaining[mover].includes(this.selected.piece))) this.selected = null;
    const names = game.seats.map((_, player) => this.seatName(player));
    scoreList($("scores"), game.scores, { current: game.game_over ? -1 : mover, canMove: game.can_move, names });
    let status;
    if (game.game_over) {
      status = `Game over. ${rankingText(game.ranking, names)}`;
    } else if (human) {
      status = `${names[mover]} to move: pick a piece, R rotates, F flips, click or Enter places.`;
    } else {
      status = `${names[mover]} is thinking...`;
    }
    $("status").textContent = status;
    const passes = (game.replies || []).length ? `Replies: ${game.replies.map((r) => `seat ${r.player} ${r.text}`).join(", ")}.` : "";
    this.say(passes);
    $("undo").disabled = !game.can_undo;
    $("download").href = `/api/games/${game.id}/record`;
    const watching = game.seats.every((s) => s.kind !== "human");
    $("pause").hidden = !watching || game.game_over;
    this.drawTray();
    this.redraw();
    if (watching && !game.game_over && !this.paused) this.watchTimer = setTimeout(() => this.agentStep(), WATCH_DELAY_MS);
  }

  placements() {
    return this.game.history.map((action, ply) => ({ player: this.game.movers[ply], cells: this.numbering.decode(action).cells }));
  }

  redraw() {
    this.overlay = drawBoard(this.board, this.size(), this.placements(), this.game.start_corners);
    this.drawPreview();
  }

  drawTray() {
    const tray = $("tray");
    tray.replaceChildren();
    const game = this.game;
    if (game.legal === null) { $("tray-title").textContent = "Pieces"; return; }
    const mover = game.current_player;
    $("tray-title").textContent = `Pieces of seat ${mover}`;
    const placeable = new Set([...this.legal].map((a) => this.numbering.decode(a).piece));
    for (const piece of game.remaining[mover]) {
      const info = this.numbering.layout.pieces[piece];
      const orientation = this.selected && this.selected.piece === piece ? this.selected.orientation : 0;
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.piece = piece;
      button.setAttribute("aria-pressed", String(!!this.selected && this.selected.piece === piece));
      button.setAttribute("aria-label", `${info.name}${placeable.has(piece) ? "" : " (no place fits)"}`);
      if (!placeable.has(piece)) button.classList.add("stuck");
      button.appendChild(drawShape(info.orientations[orientation].cells, playerColor(mover)));
      button.append(info.name);
      button.addEventListener("click", () => this.select(piece));
      tray.appendChild(button);
    }
  }

  select(piece) {
    this.selected = { piece, orientation: 0 };
    if (!this.cursor) this.cursor = { x: Math.floor(this.size() / 2), y: Math.floor(this.size() / 2) };
    this.say(`${this.numbering.layout.pieces[piece].name} picked: move it over the board.`);
    this.drawTray();
    this.drawPreview();
    this.board.focus();
  }

  rotate() {
    if (!this.selected) { this.say("Pick a piece first.", true); return; }
    const [piece, orientation] = this.numbering.orientation(this.selected.piece, this.selected.orientation).rotate;
    this.selected = { piece, orientation };
    this.drawTray();
    this.drawPreview();
  }

  flip() {
    if (!this.selected) { this.say("Pick a piece first.", true); return; }
    const info = this.numbering.layout.pieces[this.selected.piece];
    const mirror = this.numbering.orientation(this.selected.piece, this.selected.orientation).mirror;
    if (!mirror) {
      this.say(`${info.name} has no mirrored form in this game: pieces are never turned over.`, true);
      return;
    }
    if (!this.game.remaining[this.game.current_player].includes(mirror[0])) {
      this.say(`${info.name} turned over is ${this.numbering.layout.pieces[mirror[0]].name}, which is already placed.`, true);
      return;
    }
    this.selected = { piece: mirror[0], orientation: mirror[1] };
    if (mirror[0] !== info.id) this.say(`${info.name} turned over is ${this.numbering.layout.pieces[mirror[0]].name}: picked that one.`);
    this.drawTray();
    this.drawPreview();
  }

  // The placement under the cursor: its first square lies on the cursor's cell.
  placement() {
    if (!this.selected || !this.cursor) return null;
    const o = this.numbering.orientation(this.selected.piece, this.selected.orientation);
    const [hx, hy] = o.cells[0];
    const x = this.cursor.x - hx, y = this.cursor.y - hy;
    const action = this.numbering.encode(this.selected.piece, this.selected.orientation, x, y);
    return { action, legal: action !== null && this.legal.has(action), cells: o.cells.map(([cx, cy]) => [cx + x, cy + y]) };
  }

  drawPreview() {
    const board = this.board;
    board.dataset.piece = this.selected ? this.selected.piece : "";
    board.dataset.orientation = this.selected ? this.selected.orientation : "";
    if (!this.overlay) return;
    this.overlay.replaceChildren();
    const size = this.size();
    const placement = this.game && this.game.legal !== null ? this.placement() : null;
    board.dataset.preview = placement ? (placement.legal ? "legal" : "refused") : "";
    board.dataset.action = placement && placement.action !== null ? placement.action : "";
    board.dataset.cursor = this.cursor ? `${this.cursor.x},${this.cursor.y}` : "";
    if (placement) {
      const group = el("g", { class: `preview ${placement.legal ? "legal" : "refused"}` }, this.overlay);
      for (const [x, y] of placement.cells) {
        if (x >= 0 && y >= 0 && x < size && y < size) {
          el("rect", { x, y, width: 1, height: 1, fill: playerColor(this.game.current_player) }, group);
        }
      }
    }
    if (this.cursor && this.game && this.game.legal !== null) el("rect", { class: "cursor", x: this.cursor.x, y: this.cursor.y, width: 1, height: 1 }, this.overlay);
  }

  hover(cell) {
    if (!this.game) return;
    if (cell === null) { if (this.selected) return; this.cursor = null; }
    else this.cursor = cell;
    this.drawPreview();
  }

  say(text, bad = false) {
    $("message").textContent = text;
    $("message").classList.toggle("bad", bad);
  }

  async place() {
    if (!this.game || this.game.legal === null || this.busy) return;
    if (!this.selected) { this.say("Pick a piece from the tray first.", true); return; }
    const placement = this.placement();
    if (!placement) return;
    if (!placement.legal) {
      this.say("That placement is not legal here.", true);
      return;
    }
    const started = performance.now();
    await this.send(`/api/games/${this.game.id}/moves`, { action: placement.action });
    requestAnimationFrame(() => { document.body.dataset.lastMoveMs = (performance.now() - started).toFixed(1); });
  }

  async undo() {
    if (!this.game || this.busy) return;
    await this.send(`/api/games/${this.game.id}/undo`, undefined);
  }

  async agentStep() {
    if (!this.game || this.busy || this.paused || this.game.game_over) return;
    await this.send(`/api/games/${this.game.id}/moves`, { agent: true });
  }

  togglePause() {
    this.paused = !this.paused;
    $("pause").textContent = this.paused ? "Resume" : "Pause";
    clearTimeout(this.watchTimer);
    if (!this.paused) this.agentStep();
  }

  async send(path, body) {
    this.busy = true;
    document.body.dataset.busy = "1";
    const id = this.game.id;
    try {
      const game = await post(path, body);
      if (this.game && this.game.id === id) {
        this.selected = null;
        this.show(game);
      }
    } catch (error) {
      this.say(error.message, true);
    } finally {
      this.busy = false;
      document.body.dataset.busy = "";
    }
  }

  // ------------------------------------------------------------- keyboard

  boardKey(event) {
    const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (event.key in moves && this.game) {
      event.preventDefault();
      const [dx, dy] = moves[event.key];
      const size = this.size();
      const cursor = this.cursor || { x: 0, y: 0 };
      this.cursor = { x: Math.min(size - 1, Math.max(0, cursor.x + dx)), y: Math.min(size - 1, Math.max(0, cursor.y + dy)) };
      this.drawPreview();
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      this.place();
    }
  }

  globalKey(event) {
    if ($("game").hidden || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target && (target.tagName === "INPUT" || target.tagName === "SELECT" || target.tagName === "TEXTAREA")) return;
    const key = event.key.toLowerCase();
    if (key === "r") { event.preventDefault(); this.rotate(); }
    else if (key === "f") { event.preventDefault(); this.flip(); }
    else if (key === "escape") { this.selected = null; this.drawTray(); this.drawPreview(); }
  }
}
