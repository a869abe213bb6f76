// Drives a real browser (Debian's chromium) against the gateway through nginx: a same-origin
// page whose calls must succeed, and a page from another origin whose handshake the gateway
// must refuse. Usage: node browser.mjs <same-origin page URL> <foreign page URL> <ws URL>
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

const [samePage, foreignPage, wsURL] = process.argv.slice(2);
const executablePath =
  process.env.CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();

const failures = [];
function check(name, ok, detail) {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : `: ${detail}`}`);
  if (!ok) failures.push(name);
}

const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  await page.goto(samePage);

  // The demo page itself: a person fills the form and presses Call.
  await page.waitForSelector("#status.open", { timeout: 10000 });
  await page.fill("#method", "Echo.say");
  await page.fill("#params", "hello\nbrowser");
  await page.click("button[type=submit]");
  const shown = await page.locator(".reply").first().innerText({ timeout: 10000 });
  check("demo page shows the reply", shown.includes('"hello browser"'), shown);

  // Plain browser JavaScript, as the README shows it.
  const reply = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => ws.send(JSON.stringify(
      { protocol: "jsonrpc", id: "b-1", body: { method: "Echo.say", params: ["<b>&"] } }));
    ws.onmessage = (e) => { resolve(e.data); ws.close(); };
    ws.onerror = () => reject(new Error("websocket error"));
  }));
  check("same-origin call returns the result bytes",
        reply === '{"protocol":"jsonrpc","id":"b-1","body":{"result":"\\u003cb\\u003e\\u0026"}}', reply);

  const errorReply = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => ws.send(JSON.stringify(
      { protocol: "jsonrpc", id: 2, body: { method: "Math.add", params: ["1", "x"] } }));
    ws.onmessage = (e) => { resolve(JSON.parse(e.data)); ws.close(); };
    ws.onerror = () => reject(new Error("websocket error"));
  }));
  check("backend error reaches the browser as -32000",
        errorReply.error && errorReply.error.code === -32000 && errorReply.body === null,
        JSON.stringify(errorReply));

  // A page from another origin: the browser sends its own Origin, which the gateway refuses.
  const foreign = await browser.newPage();
  const handshakeErrors = [];
  foreign.on("websocket", (ws) => ws.on("socketerror", (message) => handshakeErrors.push(message)));
  await foreign.goto(foreignPage);
  const outcome = await foreign.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => resolve("open");
    ws.onclose = (e) => resolve(`closed ${e.code}`);
  }), wsURL);
  check("foreign origin is refused", outcome === "closed 1006", outcome);
  await foreign.waitForTimeout(200);
  check("refusal is the 503 handshake answer", handshakeErrors.some((m) => m.includes("503")),
        JSON.stringify(handshakeErrors));
} finally {
  await browser.close();
}
if (failures.length) {
  console.log(`${failures.length} browser check(s) failed`);
  process.exit(1);
}
