"""The page in a real headless Chromium (Debian's, driven by Playwright): a whole game by clicks
and keys, the record downloaded and replayed in the viewer, and the page at phone width.

``make chromium`` installs the browser when it is missing (``make test`` depends on it).
Screenshots go to build/web/ for a person to look at.
"""

from __future__ import annotations

import os
import shutil
import socket
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("starlette")
uvicorn = pytest.importorskip("uvicorn")
playwright_api = pytest.importorskip("playwright.sync_api")

from cornex_gym import records  # noqa: E402
from cornex_gym.web.app import create_app  # noqa: E402
from dataset_helpers import make_dataset  # noqa: E402

SHOTS = Path(__file__).resolve().parents[1] / "build" / "web"
TIMEOUT_MS = 15_000


def chromium_path() -> str:
    path = os.environ.get("CORNEX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if path is None:
        pytest.fail("Chromium is not installed: run `make chromium` (Debian's chromium package)")
    return path


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The application on uvicorn, on a free loopback port, in a thread of this process."""
    folder = tmp_path_factory.mktemp("records")
    dataset = make_dataset(tmp_path_factory.mktemp("dataset"))
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    app = create_app(records_dir=folder, dataset=dataset)
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    instance = uvicorn.Server(config)
    thread = threading.Thread(target=instance.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not instance.started:
        assert time.monotonic() < deadline, "the server did not start"
        time.sleep(0.02)
    yield {"url": f"http://127.0.0.1:{port}", "records": folder, "dataset": dataset}
    instance.should_exit = True
    thread.join(10)
    sock.close()


# The sanitizer runs preload their runtimes into every process; the browser is not ours
# to check, and hangs with them.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def browser_environment() -> dict[str, str]:
    return {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}


@pytest.fixture(scope="module")
def browser():
    with playwright_api.sync_playwright() as playwright:
        instance = playwright.chromium.launch(executable_path=chromium_path(), headless=True,
                                              env=browser_environment())
        yield instance
        instance.close()


@pytest.fixture
def page(browser, server):
    context = browser.new_context(viewport={"width": 1200, "height": 900}, accept_downloads=True)
    page = context.new_page()
    errors: list[str] = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.on("console", lambda message: message.type == "error" and errors.append(message.text))
    page.set_default_timeout(TIMEOUT_MS)
    page.goto(server["url"] + "/")
    page.wait_for_selector("body[data-ready='1']")
    yield page
    context.close()
    assert errors == [], f"the page reported errors: {errors}"


def shot(page, name):
    SHOTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(SHOTS / name), full_page=True)


def start_game(page, board_size, players, seats, seed):
    page.fill("#board-size", str(board_size))
    page.select_option("#num-players", str(players))
    for seat, name in enumerate(seats):
        page.select_option(f"#seat-{seat}", name)
    page.fill("#seed", str(seed))
    page.click("#start")
    page.wait_for_selector("#game:not([hidden])")


class Board:
    """Where the board's cells are on the screen, and what the page shows about the held piece."""

    def __init__(self, page):
        self.page = page
        self.size = int(page.get_attribute("#board", "data-size"))

    def centre(self, x, y):
        box = self.page.locator("#board").bounding_box()
        # The board's view box has a margin of 0.1 cell on each side.
        cell = box["width"] / (self.size + 0.2)
        return box["x"] + (x + 0.6) * cell, box["y"] + (y + 0.6) * cell

    def hover(self, x, y):
        self.page.mouse.move(*self.centre(x, y))

    def attribute(self, name):
        return self.page.get_attribute("#board", f"data-{name}")


def game_state(page, server):
    game_id = page.get_attribute("#game", "data-game-id")
    return page.request.get(f"{server['url']}/api/games/{game_id}").json()


def wait_for_turn(page, plies_before):
    page.wait_for_function(
        f"() => document.querySelector('#game').dataset.plies > {plies_before} && !document.body.dataset.busy")


def place(page, server, layout, action, by_keys):
    """Place ``action`` as a person would: pick the piece, turn it with R, move it, place it."""
    board = Board(page)
    piece, orientation, x, y = decode(layout, action)
    button = f"#tray button[data-piece='{piece}']"
    if by_keys:
        page.focus(button)
        page.keyboard.press("Enter")
    else:
        page.click(button)
    assert board.attribute("piece") == str(piece) and board.attribute("orientation") == "0"
    while board.attribute("orientation") != str(orientation):
        page.keyboard.press("r")
    hx, hy = layout["pieces"][piece]["orientations"][orientation]["cells"][0]
    target = (x + hx, y + hy)
    if by_keys:
        page.focus("#board")
        cursor = tuple(int(v) for v in board.attribute("cursor").split(","))
        for axis, (minus, plus) in enumerate((("ArrowLeft", "ArrowRight"), ("ArrowUp", "ArrowDown"))):
            step = target[axis] - cursor[axis]
            for _ in range(abs(step)):
                page.keyboard.press(plus if step > 0 else minus)
        assert board.attribute("cursor") == f"{target[0]},{target[1]}"
        assert page.evaluate("() => document.activeElement.id") == "board"
    else:
        board.hover(*target)
    assert board.attribute("preview") == "legal" and board.attribute("action") == str(action)
    plies = int(page.get_attribute("#game", "data-plies"))
    if by_keys:
        page.keyboard.press("Enter")
    else:
        page.mouse.click(*board.centre(*target))
    wait_for_turn(page, plies)


def decode(layout, action):
    for piece in layout["pieces"]:
        for o in piece["orientations"]:
            if o["count"] and o["first_action"] <= action < o["first_action"] + o["count"]:
                within = action - o["first_action"]
                return piece["id"], o["id"], within // o["down"], within % o["down"]
    raise AssertionError(f"action {action} is in no orientation")


def test_a_whole_game_against_the_random_agent_then_its_record_in_the_viewer(page, server, tmp_path):
    start_game(page, 7, 2, ["human", "random"], seed=3)
    layout = page.request.get(f"{server['url']}/api/pieces?board_size=7").json()
    names = [p["name"] for p in layout["pieces"]]
    board = Board(page)
    assert page.get_attribute("#game", "data-state") == "human"
    shot(page, "01-new-game.png")

    # R turns the held piece a quarter turn; F turns it over only into what the piece set holds.
    l4, t4, w5 = names.index("L4"), names.index("T4"), names.index("W5")
    page.click(f"#tray button[data-piece='{l4}']")
    page.keyboard.press("r")
    assert board.attribute("orientation") == str(layout["pieces"][l4]["orientations"][0]["rotate"][1])
    page.keyboard.press("f")
    assert board.attribute("piece") == str(l4) and board.attribute("orientation") == "1"
    assert "no mirrored form" in page.inner_text("#message")
    page.click(f"#tray button[data-piece='{t4}']")
    page.click("#flip")
    assert board.attribute("orientation") == str(layout["pieces"][t4]["orientations"][0]["mirror"][1])
    page.click(f"#tray button[data-piece='{w5}']")
    page.keyboard.press("F")
    assert board.attribute("piece") == str(layout["pieces"][w5]["orientations"][0]["mirror"][0])

    # An illegal hover is shown refused, and clicking there places nothing.
    page.click(f"#tray button[data-piece='{t4}']")
    board.hover(3, 3)
    assert board.attribute("preview") == "refused"
    before = game_state(page, server)
    page.mouse.click(*board.centre(3, 3))
    assert "not legal" in page.inner_text("#message")
    assert game_state(page, server)["history"] == before["history"]
    shot(page, "02-refused-hover.png")

    # The whole game: the largest piece that fits each turn, every other move by keys alone.
    moves = 0
    while page.get_attribute("#game", "data-state") == "human":
        game = game_state(page, server)
        sizes = {p["id"]: p["size"] for p in layout["pieces"]}
        action = max(game["legal"], key=lambda a: (sizes[decode(layout, a)[0]], -a))
        place(page, server, layout, action, by_keys=moves % 2 == 1)
        moves += 1
        if moves == 2:
            shot(page, "03-after-two-moves.png")
    assert page.get_attribute("#game", "data-state") == "over" and moves >= 3
    shot(page, "04-game-over.png")

    game = game_state(page, server)
    shown = [int(item.get_attribute("data-score")) for item in page.locator("#scores li").all()]
    assert shown == game["scores"]
    assert "Game over" in page.inner_text("#status")

    with page.expect_download() as download:
        page.click("#download")
    saved = tmp_path / "game.json"
    download.value.save_as(saved)
    record = records.read_record(saved)
    # The engine, replaying the downloaded record on its own, ends on the scores the page showed.
    assert [p.score for p in record.replay().players] == shown == record.scores
    assert record.actions == game["history"]

    page.click("#tab-replay")
    page.set_input_files("#record-file", str(saved))
    page.wait_for_selector("#viewer:not([hidden])")
    total = len(record.actions)
    assert page.get_attribute("#slider", "max") == str(total)
    assert page.get_attribute("#viewer", "data-ply") == "0"
    page.click("#next")
    assert page.get_attribute("#viewer", "data-ply") == "1"
    page.focus("#replay-board")
    page.keyboard.press("End")
    assert page.get_attribute("#viewer", "data-ply") == str(total)
    assert "Game over" in page.inner_text("#replay-status")
    replay_scores = [int(item.get_attribute("data-score")) for item in page.locator("#replay-scores li").all()]
    assert replay_scores == shown
    shot(page, "05-replay-end.png")
    page.keyboard.press("Home")
    page.locator("#slider").focus()
    page.keyboard.press("ArrowRight")
    page.keyboard.press("ArrowRight")
    assert page.get_attribute("#viewer", "data-ply") == "2"
    page.click("#play")
    page.wait_for_function(f"() => document.querySelector('#viewer').dataset.ply == '{total}'")
    assert page.inner_text("#play") == "Play"


def test_undo_and_a_record_from_the_servers_folder(page, server):
    start_game(page, 7, 2, ["human", "random"], seed=8)
    layout = page.request.get(f"{server['url']}/api/pieces?board_size=7").json()
    first = game_state(page, server)
    place(page, server, layout, first["legal"][0], by_keys=False)
    assert not page.is_disabled("#undo")
    page.click("#undo")
    page.wait_for_function("() => document.querySelector('#game').dataset.plies == '0'")
    assert game_state(page, server)["history"] == [] and page.is_disabled("#undo")

    record = page.request.get(f"{server['url']}/api/games/{first['id']}/record").json()
    record_file = server["records"] / "kept.json"
    record_file.write_text(__import__("json").dumps(record))
    page.reload()
    page.wait_for_selector("body[data-ready='1']")
    page.click("#tab-replay")
    page.select_option("#record-list", "kept.json")
    page.click("#record-open")
    page.wait_for_selector("#viewer:not([hidden])")
    assert page.get_attribute("#slider", "max") == "0"


def test_a_game_of_agents_is_watched_to_its_end(page, server):
    page.select_option("#num-players", "2")
    page.select_option("#seat-0", "mcts")
    page.fill("#seat-0-simulations", "20")
    start_game(page, 7, 2, ["mcts", "random"], seed=1)
    assert game_state(page, server)["seats"][0] == {"kind": "agent", "agent": "mcts", "simulations": 20}
    assert not page.is_hidden("#pause")
    page.wait_for_selector("#game[data-state='over']", timeout=30_000)
    assert "Game over" in page.inner_text("#status")


def test_the_page_fits_a_phone_screen(browser, server):
    context = browser.new_context(viewport={"width": 390, "height": 844}, device_scale_factor=2, is_mobile=True,
                                  has_touch=True)
    page = context.new_page()
    page.goto(server["url"] + "/")
    page.wait_for_selector("body[data-ready='1']")
    start_game(page, 10, 2, ["human", "random"], seed=4)
    width = page.evaluate("document.documentElement.scrollWidth")
    assert width <= 390, f"the page is {width} px wide on a 390 px screen"
    for selector in ("#board", "#tray", "#game .controls"):
        box = page.locator(selector).bounding_box()
        assert box["x"] >= 0 and box["x"] + box["width"] <= 390, selector
    # On a touch screen the first touch shows where the piece goes, the second places it.
    page.tap("#tray button[data-piece='0']")
    board = Board(page)
    page.touchscreen.tap(*board.centre(0, 0))
    assert board.attribute("preview") == "legal" and page.get_attribute("#game", "data-plies") == "0"
    shot(page, "06-phone.png")
    page.touchscreen.tap(*board.centre(0, 0))
    wait_for_turn(page, 0)
    assert game_state(page, server)["history"][0] == 0  # I1 on the start corner
    context.close()


def test_dataset_games_are_listed_filtered_and_viewed(page, server):
    from cornex_gym.dataset import load_game

    page.click("#tab-replay")
    page.wait_for_selector("#dataset:not([hidden])")
    rows = page.locator("#dataset-games tbody tr")
    assert rows.count() == 5 and "1-5 of 5" in page.inner_text("#dataset-page")
    page.fill("#dataset-agent", "mcts")
    page.click("#dataset-filter button")
    page.wait_for_function("() => document.querySelector('#dataset-page').textContent === 'no games'")
    page.fill("#dataset-agent", "greedy")
    page.fill("#dataset-seed", "9")
    page.press("#dataset-seed", "Enter")
    page.wait_for_function("() => document.querySelectorAll('#dataset-games tbody tr').length === 5")
    rows.nth(2).locator("button").click()
    page.wait_for_selector("#viewer:not([hidden])")
    game = load_game(server["dataset"], 2)
    assert page.get_attribute("#slider", "max") == str(len(game.actions))
    page.focus("#replay-board")
    page.keyboard.press("End")
    scores = [int(item.get_attribute("data-score")) for item in page.locator("#replay-scores li").all()]
    assert scores == game.scores.tolist()
    assert "(greedy)" in page.inner_text("#replay-scores")
