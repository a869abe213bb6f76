// Client-library sessions through HAProxy (examples/haproxy.cfg) to two real gateways in front of
// one real test backend, HAProxy checking each gateway's "/readyz". Two cases, each with fresh
// processes:
// - kill: one gateway is killed under load: its clients must see the drop, reconnect through
//   HAProxy to the other and go on, and every call must end in exactly one outcome its caller sees
//   (a result, or a failure) — none may hang or vanish.
// - drain: one gateway gets SIGTERM under load while each of its clients has a slow call in flight:
//   it answers those calls, closes its clients with 1001 and exits 0; they reconnect through
//   HAProxy to the other at once and go on without a single failed call.
// Usage: node --experimental-websocket failover.mjs <kolvanta> <test_backend> <haproxy.cfg>
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  KolvantaClient, KolvantaError, KolvantaConnectionError, KolvantaTimeoutError,
} from "../../clients/js/kolvanta.js";

const [gatewayBin, backendBin, haproxyConfig] = process.argv.slice(2).map((p) => resolve(p));
const kClients = 8;
const kBeforeStop = 1500;   // ms of load with both gateways
const kAfterStop = 4000;    // ms of load once one is gone or going
const kSettleLimit = 15000; // ms every call gets to end once the load stops
const kDrainTimeout = 10;   // s, the gateways' shutdown.DrainTimeout
const kResettle = 500;      // ms of load between counting connections and the stop
const kDrainPause = 300;    // ms, about, between one client's calls in the drain case
const kDrainHeld = 2000;    // ms the backend holds the call each client has in flight at the drain

const work = mkdtempSync(join(tmpdir(), "kolvanta-failover-"));
const children = [];
const failures = [];
function check(name, ok, detail) {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : `: ${detail}`}`);
  if (!ok) failures.push(name);
}

function start(name, bin, args, options = {}) {
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  child.log = "";
  child.stdout.on("data", (d) => { child.log += d; });
  child.stderr.on("data", (d) => { child.log += d; });
  // A program that cannot be started reports "error" and may never report "exit".
  child.exited = new Promise((resolve) => { child.once("exit", resolve); child.once("error", resolve); });
  child.label = name;
  child.on("error", (e) => { child.log += `cannot start: ${e.message}\n`; });
  children.push(child);
  return child;
}

// Ports held open together, so that none is handed out twice.
async function freePorts(n) {
  const servers = Array.from({ length: n }, () => createServer());
  await Promise.all(servers.map((s) => new Promise((ok) => s.listen(0, "127.0.0.1", ok))));
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((ok) => s.close(ok))));
  return ports;
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
    socket.on("error", () => resolve(false));
  });
}

// "/readyz" of the admin listener on `port` answers 200.
async function ready(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/readyz`)).status === 200;
  } catch {
    return false;
  }
}

// HAProxy, checking "/readyz", takes a gateway out after two failed checks: a gateway still
// without its backend connection when HAProxy starts would be out for the first seconds.
async function waitReady(port, child) {
  for (let i = 0; i < 100; i++) {
    if (await ready(port)) return;
    if (child.exitCode !== null) break;
    await sleep(100);
  }
  throw new Error(`${child.label} did not become ready:\n${child.log}`);
}

// The sum of the gauge `name` over the admin listeners on `ports`.
async function gaugeSum(ports, name) {
  let sum = 0;
  for (const port of ports) {
    const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
    sum += Number(new RegExp(`^${name} (\\S+)$`, "m").exec(text)?.[1] ?? NaN);
  }
  return sum;
}

async function waitAccepting(port, child) {
  for (let i = 0; i < 100; i++) {
    if (await accepts(port)) return;
    if (child.exitCode !== null) break;
    await sleep(100);
  }
  throw new Error(`${child.label} did not listen on ${port}:\n${child.log}`);
}

