// A hostile catalog in headless Chromium: song texts made of markup, script URLs, bidirectional
// overrides, emoji and 5000-character runs are shown literally, run nothing, fetch nothing from
// any other origin and do not break the layout; and the page's content security policy refuses
// an inline script even when one is added from outside.
//   node app_policy_test.mjs <browser_host executable> <artifact folder>
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  VIEWPORT,
  checks,
  closeAll,
  launchBrowser,
  screenshot,
  startHost,
  stylesApplied,
  watchPage,
} from "./harness.mjs";

const [hostPath, artifacts] = process.argv.slice(2);
const { check, failures, finish } = checks();

// Every attempt sets window.canary, which must stay undefined.
const LONG = "W".repeat(5000);
const SONGS = [
  {
    title: "<script>window.canary = 'title'</script>",
    artist: '<img src=x onerror="window.canary = \'artist\'">',
    category: "lofi",
  },
  {
    title: "javascript:window.canary='url'",
    artist: '"><svg onload="window.canary = \'svg\'"></svg>',
    category: "LOFI",
    file_url: "javascript:window.canary='file'",
  },
  { title: "\u202Egnp.exe\u202C mixtape", artist: "\u{1F3A7}\u{1F327}\uFE0F \u{1F469}\u200D\u{1F3A4} Emoji", category: "LoFi" },
  { title: LONG, artist: `${"\u00e9".repeat(2500)}${"x".repeat(2500)}`, category: "lofi" },
  {
    title: "</script><script>window.canary = 'end'</script><!--",
    artist: "<style>body { display: none }</style>",
    category: "lofi",
  },
  {
    title: "{{constructor.constructor('window.canary = 1')()}} ${window.canary = 2}",
    artist: '<link rel="stylesheet" href="https://example.invalid/x.css"> \u2028\u2029',
    category: "lofI",
    file_url: "https://example.invalid/song.mp3",
  },
  { title: "Plain Song", artist: "Plain Artist", category: "lofi" },
  // Not lo-fi: never shown, whatever it holds.
  { title: "hidden", artist: "hidden", category: "<script>window.canary = 'category'</script>" },
];
const catalog = {
  data: SONGS.map((song, i) => ({
    id: 900 + i,
    title: song.title,
    artist: song.artist,
    category: song.category,
    duration: 61 + i,
    file_url: song.file_url ?? `/audio/song-${i}.wav`,
  })),
};
const shown = SONGS.filter((s) => s.category.toLowerCase() === "lofi");

const folder = mkdtempSync(join(tmpdir(), "velmora-hostile-"));
const catalogFile = join(folder, "catalog.json");
writeFileSync(catalogFile, JSON.stringify(catalog));

let host;
let browser;
try {
  host = await startHost(hostPath, [`--catalog-json=${catalogFile}`]);
  browser = await launchBrowser();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const problems = watchPage(page);
  const foreign = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(`${host.base}/`)) foreign.push(request.url());
  });
  await page.goto(`${host.base}/`);
  await page.waitForSelector(".track-card");
  await stylesApplied(page);

  await check("song texts are shown literally, as text, in cards and labels", async () => {
    const cards = await page.$$eval(".track-card", (all) =>
      all.map((card) => ({
        title: card.querySelector(".track-card__title").textContent,
        artist: card.querySelector(".track-card__artist").textContent,
        label: card.getAttribute("aria-label"),
        elements: card.querySelectorAll("*").length,
      })),
    );
    assert.equal(cards.length, shown.length);
    cards.forEach((card, i) => {
      assert.equal(card.title, shown[i].title, `title ${i}`);
      assert.equal(card.artist, shown[i].artist, `artist ${i}`);
      assert.equal(card.label, `Select song ${shown[i].title}, ${shown[i].artist}`, `label ${i}`);
      assert.equal(card.elements, 6, `card ${i} holds only its own elements`);
    });
    // Nothing the texts spell became an element anywhere in the page.
    const counts = await page.evaluate(() => ({
      scripts: document.scripts.length,
      images: document.images.length,
      svg: document.querySelectorAll("svg, style, iframe, object, embed, a").length,
      links: [...document.querySelectorAll("link")].map((l) => l.rel),
    }));
    assert.deepEqual(counts, { scripts: 2, images: 1, svg: 0, links: ["icon", "stylesheet"] });
  });

  await check("selecting hostile songs shows them literally on the deck", async () => {
    for (const index of [0, 1, 5]) {
      await page.locator(".track-card").nth(index).click();
      await page.waitForFunction(
        (t) => document.querySelector(".deck-music-readout strong")?.textContent === t,
        shown[index].title,
      );
      assert.equal(
        await page.locator(".deck-music-readout strong + span").textContent(),
        `\u2014 ${shown[index].artist}`,
      );
    }
    // The last one's file is on another host: the app refuses it and says so in the error line.
    await page.waitForSelector(".deck-error");
    assert.equal(await page.locator(".deck-error *").count(), 0);
  });

  await check("nothing ran: no canary, no dialog, no script or console error", async () => {
    assert.equal(await page.evaluate(() => typeof window.canary), "undefined");
    assert.deepEqual(problems, []);
  });

  await check("no request left the page's own origin", async () => {
    assert.deepEqual(foreign, []);
  });

  await check("the layout holds: no horizontal scroll, every card as wide as the plain one", async () => {
    const layout = await page.evaluate(() => {
      const width = (e) => Math.round(e.getBoundingClientRect().width);
      const songs = [...document.querySelectorAll(".track-card")];
      return {
        scrollWidth: document.documentElement.scrollWidth,
        songs: songs.map(width),
        stations: [...document.querySelectorAll(".station-card")].map(width),
        list: width(document.querySelector(".track-list")),
      };
    });
    assert.ok(layout.scrollWidth <= VIEWPORT.width, `scrollWidth ${layout.scrollWidth}`);
    const plain = layout.songs.at(-1);
    assert.deepEqual(layout.songs, layout.songs.map(() => plain), `card widths ${layout.songs}`);
    assert.ok(plain <= layout.list, `card ${plain} wider than its list ${layout.list}`);
    await screenshot(page, artifacts, "hostile-catalog");
  });

  await check("the page fits the 820 x 820 window without scrolling", async () => {
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(height <= VIEWPORT.height, `the document is ${height} px high`);
  });

  await check("an inline script added from outside is refused by the policy", async () => {
    await page.evaluate(() => {
      window.violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.violations.push(e.effectiveDirective),
      );
    });
    const before = problems.length;
    await page.addScriptTag({ content: "window.canary = 'injected'" }).catch(() => {});
    await page.waitForFunction(() => window.violations.length > 0);
    const violations = await page.evaluate(() => window.violations);
    assert.ok(violations.every((v) => v === "script-src-elem"), violations.join());
    assert.equal(await page.evaluate(() => typeof window.canary), "undefined");
    // The refusal is the only thing the console reported.
    assert.ok(problems.slice(before).every((p) => /Content Security Policy/.test(p)), problems.join("\n"));
  });

  await check("the page is served with its policy as a header too", async () => {
    const response = await page.request.get(`${host.base}/`);
    const policy = response.headers()["content-security-policy"];
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'self'(;|$)/);
    assert.match(policy, /frame-ancestors 'none'/);
    assert.doesNotMatch(policy, /unsafe/);
  });
} finally {
  await closeAll([browser].filter(Boolean), [host].filter(Boolean), failures);
  rmSync(folder, { recursive: true, force: true });
}
finish();
