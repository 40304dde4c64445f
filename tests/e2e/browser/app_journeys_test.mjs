// The app's journeys in headless Chromium, with real pointer and keyboard input, on the browser
// test host (silent test sound output, local HTTPS catalog): stations, songs, PLAY, a level slider
// dragged with the mouse, the sleep timer, a failed catalog retried, and the whole way from the
// first Tab to a playing song and a running timer by keyboard alone. Screenshots are kept in the
// artifact folder and checked for content.
//   node app_journeys_test.mjs <browser_host executable> <artifact folder>
import assert from "node:assert/strict";
import { checks, closeAll, launchBrowser, screenshot, startHost, stylesApplied, watchPage } from "./harness.mjs";

const [hostPath, artifacts] = process.argv.slice(2);
const { check, failures, finish } = checks();

const text = (page, selector) => page.locator(selector).first().textContent();
// Waits until the first element matching selector has exactly this text.
const untilText = (page, selector, want) =>
  page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t,
    [selector, want],
    { timeout: 10000 },
  );
const gone = (page, selector) => page.waitForSelector(selector, { state: "detached", timeout: 10000 });
const pressed = (page, selector) =>
  page.$$eval(selector, (all) => all.map((e) => e.getAttribute("aria-pressed")));

// Records every text the element matching selector shows from now on (including its first).
async function recordTexts(page, selector, name) {
  await page.evaluate(
    ([s, n]) => {
      const seen = (window[n] = []);
      const look = () => {
        const t = document.querySelector(s)?.textContent;
        if (t !== undefined && t !== seen.at(-1)) seen.push(t);
      };
      new MutationObserver(look).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    },
    [selector, name],
  );
}

async function open(host) {
  const browser = await launchBrowser();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const problems = watchPage(page);
  await page.goto(`${host.base}/`);
  await page.waitForSelector(".deck-panel");
  await stylesApplied(page);
  return { browser, page, problems: () => problems };
}