// Established TCP connections whose local port is `port`: a gateway's accepted clients.
function established(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  return readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)
    .filter((line) => {
      const f = line.trim().split(/\s+/);
      return f.length > 3 && f[1].endsWith(`:${hex}`) && f[3] === "01";
    }).length;
}

// HAProxy's health checks open short connections of their own: a reading that includes one is
// taken again.
async function connectionsOn(ports, expected) {
  let counts = ports.map(established);
  for (let i = 0; i < 5 && counts.reduce((a, b) => a + b) !== expected; i++) {
    await sleep(50);
    counts = ports.map(established);
  }
  return counts;
}

async function startBackend() {
  const backend = start("test backend", backendBin, ["--port", "0"]);
  for (let i = 0; i < 100 && !/listening \d+/.test(backend.log); i++) await sleep(100);
  const port = Number(/listening (\d+)/.exec(backend.log)?.[1]);
  if (!port) throw new Error(`test backend did not start:\n${backend.log}`);
  return port;
}

function startGateway(name, port, adminPort, backendPort) {
  const dir = join(work, name);
  mkdirSync(dir);
  writeFileSync(join(dir, "config.json"), JSON.stringify({
    server: { Ip: "127.0.0.1", Port: port }, gRpc: { Ip: "127.0.0.1", Port: backendPort },
    admin: { Ip: "127.0.0.1", Port: adminPort }, shutdown: { DrainTimeout: kDrainTimeout },
  }));
  return start(name, gatewayBin, [], { cwd: dir });
}

// One client's session: `depth` loops of calls until `stop`, each pausing about `pause` ms
// between its calls (at random from half to one and a half, so that clients held up together
// do not go on calling in step), each outcome counted once. While `stop.slowCall` is set, a loop's
// next call is the one it hands out instead of an echo, once per client.
function session(index, url, stop, tally, depth, pause) {
  const client = new KolvantaClient(url, { timeout: 5000, minDelay: 50, maxDelay: 500 });
  const own = { index, closes: 0, closeCodes: [], opens: 0, resultsAfterStop: 0, client };
  client.on("open", () => own.opens++);
  client.on("close", (e) => { own.closes++; own.closeCodes.push(e.code); });
  let seq = 0;
  let slowCallMade = false;
  const loop = async (lane) => {
    while (!stop.now) {
      const param = `c${index}-l${lane}-${seq++}`;
      let [method, params, expected] = ["Test.echo", [param], param];
      if (stop.slowCall && !slowCallMade) {
        slowCallMade = true;
        [method, params, expected] = stop.slowCall();
      }
      const sentAfterStop = stop.stoppedAt > 0;
      tally.sent++;
      try {
        const result = await client.request(method, params);
        if (result === expected) tally.results++; else tally.wrong++;
        if (sentAfterStop) own.resultsAfterStop++;
      } catch (e) {
        if (e instanceof KolvantaConnectionError) tally.connection++;
        else if (e instanceof KolvantaTimeoutError) tally.timeout++;
        else if (e instanceof KolvantaError) tally.errorReply++;
        else tally.other++;
        // A failed call is the caller's to retry; this caller just goes on with the next one.
        await sleep(10);
      }
      tally.settled++;
      if (pause) await sleep(pause * (0.5 + Math.random()));
    }
  };
  own.done = Promise.all(Array.from({ length: depth }, (_, lane) => loop(lane)));
  return own;
}

