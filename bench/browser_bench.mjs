// Event to applied DOM in headless Chromium: how long after a level slider's input event the page
// shows the new level, having gone to the program through the browser test host and back as a
// mutation batch. Printed beside two references measured in the same run: the same text change
// made by page script alone (no round trip), and the round trip of an empty POST to the host.
//   node bench/browser_bench.mjs <browser_host executable> [events]
import { launchBrowser, startHost } from "../tests/e2e/browser/harness.mjs";

const hostPath = process.argv[2];
const EVENTS = Number(process.argv[3] ?? 100);
if (!hostPath) {
  console.error("usage: node bench/browser_bench.mjs <browser_host executable> [events]");
  process.exit(2);
}

const host = await startHost(hostPath, ["--catalog=demo"]);
const browser = await launchBrowser();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.goto(`${host.base}/`);
  await page.waitForSelector(".deck-volume input");

  // Page-side tools: the Music slider, its value text, and a wait on the text by MutationObserver,
  // all timed with performance.now() inside the page.
  await page.evaluate(() => {
    const label = [...document.querySelectorAll(".deck-volume")].find(
      (l) => l.querySelector("input").getAttribute("aria-label") === "Music",
    );
    const slider = label.querySelector("input");
    const shown = label.querySelector(".deck-volume__value");
    // Resolves with the time the value text first reads at least `level` (a later, larger level
    // counts too: during a drag the program may merge several events into one render).
    const when = (target, level) =>
      new Promise((resolve) => {
        const done = () => Number(target.textContent) >= level;
        if (done()) return resolve(performance.now());
        const observer = new MutationObserver(() => {
          if (done()) {
            observer.disconnect();
            resolve(performance.now());
          }
        });
        observer.observe(target, { subtree: true, childList: true, characterData: true });
      });
    const input = (level) => {
      slider.value = String(level);
      const t = performance.now();
      slider.dispatchEvent(new Event("input", { bubbles: true }));
      return t;
    };
    window.bench = {
      // Puts the slider at 0 and waits for the program to agree.
      async reset() {
        input(0);
        await new Promise((resolve) => {
          const check = () => (shown.textContent === "0" ? resolve() : setTimeout(check, 5));
          check();
        });
      },
      // One event at a time: each waits for its own level to be shown.
      async oneByOne(n) {
        const out = [];
        for (let level = 1; level <= n; ++level) {
          const t0 = input(level);
          out.push((await when(shown, level)) - t0);
        }
        return out;
      },
      // A drag: one event every `gap` ms, as pointer moves come, without waiting.
      async drag(n, gap) {
        const waits = [];
        for (let level = 1; level <= n; ++level) {
          const t0 = input(level);
          waits.push(when(shown, level).then((t1) => t1 - t0));
          await new Promise((resolve) => setTimeout(resolve, gap));
        }
        return await Promise.all(waits);
      },
      // Reference: the same kind of text change done by page script in the input handler.
      async local(n) {
        const text = document.createElement("span");
        text.textContent = "0";
        document.body.appendChild(text);
        const handler = () => (text.textContent = slider.value);
        slider.addEventListener("input", handler);
        const out = [];
        for (let level = 1; level <= n; ++level) {
          const t0 = input(level);
          out.push((await when(text, level)) - t0);
        }
        slider.removeEventListener("input", handler);
        text.remove();
        return out;
      },
      // Reference: an empty POST to the host's event endpoint and its answer.
      async post(n) {
        const out = [];
        for (let i = 0; i < n; ++i) {
          const t0 = performance.now();
          await fetch("/bridge/events", { method: "POST", body: "" });
          out.push(performance.now() - t0);
        }
        return out;
      },
    };
  });

  const run = async (what, ...args) => {
    await page.evaluate(() => window.bench.reset());
    return await page.evaluate(([w, a]) => window.bench[w](...a), [what, args]);
  };
  // A first pass warms up the page, the host and the connections; it is not counted.
  await run("oneByOne", 20);
  const results = {
    "slider, one event at a time": await run("oneByOne", EVENTS),
    "slider drag, an event each 8 ms": await run("drag", EVENTS, 8),
    "ref: page script alone": await run("local", EVENTS),
    "ref: empty POST round trip": await run("post", EVENTS),
  };

  const quantile = (values, q) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  };
  const ms = (v) => v.toFixed(3).padStart(9);
  console.log(`input event to DOM applied in Chromium, ${EVENTS} events each (ms)`);
  console.log(`${"".padEnd(34)}${"p50".padStart(9)}${"p95".padStart(9)}${"max".padStart(9)}`);
  for (const [name, values] of Object.entries(results)) {
    console.log(
      `${name.padEnd(34)}${ms(quantile(values, 0.5))}${ms(quantile(values, 0.95))}${ms(Math.max(...values))}`,
    );
  }
  const ours = results["slider, one event at a time"];
  const post = results["ref: empty POST round trip"];
  console.log(
    `round trip over the bare POST (p50): ${(quantile(ours, 0.5) / quantile(post, 0.5)).toFixed(2)}x; goal p95 < 4 ms: ${quantile(ours, 0.95) < 4 ? "met" : "missed"}`,
  );
} finally {
  await browser.close();
  await host.stop();
}
