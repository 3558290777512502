// Drawing boards and pieces in SVG, and the action numbering the server sends.
// Nothing here decides whether a move is legal: that comes from the server.

const SVG = "http://www.w3.org/2000/svg";
const COLORS = ["#2f6fdf", "#e2a800", "#d9412b", "#2c9c4a"];

export function playerColor(player) {
  return player < COLORS.length ? COLORS[player] : `hsl(${(player * 137) % 360} 60% 50%)`;
}

export function el(name, attributes = {}, parent = null) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  if (parent) parent.appendChild(node);
  return node;
}

// The numbering of one configuration: action id <-> piece, orientation, position.
export class Numbering {
  constructor(layout) {
    this.layout = layout;
    this.size = layout.board_size;
    this.runs = [];
    for (const piece of layout.pieces) {
      for (const o of piece.orientations) {
        if (o.count > 0) this.runs.push({ piece: piece.id, orientation: o.id, first: o.first_action, count: o.count, down: o.down });
      }
    }
    this.runs.sort((a, b) => a.first - b.first);
  }

  orientation(piece, orientation) {
    return this.layout.pieces[piece].orientations[orientation];
  }

  // The action id placing the orientation's offset (0, 0) at (x, y), or null off the board.
  encode(piece, orientation, x, y) {
    const o = this.orientation(piece, orientation);
    if (x < 0 || y < 0 || x >= o.across || y >= o.down) return null;
    return o.first_action + x * o.down + y;
  }

  decode(action) {
    let low = 0, high = this.runs.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (this.runs[middle].first <= action) low = middle; else high = middle - 1;
    }
    const run = this.runs[low];
    const within = action - run.first;
    const x = Math.floor(within / run.down), y = within % run.down;
    const cells = this.orientation(run.piece, run.orientation).cells.map(([cx, cy]) => [cx + x, cy + y]);
    return { piece: run.piece, orientation: run.orientation, x, y, cells };
  }
}

// Edges of a set of cells that no other cell of the set shares: the piece's outline.
function outlinePath(cells) {
  const inside = new Set(cells.map(([x, y]) => `${x},${y}`));
  const parts = [];
  for (const [x, y] of cells) {
    if (!inside.has(`${x},${y - 1}`)) parts.push(`M${x} ${y}h1`);
    if (!inside.has(`${x},${y + 1}`)) parts.push(`M${x} ${y + 1}h1`);
    if (!inside.has(`${x - 1},${y}`)) parts.push(`M${x} ${y}v1`);
    if (!inside.has(`${x + 1},${y}`)) parts.push(`M${x + 1} ${y}v1`);
  }
  return parts.join("");
}

// The whole board: empty cells, start corners, placed pieces with their outlines, the last one marked.
export function drawBoard(svg, size, placements, corners) {
  svg.replaceChildren();
  svg.setAttribute("viewBox", `-0.1 -0.1 ${size + 0.2} ${size + 0.2}`);
  svg.dataset.size = size;
  const cells = el("g", {}, svg);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) el("rect", { class: "cell", x, y, width: 1, height: 1 }, cells);
  }
  const taken = new Set();
  const pieces = el("g", {}, svg);
  placements.forEach((placement, index) => {
    const color = playerColor(placement.player);
    for (const [x, y] of placement.cells) {
      taken.add(`${x},${y}`);
      el("rect", { x, y, width: 1, height: 1, fill: color }, pieces);
    }
    const last = index === placements.length - 1;
    el("path", { class: last ? "outline last" : "outline", d: outlinePath(placement.cells) }, pieces);
  });
  corners.forEach(([x, y], player) => {
    if (!taken.has(`${x},${y}`)) {
      el("circle", { class: "corner-mark", cx: x + 0.5, cy: y + 0.5, r: 0.3, stroke: playerColor(player) }, svg);
    }
  });
  return el("g", { class: "overlay" }, svg);
}

// A small picture of an orientation, for the tray.
export function drawShape(cells, color) {
  const width = Math.max(...cells.map(([x]) => x)) + 1;
  const height = Math.max(...cells.map(([, y]) => y)) + 1;
  const extent = Math.max(width, height, 3);
  const svg = el("svg", { viewBox: `${(width - extent) / 2 - 0.2} ${(height - extent) / 2 - 0.2} ${extent + 0.4} ${extent + 0.4}`, "aria-hidden": "true" });
  for (const [x, y] of cells) el("rect", { x, y, width: 1, height: 1, fill: color, stroke: "#23262e", "stroke-width": 0.06 }, svg);
  return svg;
}

// The board cell under a pointer event, or null outside the board.
export function cellAt(svg, event, size) {
  const point = svg.createSVGPoint();
  point.x = event.clientX;
  point.y = event.clientY;
  const matrix = svg.getScreenCTM();
  if (!matrix) return null;
  const local = point.matrixTransform(matrix.inverse());
  const x = Math.floor(local.x), y = Math.floor(local.y);
  return x >= 0 && y >= 0 && x < size && y < size ? { x, y } : null;
}

export function scoreList(list, scores, { current = -1, canMove = null, names = null } = {}) {
  list.replaceChildren();
  scores.forEach((score, player) => {
    const item = document.createElement("li");
    item.dataset.player = player;
    item.dataset.score = score;
    if (player === current) item.classList.add("turn");
    if (canMove && !canMove[player]) item.classList.add("out");
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = playerColor(player);
    item.append(swatch, `${names ? names[player] : "Seat " + player}: ${score}`);
    if (canMove && !canMove[player]) item.append(" (no moves)");
    list.appendChild(item);
  });
}

export function rankingText(ranking, names) {
  return ranking.map((r) => `${r.rank}. ${names[r.player]} (${r.score})`).join(", ");
}