// Both gateways and HAProxy in front of them, fresh for each case.
async function startSetUp(label) {
  const [gw1Port, gw2Port, admin1Port, admin2Port, frontPort] = await freePorts(5);
  const backendPort = await startBackend();
  const gw1 = startGateway(`${label}-gw1`, gw1Port, admin1Port, backendPort);
  const gw2 = startGateway(`${label}-gw2`, gw2Port, admin2Port, backendPort);
  await waitAccepting(gw1Port, gw1);
  await waitAccepting(gw2Port, gw2);
  await waitReady(admin1Port, gw1);
  await waitReady(admin2Port, gw2);
  const haproxy = start(`${label} haproxy`, "haproxy", ["-db", "-f", haproxyConfig], {
    env: { ...process.env, KOLVANTA_FRONT: `127.0.0.1:${frontPort}`,
           KOLVANTA_GATEWAY1: `127.0.0.1:${gw1Port}`, KOLVANTA_GATEWAY2: `127.0.0.1:${gw2Port}`,
           KOLVANTA_ADMIN1: String(admin1Port), KOLVANTA_ADMIN2: String(admin2Port) },
  });
  await waitAccepting(frontPort, haproxy);
  return { gw1, gw2, gw1Port, gw2Port, adminPorts: [admin1Port, admin2Port],
           url: `ws://127.0.0.1:${frontPort}/ws` };
}

function newTally() {
  return { sent: 0, settled: 0, results: 0, wrong: 0, connection: 0, timeout: 0, errorReply: 0, other: 0 };
}

// Load through HAProxy with both gateways, then `stopGw1` under load, then more load; what
// every client and call went through.
async function runLoad(setUp, depth, pause, stopGw1) {
  const tally = newTally();
  const stop = { now: false, stoppedAt: 0 };
  const sessions = [];
  for (let i = 0; i < kClients; i++) {
    sessions.push(session(i, setUp.url, stop, tally, depth, pause));
    // One at a time, so that leastconn sees each connection before it places the next.
    for (let j = 0; j < 50 && sessions[i].opens === 0; j++) await sleep(20);
  }
  await sleep(kBeforeStop);
  const [onGw1, onGw2] = await connectionsOn([setUp.gw1Port, setUp.gw2Port], kClients);
  check("leastconn spreads the clients over both gateways",
        onGw1 > 0 && onGw2 > 0 && onGw1 + onGw2 === kClients, `gw1 ${onGw1}, gw2 ${onGw2}`);
  // Reading /proc/net/tcp takes a while on a busy machine and holds up every client: they get
  // time to fall out of step again before the stop.
  await sleep(kResettle);
  // Which clients were on gw1 is told by who sees a close: count them before the stop.
  const closesBefore = sessions.map((s) => s.closes);
  const beforeStop = tally.results;

  await stopGw1(stop);
  stop.stoppedAt = Date.now();
  await sleep(kAfterStop);
  stop.now = true;

  const settled = await Promise.race([
    Promise.all(sessions.map((s) => s.done)).then(() => true),
    sleep(kSettleLimit).then(() => false),
  ]);
  const [after] = await connectionsOn([setUp.gw2Port], kClients);
  const dropped = sessions.filter((s, i) => s.closes > closesBefore[i]);
  const failed = tally.connection + tally.timeout + tally.errorReply + tally.other;
  const lost = tally.sent - tally.settled;
  for (const s of sessions) s.client.close();
  return { tally, sessions, onGw1, onGw2, beforeStop, settled, after, dropped, failed, lost };
}

function describe(label, r) {
  const t = r.tally;
  console.log(`${label}: ${kClients} clients, gw1 ${r.onGw1} / gw2 ${r.onGw2} before the stop; ` +
              `sent ${t.sent}, answered ${t.results} (${r.beforeStop} before the stop), ` +
              `failed ${r.failed} (connection ${t.connection}, timeout ${t.timeout}, ` +
              `error replies ${t.errorReply}, other ${t.other}), wrong ${t.wrong}, lost ${r.lost}; ` +
              `clients that saw the close ${r.dropped.length}, on gw2 afterwards ${r.after}`);
}

