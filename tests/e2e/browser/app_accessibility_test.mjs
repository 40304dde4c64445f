// axe-core's WCAG 2 A and AA rules over the app in headless Chromium, in each state a user meets:
// first render (catalog loading), catalog loaded, catalog failed, playing a song, timer running.
// Each state's full report is kept in the artifact folder; a violation fails the check and is
// printed with its elements (and, for contrast, the colours and ratio measured).
//   node app_accessibility_test.mjs <browser_host executable> <artifact folder>
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { checks, closeAll, launchBrowser, startHost, stylesApplied, watchPage } from "./harness.mjs";

const [hostPath, artifacts] = process.argv.slice(2);
const { check, failures, finish } = checks();
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];

// Findings that come from the element trees as the app's design fixes them, which the page must
// keep: printed on every run, not failed on. Each names its rule and the one element class it may
// concern, so that anything else still fails.
const FIXED_BY_DESIGN = [
  // The cards' accessible names ("Select preset Calm, 10 Hz", "Select song <title>, <artist>")
  // are fixed, and do not contain the cards' whole visible text (channel number, band, mood line).
  { rule: "label-content-name-mismatch", element: /^\.?(station|track)-card\b|^button\[aria-label="Select (preset|song) / },
];
const fixedByDesign = (rule, target) =>
  FIXED_BY_DESIGN.some((f) => f.rule === rule && f.element.test(target));

// Runs axe in the page. It is put into each document before the page's own script, as devtools
// would, which the page's policy does not govern: the page is scanned exactly as served.
async function scan(page, state) {
  const result = await page.evaluate(
    (values) => window.axe.run(document, { runOnly: { type: "tag", values } }),
    TAGS,
  );
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, `axe-${state}.json`), JSON.stringify(result, null, 1));
  const known = [];
  const violations = result.violations.map((v) => ({
    rule: v.id,
    impact: v.impact,
    help: v.help,
    nodes: v.nodes.filter((n) => {
      const target = n.target.join(" ");
      if (!fixedByDesign(v.id, target)) return true;
      known.push(`${v.id} ${target}`);
      return false;
    }).map((n) => {
      const data = n.any.concat(n.all, n.none).map((c) => c.data).find((d) => d?.contrastRatio);
      return data
        ? `${n.target.join(" ")}: ${data.fgColor} on ${data.bgColor}, ratio ${data.contrastRatio} (needs ${data.expectedContrastRatio}), ${data.fontSize} ${data.fontWeight}`
        : `${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ")}`;
    }),
  }));
  console.log(
    `     ${state}: ${result.passes.length} rules pass, ${result.incomplete.length} need review, ` +
      `${known.length} elements with findings fixed by the design`,
  );
  const unresolved = violations.filter((v) => v.nodes.length > 0);
  if (unresolved.length > 0) {
    assert.fail(
      unresolved
        .map((v) => `${v.rule} (${v.impact}): ${v.help}\n  ${v.nodes.join("\n  ")}`)
        .join("\n"),
    );
  }
}

const hosts = [];
const browsers = [];
// The app starts loading its catalog as soon as the host runs; a slow catalog holds its answer
// until the test releases it, so the page shows the first render for as long as the scan needs.
async function open(args) {
  const browser = await launchBrowser();
  browsers.push(browser);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const problems = watchPage(page);
  await page.addInitScript(AXE);
  const host = await startHost(hostPath, args);
  hosts.push(host);
  await page.goto(`${host.base}/`);
  await page.waitForSelector(".deck-panel");
  await stylesApplied(page);
  return { page, problems, host };
}

try {
  const slow = await open(["--catalog=slow"]);
  await check("first render, catalog loading", async () => {
    assert.equal(await slow.page.locator(".catalog-status").textContent(), "LOADING CATALOG\u2026");
    await scan(slow.page, "first-render");
    // Still the same state when the scan ended.
    assert.equal(await slow.page.locator(".track-card").count(), 0);
  });
  await check("catalog loaded", async () => {
    slow.host.releaseCatalog();
    await slow.page.waitForSelector(".track-card", { timeout: 10000 });
    await scan(slow.page, "catalog-loaded");
  });

  const flaky = await open(["--catalog=flaky"]);
  const page = flaky.page;
  await check("catalog failed", async () => {
    await page.waitForSelector(".catalog-status--error");
    await scan(page, "catalog-failed");
  });
  await check("playing with a song", async () => {
    await page.getByRole("button", { name: "RETRY" }).click();
    await page.locator(".track-card").first().click();
    await page.waitForSelector(".track-card--selected");
    await page.waitForSelector(".track-loading", { state: "detached" });
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await page.waitForSelector(".status-led--on");
    await scan(page, "playing");
  });
  await check("timer running", async () => {
    await page.getByRole("button", { name: "45", exact: true }).click();
    await page.getByRole("button", { name: "START" }).click();
    await page.waitForSelector(".timer-countdown");
    await scan(page, "timer-running");
  });
  await check("the scanned pages raised no script error", async () => {
    assert.deepEqual(slow.problems.concat(flaky.problems), []);
  });
} finally {
  await closeAll(browsers, hosts, failures);
}
finish();
