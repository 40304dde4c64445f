// The page bridge in headless Chromium: batches from the browser test host build and change the
// DOM (inserts, keyed moves, removals, attributes, texts, form-control values, head links) and
// click and input events come back to the components.
//   node bridge_test.mjs <browser_host executable>
import { get } from "node:http";
import assert from "node:assert/strict";
import { checks, closeAll, launchBrowser, startHost } from "./harness.mjs";

const host = await startHost(process.argv[2], ["--playground"]);
const base = host.base;
const browser = await launchBrowser();
const context = browser.context;
const { failures, check, finish } = checks();

try {
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (message) => {
    // Chromium asks for /favicon.ico on its own when a page links none; that 404 is expected.
    if (message.type() === "error" && !message.location().url.endsWith("/favicon.ico")) {
      pageErrors.push(message.text());
    }
  });
  await page.goto(`${base}/`);
  await page.waitForSelector("#playground");

  const names = () => page.$$eval("#items > li", (items) => items.map((li) => li.dataset.name));
  // Marks each list item's DOM node, so a later check can tell a move from a rebuild.
  const mark = () =>
    page.$$eval("#items > li", (items) => items.forEach((li) => (li.mark = li.dataset.name)));
  const marks = () => page.$$eval("#items > li", (items) => items.map((li) => li.mark ?? null));
  const click = async (id) => {
    const before = await page.evaluate(() => window.velmoraBridge.applied);
    await page.click(`#${id}`);
    await page.waitForFunction((n) => window.velmoraBridge.applied > n, before);
  };

  await check("first batch builds the tree into the one root element", async () => {
    assert.deepEqual(await names(), ["A", "B", "C"]);
    assert.equal(await page.$$eval("#velmora-root", (roots) => roots.length), 1);
    assert.equal(await page.$eval("#velmora-root > main", (m) => m.id), "playground");
    assert.equal(await page.textContent("#clicks"), "clicked 0");
  });

  await check("head link goes into the head and its hashed asset is served", async () => {
    const links = await page.$$eval("link", (all) =>
      all.map((l) => [l.parentNode.nodeName, l.rel, l.getAttribute("href")]),
    );
    assert.equal(links.length, 1);
    assert.equal(links[0][0], "HEAD");
    assert.equal(links[0][1], "stylesheet");
    assert.match(links[0][2], /^\/assets\/main-[0-9a-f]{8}\.css$/);
    const response = await page.request.get(`${base}${links[0][2]}`);
    assert.equal(response.status(), 200);
    assert.match(response.headers()["content-type"], /^text\/css/);
    assert.ok((await response.text()).includes(".cassette-root"));
    // The stylesheet applies: the page is on its dark background.
    await page.waitForFunction(() => document.styleSheets.length === 1);
  });

  await check("only manifest names are served under /assets/", async () => {
    for (const path of [
      "/assets/main.css",
      "/assets/styling/main.css",
      "/assets/icon.png",
      "/assets/%2e%2e/CMakeCache.txt",
      "/assets/..%2fCMakeCache.txt",
      "/assets/",
    ]) {
      const response = await page.request.get(`${base}${path}`);
      assert.equal(response.status(), 404, path);
    }
  });

  await check("keyed reorder moves the existing nodes", async () => {
    await mark();
    await click("reverse");
    assert.deepEqual(await names(), ["C", "B", "A"]);
    assert.deepEqual(await marks(), ["C", "B", "A"]);
    await click("rotate");
    assert.deepEqual(await names(), ["B", "A", "C"]);
    assert.deepEqual(await marks(), ["B", "A", "C"]);
  });

  await check("inserts land in place and removals drop only their node", async () => {
    await click("insert");
    assert.deepEqual(await names(), ["B", "N0", "A", "C"]);
    assert.deepEqual(await marks(), ["B", null, "A", "C"]);
    await click("remove-first");
    assert.deepEqual(await names(), ["N0", "A", "C"]);
    assert.deepEqual(await marks(), [null, "A", "C"]);
  });

  await check("a click on a child reaches the listening element; attributes follow", async () => {
    const before = await page.evaluate(() => window.velmoraBridge.applied);
    await page.click('#items > li[data-name="A"] .item__name');
    await page.waitForFunction((n) => window.velmoraBridge.applied > n, before);
    const a = await page.$eval('#items > li[data-name="A"]', (li) => [
      li.className,
      li.getAttribute("aria-pressed"),
      li.mark,
    ]);
    assert.deepEqual(a, ["item item--on", "true", "A"]);
    const c = await page.$eval('#items > li[data-name="C"]', (li) => li.className);
    assert.equal(c, "item");
    await click("reverse");
    assert.deepEqual(await names(), ["C", "A", "N0"]);
    assert.equal(await page.$eval('#items > li[data-name="A"]', (li) => li.className), "item item--on");
  });

  await check("text changes apply and clicks arrive once each, in order", async () => {
    for (let i = 0; i < 5; ++i) await page.click("#count");
    await page.waitForFunction(() => document.getElementById("clicks").dataset.count === "5");
    assert.equal(await page.textContent("#clicks"), "clicked 5");
  });

  await check("input events carry the control's value; the value follows its cell", async () => {
    await page.fill("#level", "64");
    await page.waitForFunction(() => document.getElementById("level-value").textContent === "64");
    await click("reset-level");
    assert.equal(await page.inputValue("#level"), "10");
    assert.equal(await page.textContent("#level-value"), "10");
    // Moved by the user again, then reset to the same value: the property is applied again.
    await page.fill("#level", "90");
    await page.waitForFunction(() => document.getElementById("level-value").textContent === "90");
    await click("reset-level");
    assert.equal(await page.inputValue("#level"), "10");
    await page.type("#typed", "lo-fi");
    await page.waitForFunction(() => document.getElementById("echo").textContent === "lo-fi");
  });

  await check("answers to a drag never pull the slider back behind the pointer", async () => {
    const seen = await page.evaluate(async () => {
      const level = document.getElementById("level");
      const text = document.getElementById("level-value");
      let pointer = level.value;
      const wrong = [];
      // Each answer changes the value text; the slider must stay where the user has put it.
      const observer = new MutationObserver(() => {
        if (level.value !== pointer) wrong.push(`${level.value} while at ${pointer}`);
      });
      observer.observe(text, { childList: true, characterData: true, subtree: true });
      for (let v = 11; v <= 60; ++v) {
        pointer = String(v);
        level.value = pointer;
        level.dispatchEvent(new Event("input"));
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
      const deadline = performance.now() + 5000;
      while (text.textContent !== "60" && performance.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      observer.disconnect();
      return { wrong, final: [level.value, text.textContent] };
    });
    assert.deepEqual(seen.final, ["60", "60"]);
    assert.deepEqual(seen.wrong, []);
    // A value the app sets itself is still written while nothing is on its way.
    await click("reset-level");
    assert.equal(await page.inputValue("#level"), "10");
  });

  await check("events raised together arrive once each, in order", async () => {
    // Raised in one go, most of them leave while an earlier POST is still under way.
    await page.evaluate(() => {
      const typed = document.getElementById("typed");
      for (let i = 0; i < 20; ++i) {
        document.getElementById("count").click();
        typed.value = "lo-fi".slice(0, (i % 5) + 1);
        typed.dispatchEvent(new Event("input"));
      }
    });
    await page.waitForFunction(() => document.getElementById("clicks").dataset.count === "25");
    assert.equal(await page.textContent("#echo"), "lo-fi");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await page.textContent("#clicks"), "clicked 25");
  });

  await check("conditional parts are inserted and removed", async () => {
    await click("alert");
    assert.equal(await page.textContent('[role="alert"]'), "LOADING CATALOG\u2026");
    await click("alert");
    assert.equal(await page.$('[role="alert"]'), null);
  });

  await check("texts arrive literally, never as markup", async () => {
    assert.equal(
      await page.textContent("#tricky"),
      '"quotes" </script> \\ \u00b7 \u2014 \u2028 <b>not bold</b>',
    );
    assert.equal(await page.$("#tricky b"), null);
  });

  await check("a reloaded page is rebuilt from the batches so far", async () => {
    await page.reload();
    await page.waitForFunction(() => document.getElementById("echo")?.textContent === "lo-fi");
    assert.deepEqual(await names(), ["C", "A", "N0"]);
    assert.equal(await page.textContent("#clicks"), "clicked 25");
    await click("count");
    assert.equal(await page.textContent("#clicks"), "clicked 26");
  });

  await check("a stream resumed after batch N starts at batch N + 1, the same batch", async () => {
    // The first events of GET /bridge/stream, read raw as the browser would after a reconnect.
    const events = (lastEventId) =>
      new Promise((resolve, reject) => {
        const headers = lastEventId === undefined ? {} : { "Last-Event-ID": String(lastEventId) };
        const request = get(`${base}/bridge/stream`, { headers }, (response) => {
          assert.match(response.headers["content-type"], /^text\/event-stream/);
          let text = "";
          response.on("data", (chunk) => {
            text += chunk;
            const blocks = text.split("\n\n");
            if (blocks.length > 3) {
              request.destroy();
              resolve(blocks.slice(0, 3));
            }
          });
        });
        request.on("error", (error) => (error.code === "ECONNRESET" ? null : reject(error)));
      });
    const all = await events();
    assert.match(all[0], /^id: 1\ndata: \[\[/);
    const resumed = await events(1);
    assert.deepEqual(resumed.slice(0, 2), all.slice(1, 3));
  });

  await check("the page raised no script errors", async () => {
    assert.deepEqual(pageErrors, []);
  });
} finally {
  await closeAll([browser], [host], failures);
}
finish();