const hosts = [];
const browsers = [];
try {
  // ---- pointer journeys on the demo catalog ------------------------------------------------------
  const demo = await startHost(hostPath, ["--catalog=demo"]);
  hosts.push(demo);
  const { browser, page, problems } = await open(demo);
  browsers.push(browser);

  await check("first screen: the deck stopped on Calm, then the catalog's lo-fi songs", async () => {
    assert.equal(await text(page, ".deck-power span:last-child"), "READY");
    assert.equal(await text(page, ".transport-status span:last-child"), "TAPE STOPPED");
    assert.equal(await text(page, ".cassette-window__display strong"), "Calm");
    assert.equal(await text(page, ".deck-music-readout strong"), "NO TRACK SELECTED");
    await page.waitForSelector(".track-card");
    await gone(page, ".catalog-status");
    const titles = await page.$$eval(".track-card__title", (all) => all.map((e) => e.textContent));
    assert.deepEqual(titles, [
      "Rainy Window",
      "Late Bus Home",
      "Warm Static",
      "Paper Lanterns",
      "Slow Sunday",
      "Coffee Rings",
      "Night Shift",
    ]);
    assert.equal(await text(page, ".track-panel .station-panel__footer"), "LOCALHOST \u00b7 07 LOFI TRACKS");
    await screenshot(page, artifacts, "catalog-loaded");
  });

  await check("a station chosen with the mouse is pressed and named on the deck", async () => {
    const focus = page.locator(".station-card", { hasText: "Focus" });
    const box = await focus.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await untilText(page, ".cassette-window__display strong", "Focus");
    assert.deepEqual(await pressed(page, ".station-card"), ["false", "true", "false", "false"]);
    assert.equal(await focus.getAttribute("class"), "station-card station-card--selected");
    assert.equal(await text(page, ".cassette-label strong"), "Focus");
    assert.equal(await text(page, ".frequency-strip div:nth-child(3) strong"), "240 Hz");
  });

  await check("a chosen song is selected, shown loading on the deck, then loaded", async () => {
    await recordTexts(page, ".deck-music-readout", "readouts");
    await page.locator(".track-card", { hasText: "Late Bus Home" }).click();
    await untilText(page, ".deck-music-readout strong", "Late Bus Home");
    await gone(page, ".track-loading");
    const readouts = await page.evaluate(() => window.readouts);
    assert.ok(
      readouts.includes("MUSICLate Bus Home\u2014 Mellow CircuitLOADING AUDIO\u2026"),
      JSON.stringify(readouts),
    );
    assert.equal(readouts.at(-1), "MUSICLate Bus Home\u2014 Mellow Circuit");
    assert.deepEqual(await pressed(page, ".track-card"), [
      "false", "true", "false", "false", "false", "false", "false",
    ]);
    assert.match(await page.locator(".track-card").nth(1).getAttribute("class"), /track-card--selected/);
  });

  await check("PLAY starts the tape: the key reads PAUSE and the deck TAPE RUNNING", async () => {
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await untilText(page, ".transport-status span:last-child", "TAPE RUNNING");
    assert.equal(await text(page, ".transport-key:not(.transport-key--stop) span:last-child"), "PAUSE");
    assert.equal(await page.locator(".transport-key").nth(1).getAttribute("aria-label"), "Pause");
    assert.equal(await text(page, ".deck-power span:last-child"), "PLAY");
    assert.equal(await page.$(".deck-error"), null);
    await screenshot(page, artifacts, "playing");
  });

  await check("a level slider dragged with the mouse: its value text follows", async () => {
    const music = page.getByRole("slider", { name: "Music" });
    const value = page.locator(".deck-volume", { has: music }).locator(".deck-volume__value");
    await recordTexts(page, ".deck-volume:nth-of-type(3) .deck-volume__value", "levels");
    const box = await music.boundingBox();
    const y = box.y + box.height / 2;
    // From the thumb at 42 to about 85 along the track, in small steps as a hand would.
    await page.mouse.move(box.x + box.width * 0.42, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.85, y, { steps: 20 });
    await page.mouse.up();
    const final = await music.inputValue();
    assert.ok(Number(final) >= 75, `slider ended at ${final}`);
    await page.waitForFunction(
      ([v]) =>
        [...document.querySelectorAll(".deck-volume")]
          .find((l) => l.querySelector("input").getAttribute("aria-label") === "Music")
          .querySelector(".deck-volume__value").textContent === v,
      [final],
    );
    assert.equal(await value.textContent(), final);
    const seen = await page.evaluate(() => window.levels);
    assert.ok(seen.length >= 5, `the value text changed only ${seen.length} times: ${seen}`);
    assert.equal(await text(page, ".transport-status span:last-child"), "TAPE RUNNING");
  });

  await check("the sleep timer: 25, START counts down from 25:00, CANCEL clears it", async () => {
    await page.getByRole("button", { name: "25", exact: true }).click();
    await page.waitForSelector(".timer-option--selected");
    assert.deepEqual(await pressed(page, ".timer-option"), ["true", "false", "false", "false"]);
    await recordTexts(page, ".timer-countdown", "countdown");
    await page.getByRole("button", { name: "START" }).click();
    await page.waitForSelector(".timer-countdown");
    assert.equal((await page.evaluate(() => window.countdown))[0], "25:00");
    assert.equal(await text(page, ".timer-message"), "AUTO STOP ENABLED");
    assert.deepEqual(await page.$$eval(".timer-option", (all) => all.map((b) => b.disabled)), [
      true, true, true, true,
    ]);
    await untilText(page, ".timer-countdown", "24:59");
    assert.equal(await text(page, ".cassette-label__counter"), await text(page, ".timer-countdown"));
    await screenshot(page, artifacts, "timer-running");
    await page.getByRole("button", { name: "CANCEL" }).click();
    await gone(page, ".timer-countdown");
    assert.equal(await text(page, ".timer-message"), "SELECT MINUTES");
    assert.equal(await page.getByRole("button", { name: "START" }).isDisabled(), true);
    assert.deepEqual(await pressed(page, ".timer-option"), ["false", "false", "false", "false"]);
    assert.equal(await text(page, ".cassette-label__counter"), "00:00");
    assert.equal(await text(page, ".transport-status span:last-child"), "TAPE RUNNING");
  });

  await check("the demo journeys raised no script error and opened no dialog", async () => {
    assert.deepEqual(problems(), []);
  });

  // ---- a failed catalog, retried ----------------------------------------------------------------
  const flaky = await startHost(hostPath, ["--catalog=flaky"]);
  hosts.push(flaky);
  const failed = await open(flaky);
  browsers.push(failed.browser);

  await check("a failed catalog shows its message and RETRY; RETRY brings the songs", async () => {
    const fp = failed.page;
    await fp.waitForSelector(".catalog-status--error");
    const message = await text(fp, ".catalog-status--error");
    assert.equal(await fp.locator(".catalog-status--error").getAttribute("role"), "alert");
    assert.match(message, /503/);
    assert.equal(await fp.$(".track-card"), null);
    assert.equal(await text(fp, ".track-panel .station-panel__footer"), "LOCALHOST \u00b7 00 LOFI TRACKS");
    await screenshot(fp, artifacts, "catalog-failed");
    await fp.getByRole("button", { name: "RETRY" }).click();
    await fp.waitForSelector(".track-card");
    await gone(fp, ".catalog-status--error");
    assert.equal(await fp.$(".catalog-retry"), null);
    assert.equal(await fp.locator(".track-card").count(), 7);
    assert.deepEqual(failed.problems(), []);
  });

  // ---- keyboard only ------------------------------------------------------------------------------
  const keys = await startHost(hostPath, ["--catalog=demo"]);
  hosts.push(keys);
  const kb = await open(keys);
  browsers.push(kb.browser);

  await check("keyboard only: from the first Tab to a playing song and a running timer", async () => {
    const kp = kb.page;
    await kp.waitForSelector(".track-card");
    // What the focused element is called: its accessible label, else its text.
    const focused = () =>
      kp.evaluate(() => {
        const e = document.activeElement;
        return e === document.body ? "" : (e.getAttribute("aria-label") ?? e.textContent);
      });
    // Focused controls that showed no focus indicator (no outline), which a keyboard user needs.
    const unmarked = [];
    const tabTo = async (name, key = "Tab") => {
      const path = [];
      for (let i = 0; i < 40; ++i) {
        await kp.keyboard.press(key);
        path.push(await focused());
        if (await kp.evaluate(() => getComputedStyle(document.activeElement).outlineStyle === "none")) {
          unmarked.push(path.at(-1));
        }
        if (path.at(-1) === name) return path;
      }
      throw new Error(`${key} never reached ${name}: ${path.join(" | ")}`);
    };

    const order = await tabTo("Select song Rainy Window, Tape Ghost");
    assert.deepEqual(order, [
      "Stop", "Play", "Ambient", "Binaural", "Music", "Master", "25", "45", "60", "90",
      "Select preset Calm, 10 Hz", "Select preset Focus, 20 Hz",
      "Select preset Relaxation, 9 Hz", "Select preset Meditation, 6 Hz",
      "Select song Rainy Window, Tape Ghost",
    ]);
    await kp.keyboard.press("Enter");
    await untilText(kp, ".deck-music-readout strong", "Rainy Window");
    await gone(kp, ".track-loading");

    await tabTo("Play", "Shift+Tab");
    await kp.keyboard.press("Space");
    await untilText(kp, ".transport-status span:last-child", "TAPE RUNNING");
    // The key was changed in place, not rebuilt: focus is still on it.
    assert.equal(await focused(), "Pause");

    await tabTo("Music");
    // One key at a time, each answered before the next, as a person reading the value would.
    for (const [key, want] of [["ArrowRight", "43"], ["ArrowRight", "44"], ["ArrowRight", "45"], ["ArrowLeft", "44"]]) {
      await kp.keyboard.press(key);
      await untilText(kp, ".deck-volume:nth-of-type(3) .deck-volume__value", want);
    }
    assert.equal(await kp.getByRole("slider", { name: "Music" }).inputValue(), "44");

    await tabTo("25");
    await kp.keyboard.press("Enter");
    await kp.waitForSelector(".timer-option--selected");
    await tabTo("START");
    await kp.keyboard.press("Space");
    await kp.waitForSelector(".timer-countdown");
    assert.match(await text(kp, ".timer-countdown"), /^(25:00|24:5\d)$/);
    assert.equal(await text(kp, ".transport-status span:last-child"), "TAPE RUNNING");
    assert.equal(await kp.locator(".track-card--selected .track-card__title").textContent(), "Rainy Window");
    assert.deepEqual(unmarked, [], "focused without a visible outline");
    await screenshot(kp, artifacts, "keyboard-journey");
    assert.deepEqual(kb.problems(), []);
  });
} finally {
  await closeAll(browsers, hosts, failures);
}
finish();
