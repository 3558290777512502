// The replay viewer: a record from a file, from the server's record folder or from its dataset.

import { get, post } from "./api.js";
import { Numbering, drawBoard, rankingText, scoreList } from "./board.js";

const $ = (id) => document.getElementById(id);
const PLAY_DELAY_MS = 400;
const PAGE = 25;

export class Replay {
  constructor() {
    this.data = null;
    this.ply = 0;
    this.timer = null;
    this.offset = 0;
  }

  async init() {
    $("record-file").addEventListener("change", () => this.openFile());
    $("record-open").addEventListener("click", () => this.openNamed());
    $("first").addEventListener("click", () => this.go(0));
    $("prev").addEventListener("click", () => this.go(this.ply - 1));
    $("next").addEventListener("click", () => this.go(this.ply + 1));
    $("last").addEventListener("click", () => this.go(this.total()));
    $("play").addEventListener("click", () => this.togglePlay());
    $("slider").addEventListener("input", () => this.go(Number($("slider").value)));
    $("viewer").addEventListener("keydown", (event) => this.key(event));
    $("dataset-filter").addEventListener("submit", (event) => { event.preventDefault(); this.offset = 0; this.listDataset(); });
    $("dataset-prev").addEventListener("click", () => { this.offset = Math.max(0, this.offset - PAGE); this.listDataset(); });
    $("dataset-next").addEventListener("click", () => { this.offset += PAGE; this.listDataset(); });
    const server = await get("/api/server");
    if (server.records) {
      const folder = await get("/api/records");
      $("record-folder").hidden = false;
      const list = $("record-list");
      for (const name of folder.records) {
        const option = document.createElement("option");
        option.value = option.textContent = name;
        list.appendChild(option);
      }
      $("record-open").disabled = folder.records.length === 0;
    }
    if (server.dataset) await this.listDataset();
  }

  error(text) {
    $("replay-error").textContent = text;
  }

  async load(request) {
    this.error("");
    try {
      this.show(await request);
    } catch (error) {
      this.error(error.message);
    }
  }

  openFile() {
    const file = $("record-file").files[0];
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      let record;
      try {
        record = JSON.parse(reader.result);
      } catch (error) {
        this.error(`${file.name} is not JSON: ${error.message}`);
        return;
      }
      this.load(post("/api/replays", record));
    };
    reader.onerror = () => this.error(`${file.name} cannot be read`);
    reader.readAsText(file);
  }

  openNamed() {
    const name = $("record-list").value;
    if (name) this.load(get(`/api/records/${encodeURIComponent(name)}`));
  }

  async listDataset() {
    const params = new URLSearchParams({ offset: this.offset, limit: PAGE });
    const seed = $("dataset-seed").value.trim(), agent = $("dataset-agent").value.trim();
    if (seed) params.set("seed", seed);
    if (agent) params.set("agent", agent);
    let page;
    try {
      page = await get(`/api/datasets/games?${params}`);
    } catch (error) {
      this.error(error.message);
      return;
    }
    $("dataset").hidden = false;
    const body = $("dataset-games").tBodies[0];
    body.replaceChildren();
    for (const game of page.games) {
      const row = body.insertRow();
      for (const text of [game.game_id, game.seed, game.agents.join(", "), game.scores.join(" / ")]) row.insertCell().textContent = text;
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = "View";
      button.addEventListener("click", () => this.load(get(`/api/datasets/games/${game.game_id}`)));
      row.insertCell().appendChild(button);
    }
    const end = Math.min(page.total, page.offset + page.games.length);
    $("dataset-page").textContent = page.total ? `${page.offset + 1}-${end} of ${page.total}` : "no games";
    $("dataset-prev").disabled = page.offset === 0;
    $("dataset-next").disabled = end >= page.total;
  }

  // ----------------------------------------------------------------- viewing

  total() {
    return this.data ? this.data.moves.length : 0;
  }

  show(data) {
    this.stop();
    this.data = data;
    this.numbering = new Numbering(data.layout);
    this.cells = data.moves.map((move) => this.numbering.decode(move.action).cells);
    this.names = data.config.num_players ? [...Array(data.config.num_players).keys()].map((player) =>
      `Seat ${player}${data.agents ? ` (${data.agents[player]})` : ""}`) : [];
    const moves = $("moves");
    moves.replaceChildren();
    data.moves.forEach((move, index) => {
      const item = document.createElement("li");
      item.textContent = `seat ${move.player}: ${move.text}`;
      item.addEventListener("click", () => this.go(index + 1));
      moves.appendChild(item);
    });
    $("slider").max = this.total();
    $("viewer").hidden = false;
    this.go(0);
    $("replay-board").focus();
  }

  go(ply) {
    if (!this.data) return;
    this.ply = Math.max(0, Math.min(this.total(), ply));
    const data = this.data;
    const placements = data.moves.slice(0, this.ply).map((move, index) => ({ player: move.player, cells: this.cells[index] }));
    drawBoard($("replay-board"), data.layout.board_size, placements, data.start_corners);
    const position = data.positions[this.ply];
    scoreList($("replay-scores"), position.scores, { current: position.game_over ? -1 : position.current_player, canMove: position.can_move, names: this.names });
    $("slider").value = this.ply;
    $("ply").textContent = `${this.ply} / ${this.total()}`;
    $("viewer").dataset.ply = this.ply;
    const last = this.ply > 0 ? data.moves[this.ply - 1] : null;
    let status = last ? `Ply ${this.ply}: seat ${last.player} played ${last.text}.` : "The first position.";
    if (this.ply === this.total() && data.ranking) status += ` Game over. ${rankingText(data.ranking, this.names)}`;
    $("replay-status").textContent = status;
    [...$("moves").children].forEach((item, index) => item.classList.toggle("current", index === this.ply - 1));
    $("first").disabled = $("prev").disabled = this.ply === 0;
    $("next").disabled = $("last").disabled = this.ply === this.total();
  }

  togglePlay() {
    if (this.timer) { this.stop(); return; }
    if (this.ply === this.total()) this.go(0);
    $("play").textContent = "Pause";
    this.timer = setInterval(() => {
      this.go(this.ply + 1);
      if (this.ply === this.total()) this.stop();
    }, PLAY_DELAY_MS);
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
    $("play").textContent = "Play";
  }

  key(event) {
    if (event.target && event.target.tagName === "INPUT") return;
    const actions = { ArrowLeft: () => this.go(this.ply - 1), ArrowRight: () => this.go(this.ply + 1),
      Home: () => this.go(0), End: () => this.go(this.total()), " ": () => this.togglePlay() };
    if (event.key in actions) {
      event.preventDefault();
      actions[event.key]();
    }
  }
}
