import { launchBrowser } from "./harness.mjs";
const b = await launchBrowser();
const page = b.context.pages()[0];
await page.setContent("<div id=r></div>");
console.log(await page.evaluate(() => { const i = document.createElement("input"); i.setAttribute("type","range"); i.setAttribute("min","0"); i.setAttribute("max","100"); i.value = "68"; document.getElementById("r").appendChild(i); return i.outerHTML; }));
console.log(await page.evaluate(() => new Promise(r => requestAnimationFrame(() => r(document.getElementById("r").innerHTML)))));
await b.close();
