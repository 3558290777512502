// The page: two views, play and replay.

import { Play } from "./play.js";
import { Replay } from "./replay.js";

const $ = (id) => document.getElementById(id);

// Fills the page's frame template into each view that asks for it with data-frame (index.html
// says what goes where); the views look their elements up by id only after this.
function buildFrames() {
  const template = $("frame");
  for (const view of document.querySelectorAll("[data-frame]")) {
    const [statusId, scoresId] = view.dataset.frame.split(" ");
    const frame = template.content.cloneNode(true);
    frame.querySelector(".status").id = statusId;
    frame.querySelector(".scores").id = scoresId;
    frame.querySelector(".board-wrap").append(view.querySelector(":scope > .board"));
    frame.querySelector(".side").append(...view.childNodes);
    view.append(frame);
    delete view.dataset.frame;
  }
}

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
    buildFrames();
    await Promise.all([new Play().init(), new Replay().init()]);
    document.body.dataset.readyMs = performance.now().toFixed(1);
    document.body.dataset.ready = "1";
  } catch (error) {
    document.body.dataset.ready = "error";
    $("new-game-error").textContent = `The page could not start: ${error.message}`;
  }
}

main();
