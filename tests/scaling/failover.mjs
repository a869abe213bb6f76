// Client-library sessions through HAProxy (examples/haproxy.cfg) to two real gateways in front of
// one real test backend. One gateway is killed under load: its clients must see the drop,
// reconnect through HAProxy to the other and go on, and every call must end in exactly one
// outcome its caller sees (a result, or a failure) — none may hang or vanish.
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
const kDepth = 4;           // calls each client keeps in flight
const kBeforeKill = 1500;   // ms of load with both gateways
const kAfterKill = 3000;    // ms of load once one is gone
const kSettleLimit = 15000; // ms every call gets to end once the load stops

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

function startGateway(name, port, backendPort) {
  const dir = join(work, name);
  mkdirSync(dir);
  writeFileSync(join(dir, "config.json"), JSON.stringify({
    server: { Ip: "127.0.0.1", Port: port }, gRpc: { Ip: "127.0.0.1", Port: backendPort },
  }));
  return start(name, gatewayBin, [], { cwd: dir });
}

// One client's session: kDepth loops of calls until `stop`, each outcome counted once.
function session(index, url, stop, tally) {
  const client = new KolvantaClient(url, { timeout: 5000, minDelay: 50, maxDelay: 500 });
  const own = { index, closes: 0, opens: 0, resultsAfterKill: 0, client };
  client.on("open", () => own.opens++);
  client.on("close", () => own.closes++);
  let seq = 0;
  const loop = async (lane) => {
    while (!stop.now) {
      const param = `c${index}-l${lane}-${seq++}`;
      tally.sent++;
      try {
        const result = await client.call("Test.echo", param);
        if (result === param) tally.results++; else tally.wrong++;
        if (stop.killedAt) own.resultsAfterKill++;
      } catch (e) {
        if (e instanceof KolvantaConnectionError) tally.connection++;
        else if (e instanceof KolvantaTimeoutError) tally.timeout++;
        else if (e instanceof KolvantaError) tally.errorReply++;
        else tally.other++;
        // A failed call is the caller's to retry; this caller just goes on with the next one.
        await sleep(10);
      }
      tally.settled++;
    }
  };
  own.done = Promise.all(Array.from({ length: kDepth }, (_, lane) => loop(lane)));
  return own;
}

let status = 1;
try {
  const [gw1Port, gw2Port, frontPort] = await freePorts(3);
  const backendPort = await startBackend();
  const gw1 = startGateway("gw1", gw1Port, backendPort);
  const gw2 = startGateway("gw2", gw2Port, backendPort);
  await waitAccepting(gw1Port, gw1);
  await waitAccepting(gw2Port, gw2);
  const haproxy = start("haproxy", "haproxy", ["-db", "-f", haproxyConfig], {
    env: { ...process.env, KOLVANTA_FRONT: `127.0.0.1:${frontPort}`,
           KOLVANTA_GATEWAY1: `127.0.0.1:${gw1Port}`, KOLVANTA_GATEWAY2: `127.0.0.1:${gw2Port}` },
  });
  await waitAccepting(frontPort, haproxy);

  const tally = { sent: 0, settled: 0, results: 0, wrong: 0, connection: 0, timeout: 0, errorReply: 0, other: 0 };
  const stop = { now: false, killedAt: 0 };
  const url = `ws://127.0.0.1:${frontPort}/ws`;
  const sessions = [];
  for (let i = 0; i < kClients; i++) {
    sessions.push(session(i, url, stop, tally));
    // One at a time, so that leastconn sees each connection before it places the next.
    for (let j = 0; j < 50 && sessions[i].opens === 0; j++) await sleep(20);
  }
  await sleep(kBeforeKill);
  const [onGw1, onGw2] = await connectionsOn([gw1Port, gw2Port], kClients);
  check("leastconn spreads the clients over both gateways",
        onGw1 > 0 && onGw2 > 0 && onGw1 + onGw2 === kClients, `gw1 ${onGw1}, gw2 ${onGw2}`);
  const beforeKill = tally.results;

  gw1.kill("SIGKILL");
  await gw1.exited;
  stop.killedAt = Date.now();
  await sleep(kAfterKill);
  stop.now = true;

  const settled = await Promise.race([
    Promise.all(sessions.map((s) => s.done)).then(() => true),
    sleep(kSettleLimit).then(() => false),
  ]);
  const lost = tally.sent - tally.settled;
  const [afterKill] = await connectionsOn([gw2Port], kClients);
  const dropped = sessions.filter((s) => s.closes > 0);
  const failed = tally.connection + tally.timeout + tally.errorReply + tally.other;
  console.log(`failover: ${kClients} clients, gw1 ${onGw1} / gw2 ${onGw2} before the kill; ` +
              `sent ${tally.sent}, answered ${tally.results} (${beforeKill} before the kill), ` +
              `failed ${failed} (connection ${tally.connection}, timeout ${tally.timeout}, ` +
              `error replies ${tally.errorReply}, other ${tally.other}), wrong ${tally.wrong}, lost ${lost}; ` +
              `clients that saw the drop ${dropped.length}, on gw2 afterwards ${afterKill}`);

  check("every call ended within the limit: none lost silently", settled && lost === 0, `${lost} unsettled`);
  check("every call is either answered or reported failed", tally.results + failed === tally.settled,
        JSON.stringify(tally));
  check("every result is the caller's own", tally.wrong === 0, `${tally.wrong} wrong results`);
  check("calls were answered before the kill", beforeKill > 0, `${beforeKill}`);
  check("the clients of the killed gateway saw the drop", dropped.length === onGw1,
        `${dropped.length} saw it, ${onGw1} were on it`);
  check("calls in flight on the killed gateway were reported as connection errors",
        tally.connection > 0 && tally.connection <= onGw1 * kDepth, `${tally.connection}`);
  check("no other kind of failure (the backend stayed up)",
        tally.timeout === 0 && tally.errorReply === 0 && tally.other === 0, JSON.stringify(tally));
  check("the dropped clients reconnected through HAProxy", dropped.every((s) => s.opens >= 2),
        JSON.stringify(dropped.map((s) => s.opens)));
  check("every client went on with answered calls after the kill",
        sessions.every((s) => s.resultsAfterKill > 0), JSON.stringify(sessions.map((s) => s.resultsAfterKill)));
  check("all clients now on the surviving gateway", afterKill === kClients, `${afterKill} on gw2`);
  for (const s of sessions) s.client.close();
  status = failures.length ? 1 : 0;
  if (status) for (const c of children) console.log(`--- ${c.label}\n${c.log}`);
} catch (e) {
  console.log(`FAIL ${e.stack}`);
  for (const c of children) console.log(`--- ${c.label}\n${c.log}`);
} finally {
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  await Promise.all(children.map((c) => c.exited));
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
