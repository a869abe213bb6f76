// Drives a real browser (Debian's chromium) against the gateway through nginx: the demo page and
// its client library (results, error replies, calls in flight, timeouts, a gateway restart it
// must ride out, streams and a gateway killed under one), and a page from another origin whose
// handshake the gateway must refuse.
// Usage: node browser.mjs <same-origin page URL> <foreign page URL> <ws URL> <gateway binary>
//        <gateway directory with config.json> <gateway port>
import { chromium } from "playwright-core";
import { execFileSync, spawn } from "node:child_process";
import { openSync } from "node:fs";
import { connect } from "node:net";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const [samePage, foreignPage, wsURL, gatewayBin, gatewayDir, gatewayPort] = process.argv.slice(2);
const executablePath =
  process.env.CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();

const failures = [];
function check(name, ok, detail) {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : `: ${detail}`}`);
  if (!ok) failures.push(name);
}

const gatewayLog = openSync(join(dirname(gatewayDir), "gateway.log"), "a");
let gateway = null;

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
    socket.on("error", () => resolve(false));
  });
}

async function startGateway() {
  gateway = spawn(gatewayBin, [], { cwd: gatewayDir, stdio: ["ignore", gatewayLog, gatewayLog] });
  for (let i = 0; i < 100; i++) {
    if (await accepts(gatewayPort)) return;
    await sleep(100);
  }
  throw new Error(`gateway did not listen on ${gatewayPort}`);
}

async function killGateway() {
  const exited = new Promise((resolve) => gateway.once("exit", resolve));
  gateway.kill("SIGKILL");
  await exited;
}

await startGateway();
const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  // Every stream the page opens, as the browser sends it: a lost stream must not go out again.
  const streamOpens = [];
  page.on("websocket", (ws) => ws.on("framesent", ({ payload }) => {
    if (typeof payload === "string" && payload.includes('"protocol":"stream"') && payload.includes('"method"')) {
      streamOpens.push(payload);
    }
  }));
  await page.goto(samePage);

  // The demo page itself: a person fills the form and presses Call.
  await page.waitForSelector("#status.open", { timeout: 10000 });
  await page.fill("#method", "Test.echo");
  await page.fill("#params", "hello\nbrowser");
  await page.click("button[type=submit]");
  const shown = await page.locator(".reply").first().innerText({ timeout: 10000 });
  check("demo page shows the reply", shown.includes('"hello,browser"'), shown);

  // The page's client library, as the page's own code or a console user would call it.
  const library = await page.evaluate(async () => {
    const { KolvantaError, KolvantaTimeoutError } = await import("/kolvanta.js");
    const out = {};
    out.result = await client.call("Test.echo", "a", "b");
    const e = await client.call("Test.status", "3", "bad input").catch((e) => e);
    out.error = { isError: e instanceof KolvantaError, code: e.code, message: e.message, data: e.data };
    const params = Array.from({ length: 20 }, (_, i) => `call-${i}`);
    out.parallel = await Promise.all(params.map((p) => client.call("Test.echo", p)));
    const started = performance.now();
    const t = await client.request("Test.sleep", ["1500"], { timeout: 300 }).catch((e) => e);
    out.timeout = { isTimeout: t instanceof KolvantaTimeoutError, after: performance.now() - started };
    // The gateway answers in order, so this waits behind the slow call, whose late reply is dropped.
    out.afterTimeout = await client.call("Test.echo", "later");
    return out;
  });
  check("library: a result resolves to the string", library.result === "a,b", library.result);
  check("library: an error reply rejects with code, message and data",
        library.error.isError && library.error.code === -32000 &&
        library.error.message === "rpc error: code = InvalidArgument desc = bad input" &&
        library.error.data?.code === 3, JSON.stringify(library.error));
  check("library: 20 calls in flight each get their own result",
        JSON.stringify(library.parallel) === JSON.stringify(Array.from({ length: 20 }, (_, i) => `call-${i}`)),
        JSON.stringify(library.parallel));
  check("library: a call times out on time", library.timeout.isTimeout &&
        library.timeout.after >= 290 && library.timeout.after < 1400, JSON.stringify(library.timeout));
  check("library: the next call gets its own reply after a timeout", library.afterTimeout === "later",
        library.afterTimeout);

  // The gateway is killed under the page and started again: the page reconnects by itself.
  await page.evaluate(() => {
    window.outage = { events: [] };
    for (const name of ["open", "close", "reconnecting"]) client.on(name, () => outage.events.push(name));
    outage.inFlight = client.call("Test.sleep", "5000").then(() => "answered", (e) => `${e.name} sent=${e.sent}`);
  });
  await sleep(200);
  await killGateway();
  await page.waitForSelector("#status.closed", { timeout: 5000 });
  const during = await page.evaluate(() => {
    outage.waiting = client.request("Test.echo", ["queued"], { timeout: 15000 });
    return client.state;
  });
  await sleep(1000);
  await startGateway();
  await page.waitForSelector("#status.open", { timeout: 15000 });
  const outage = await page.evaluate(async () => ({
    inFlight: await outage.inFlight,
    waiting: await outage.waiting.catch((e) => `${e.name}: ${e.message}`),
    after: await client.call("Test.echo", "back"),
    events: outage.events,
  }));
  check("restart: the call in flight rejects as a connection error, sent",
        outage.inFlight === "KolvantaConnectionError sent=true", outage.inFlight);
  check("restart: the page was waiting to reconnect", during === "reconnecting" || during === "connecting", during);
  check("restart: a call made during the outage is answered once the gateway is back",
        outage.waiting === "queued", outage.waiting);
  check("restart: calls go on afterwards", outage.after === "back", outage.after);
  check("restart: close, then reconnect attempts, then open",
        outage.events[0] === "close" && outage.events.includes("reconnecting") && outage.events.at(-1) === "open",
        JSON.stringify(outage.events));

  // A stream on the demo page: a person opens it and watches it tick to its end.
  await page.fill("#stream-method", "Test.results");
  await page.fill("#stream-params", "5\n0\n50");
  await page.click("#stream button[type=submit]");
  const box = page.locator(".stream").first();
  await box.locator(".end", { hasText: "done" }).waitFor({ timeout: 10000 });
  const ticked = { latest: await box.locator(".latest").innerText(), all: await box.locator(".results").innerText(),
                   end: await box.locator(".end").innerText() };
  check("demo page: a stream ticks to its end", ticked.latest === "5" && ticked.all === '"1" "2" "3" "4" "5"' &&
        ticked.end === "done after 5 results", JSON.stringify(ticked));

  // Its Cancel button ends a long stream early.
  await page.fill("#stream-params", "1000\n0\n50");
  await page.click("#stream button[type=submit]");
  const long = page.locator(".stream").first();
  await long.locator(".latest", { hasText: "2" }).waitFor({ timeout: 10000 });
  await long.locator("button").click();
  await long.locator(".end", { hasText: "done" }).waitFor({ timeout: 10000 });
  const cancelled = await long.locator(".end").innerText();
  check("demo page: Cancel ends a stream early", /^done after [0-9]+ results$/.test(cancelled) &&
        Number(cancelled.split(" ")[2]) < 1000 && await long.locator("button").count() === 0, cancelled);

  // The library's streams, as the page's own code would read them.
  const streams = await page.evaluate(async () => {
    const { KolvantaError } = await import("/kolvanta.js");
    const read = async (stream, onResult = () => {}) => {
      const results = [];
      try {
        for await (const r of stream) {
          results.push(r);
          onResult(r);
        }
        return { results, end: "done" };
      } catch (e) {
        return { results, end: e.name, isError: e instanceof KolvantaError, code: e.code, message: e.message, data: e.data };
      }
    };
    const out = {};
    out.results = await read(client.stream("Test.results", "3"));
    out.failed = await read(client.stream("Test.results", "2", "0", "0", "3"));
    const slow = client.stream("Test.results", "1000", "0", "20");
    out.cancelled = await read(slow, (r) => { if (r === "2") slow.cancel(); });
    const held = client.stream("Test.results", "1", "0", "0", "hold");
    const first = await held.next();
    out.callBeside = await client.call("Test.echo", "beside");
    held.cancel();
    out.held = [first.value, ...(await read(held)).results];
    return out;
  });
  check("stream: results in order, then the end", JSON.stringify(streams.results) ===
        JSON.stringify({ results: ["1", "2", "3"], end: "done" }), JSON.stringify(streams.results));
  check("stream: a failed end throws the error a call rejects with, after its results",
        streams.failed.isError && streams.failed.code === -32000 && streams.failed.data?.code === 3 &&
        streams.failed.message === "rpc error: code = InvalidArgument desc = failed mid-stream" &&
        JSON.stringify(streams.failed.results) === '["1","2"]', JSON.stringify(streams.failed));
  check("stream: cancel() ends it without an error, early", streams.cancelled.end === "done" &&
        streams.cancelled.results.length >= 2 && streams.cancelled.results.length < 1000,
        JSON.stringify(streams.cancelled));
  check("stream: a call is answered while a stream is open", streams.callBeside === "beside" &&
        JSON.stringify(streams.held) === '["1"]', JSON.stringify([streams.callBeside, streams.held]));

  // The gateway is killed under an open stream: the loop throws a connection error, the page
  // reconnects for its calls, and the stream is not opened again.
  const opensBefore = streamOpens.length;
  await page.evaluate(() => {
    window.lost = { results: [] };
    const stream = client.stream("Test.results", "1", "0", "0", "hold", "browser-drop");
    lost.outcome = (async () => {
      try {
        for await (const r of stream) lost.results.push(r);
        return "done";
      } catch (e) {
        return `${e.name} sent=${e.sent}`;
      }
    })();
  });
  await page.waitForFunction(() => lost.results.length === 1, null, { timeout: 10000 });
  await killGateway();
  const dropped = await page.evaluate(() => lost.outcome);
  await startGateway();
  await page.waitForSelector("#status.open", { timeout: 15000 });
  const afterDrop = await page.evaluate(() => client.call("Test.echo", "again"));
  await sleep(300);
  check("drop: the stream's loop throws a connection error, sent", dropped === "KolvantaConnectionError sent=true", dropped);
  check("drop: calls go on after the reconnect", afterDrop === "again", afterDrop);
  check("drop: the lost stream is not opened again", streamOpens.length === opensBefore + 1 &&
        streamOpens.at(-1).includes("browser-drop"), JSON.stringify(streamOpens.slice(opensBefore)));

  // Plain browser JavaScript, as the README shows it.
  const reply = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => ws.send(JSON.stringify(
      { protocol: "jsonrpc", id: "b-1", body: { method: "Test.echo", params: ["<b>&"] } }));
    ws.onmessage = (e) => { resolve(e.data); ws.close(); };
    ws.onerror = () => reject(new Error("websocket error"));
  }));
  check("same-origin call returns the result bytes",
        reply === '{"protocol":"jsonrpc","id":"b-1","body":{"result":"\\u003cb\\u003e\\u0026"}}', reply);

  const errorReply = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => ws.send(JSON.stringify(
      { protocol: "jsonrpc", id: 2, body: { method: "Test.status", params: ["3", "x"] } }));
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
  gateway.kill("SIGKILL");
}
if (failures.length) {
  console.log(`${failures.length} browser check(s) failed`);
  process.exit(1);
}
