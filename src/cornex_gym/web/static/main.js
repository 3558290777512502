// The page: two views, play and replay.

import { Play } from "./play.js";
import { Replay } from "./replay.js";

const $ = (id) => document.getElementById(id);

function showView(name) {
  $("play-view").hidden = name !== "play";
  $("replay-view").hidden = name !== "replay";
  $("tab-play").setAttribute("aria-pressed", String(name === "play"));
  $("tab-replay").setAttribute("aria-pressed", String(name === "replay"));
}

async function main() {
  $("tab-play").addEventListener("click", () => showView("play"));
  $("tab-replay").addEventListener("click", () => showView("replay"));
  try {
    await Promise.all([new Play().init(), new Replay().init()]);
    document.body.dataset.readyMs = performance.now().toFixed(1);
    document.body.dataset.ready = "1";
  } catch (error) {
    document.body.dataset.ready = "error";
    $("new-game-error").textContent = `The page could not start: ${error.message}`;
  }
}

main();