// What holds however gw1 went: no call vanished, the results are right, and its clients are
// back through HAProxy on gw2 with answered calls.
function checkCommon(r) {
  const t = r.tally;
  check("every call ended within the limit: none lost silently", r.settled && r.lost === 0, `${r.lost} unsettled`);
  check("every call is either answered or reported failed", t.results + r.failed === t.settled, JSON.stringify(t));
  check("every result is the caller's own", t.wrong === 0, `${t.wrong} wrong results`);
  check("calls were answered before the stop", r.beforeStop > 0, `${r.beforeStop}`);
  check("the clients of the stopped gateway saw their connection close", r.dropped.length === r.onGw1,
        `${r.dropped.length} saw it, ${r.onGw1} were on it`);
  check("the dropped clients reconnected through HAProxy", r.dropped.every((s) => s.opens >= 2),
        JSON.stringify(r.dropped.map((s) => s.opens)));
  check("every client went on with answered calls after the stop",
        r.sessions.every((s) => s.resultsAfterStop > 0), JSON.stringify(r.sessions.map((s) => s.resultsAfterStop)));
  check("all clients now on the surviving gateway", r.after === kClients, `${r.after} on gw2`);
}

async function endSetUp() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  await Promise.all(children.map((c) => c.exited));
}

// Saturating load, 4 calls in flight per client: those on the killed gateway get no reply.
async function killCase() {
  const setUp = await startSetUp("kill");
  const r = await runLoad(setUp, 4, 0, async () => {
    setUp.gw1.kill("SIGKILL");
    await setUp.gw1.exited;
  });
  describe("kill", r);
  checkCommon(r);
  const t = r.tally;
  check("calls in flight on the killed gateway were reported as connection errors",
        t.connection > 0 && t.connection <= r.onGw1 * 4, `${t.connection}`);
  check("no other kind of failure (the backend stayed up)",
        t.timeout === 0 && t.errorReply === 0 && t.other === 0, JSON.stringify(t));
  await endSetUp();
}

// A front end's pace: one call at a time per client, with a pause between. The gateway never
// reads a message that reaches it after its drain began, so a call on its way then is lost: the
// signal comes once every client has a slow call in flight that the gateways have read, so that
// none is on its way. The drain answers those on gw1, and its close frame follows the answer at
// once, well within the pause before that client's next call, which then waits for the
// connection to gw2.
async function drainCase() {
  const setUp = await startSetUp("drain");
  let exit = null;
  const r = await runLoad(setUp, 1, kDrainPause, async (stop) => {
    let handedOut = 0;
    stop.slowCall = () => {
      handedOut++;
      return ["Test.sleep", [String(kDrainHeld)], "slept"];
    };
    for (let i = 0; i < 500 && handedOut < kClients; i++) await sleep(10);
    let inFlight = 0;
    for (let i = 0; i < 500 && inFlight !== kClients; i++) {
      inFlight = await gaugeSum(setUp.adminPorts, "kolvanta_backend_calls_in_flight");
      if (inFlight !== kClients) await sleep(10);
    }
    check("every client has its slow call in flight at the gateways before the drain",
          inFlight === kClients, `${handedOut} handed out, ${inFlight} in flight`);
    stop.slowCall = null;
    setUp.gw1.kill("SIGTERM");
    exit = Promise.race([
      setUp.gw1.exited.then(() => ({ code: setUp.gw1.exitCode, signal: setUp.gw1.signalCode })),
      sleep(kDrainTimeout * 1000 + 3000).then(() => null),
    ]);
  });
  const exited = await exit;
  describe("drain", r);
  checkCommon(r);
  check("not a single failed call", r.failed === 0 && r.tally.results === r.tally.sent, JSON.stringify(r.tally));
  check("the drained gateway's clients were closed with 1001",
        r.dropped.every((s) => s.closeCodes.includes(1001)), JSON.stringify(r.dropped.map((s) => s.closeCodes)));
  check("the drained gateway exited with status 0", exited !== null && exited.code === 0,
        JSON.stringify(exited));
  await endSetUp();
}

let status = 1;
try {
  await killCase();
  await drainCase();
  status = failures.length ? 1 : 0;
  if (status) for (const c of children) console.log(`--- ${c.label}\n${c.log}`);
} catch (e) {
  console.log(`FAIL ${e.stack}`);
  for (const c of children) console.log(`--- ${c.label}\n${c.log}`);
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  await Promise.all(children.map((c) => c.exited));
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
