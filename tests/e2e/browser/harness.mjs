// What the app's browser tests share: the browser test host as a child process, Debian's headless
// Chromium on a fresh profile, named checks that report and go on, and screenshots that are kept
// as artifacts and checked for content.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The window's inner size: the page must fit it.
export const VIEWPORT = { width: 820, height: 820 };

// Starts the host with `args`; resolves to { base, stop() } once it listens.
export async function startHost(hostPath, args = []) {
  const host = spawn(hostPath, args, { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => host.on("exit", (code) => resolve(code)));
  const port = await new Promise((resolve, reject) => {
    let out = "";
    host.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /PORT (\d+)/.exec(out);
      if (match) resolve(Number(match[1]));
    });
    exited.then((code) => reject(new Error(`browser host exited with ${code}`)));
    setTimeout(() => reject(new Error("browser host did not report its port")), 15000);
  });
  return {
    base: `http://127.0.0.1:${port}`,
    // Lets a held slow catalog listing answer.
    releaseCatalog() {
      host.stdin.write("release\n");
    },
    // Closing standard input ends the host; resolves to its exit status.
    async stop() {
      host.stdin.end();
      return await exited;
    },
  };
}

export async function launchBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "velmora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: VIEWPORT,
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Closes the browsers, then ends the hosts; a host that exits with an error fails the run.
export async function closeAll(browsers, hosts, failures) {
  for (const browser of browsers) await browser.close();
  for (const host of hosts) {
    const status = await host.stop();
    if (status !== 0) failures.push(`browser host exit status ${status}`);
  }
}

// Named checks: each runs, reports ok or FAIL with its message, and the run goes on.
export function checks() {
  const failures = [];
  return {
    failures,
    async check(name, body) {
      try {
        await body();
        console.log(`ok   ${name}`);
      } catch (error) {
        failures.push(name);
        console.log(`FAIL ${name}\n     ${String(error.stack ?? error).split("\n").join("\n     ")}`);
      }
    },
    finish() {
      console.log(failures.length === 0 ? "all checks passed" : `${failures.length} failed`);
      process.exit(failures.length === 0 ? 0 : 1);
    },
  };
}

// Collects what a page must never do: raise a script error, log an error, open a dialog.
// Chromium asks for /favicon.ico on its own before the app's icon link exists; that 404 is
// expected and left out.
export function watchPage(page) {
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error}`));
  page.on("console", (message) => {
    const url = message.location().url;
    if (message.type() === "error" && !(url && new URL(url).pathname === "/favicon.ico")) {
      problems.push(`console error: ${message.text()} (${url})`);
    }
  });
  page.on("dialog", (dialog) => {
    problems.push(`dialog: ${dialog.type()} ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  return problems;
}

// Resolves once the bridge has applied at least one more batch than `before`.
export async function nextBatch(page, before) {
  await page.waitForFunction((n) => window.velmoraBridge.applied > n, before);
}

export async function appliedBatches(page) {
  return await page.evaluate(() => window.velmoraBridge.applied);
}

// Saves a screenshot of `page` as <dir>/<name>.png and checks that it shows a drawn page, not a
// blank one: decoded in a blank page of the same browser, most of it must differ from its most
// common colour and it must hold many colours.
export async function screenshot(page, dir, name) {
  mkdirSync(dir, { recursive: true });
  const png = await page.screenshot({ fullPage: false });
  writeFileSync(join(dir, `${name}.png`), png);
  const blank = await page.context().newPage();
  try {
    const stats = await blank.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const g = canvas.getContext("2d");
      g.drawImage(image, 0, 0);
      const pixels = g.getImageData(0, 0, image.width, image.height).data;
      const counts = new Map();
      for (let i = 0; i < pixels.length; i += 4) {
        const key = (pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2];
        counts.set(key, (counts.get(key) ?? 0) + 1);
      }
      const total = pixels.length / 4;
      const commonest = Math.max(...counts.values());
      return { width: image.width, height: image.height, colours: counts.size, other: 1 - commonest / total };
    }, png.toString("base64"));
    if (stats.width !== VIEWPORT.width || stats.height !== VIEWPORT.height) {
      throw new Error(`screenshot ${name} is ${stats.width}x${stats.height}`);
    }
    if (stats.colours < 64 || stats.other < 0.2) {
      throw new Error(`screenshot ${name} looks blank: ${JSON.stringify(stats)}`);
    }
    return stats;
  } finally {
    await blank.close();
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once the app's stylesheet, linked by the first batch and fetched after it, applies.
export async function stylesApplied(page) {
  await page.waitForFunction(() =>
    [...document.styleSheets].some((s) => /\/assets\/main-[0-9a-f]+\.css$/.test(s.href ?? "")),
  );
}
