// The browser client library against a scripted WebSocket server on loopback.
// Run: node --experimental-websocket --test (Node 22 and later need no flag).
import { test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { FakeGateway } from "./fake_gateway.mjs";
import {
  KolvantaClient, KolvantaError, KolvantaConnectionError, KolvantaTimeoutError,
} from "../../../clients/js/kolvanta.js";

// A gateway whose connections hand every request to `handle(request, connection)`.
async function gateway(handle) {
  const g = new FakeGateway((connection) => {
    connection.onmessage = (request) => {
      g.requests.push(request);
      handle(request, connection);
    };
  });
  g.requests = [];
  await g.listen(0);
  return g;
}

const echo = (request, connection) => connection.reply(request, { result: request.body.params.join(" ") });

// Resolves with the detail of the next `event` of `client`, or rejects after `ms`.
function next(client, event, ms = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${event}" event in ${ms} ms`)), ms);
    const off = client.on(event, (detail) => {
      clearTimeout(timer);
      off();
      resolve(detail);
    });
  });
}

async function withClient(g, options, body) {
  const client = new KolvantaClient(g.url, options);
  try {
    await body(client);
  } finally {
    client.close();
    await g.stop();
  }
}

test("a result resolves to the result string; the envelope carries increasing ids", async () => {
  const g = await gateway(echo);
  await withClient(g, {}, async (client) => {
    assert.equal(await client.call("Echo.say", "hello", "world"), "hello world");
    assert.equal(await client.call("Echo.say"), "");
    assert.equal(await client.request("Echo.say", ["a", null]), "a ");
    assert.deepEqual(g.requests.map((r) => [r.protocol, r.id, r.body]), [
      ["jsonrpc", 1, { method: "Echo.say", params: ["hello", "world"] }],
      ["jsonrpc", 2, { method: "Echo.say", params: [] }],
      ["jsonrpc", 3, { method: "Echo.say", params: ["a", null] }],
    ]);
  });
});

test("an error reply rejects with its code, message and data", async () => {
  const error = { code: -32000, message: "rpc error: code = InvalidArgument desc = no", data: { code: 3, message: "no", details: [] } };
  const g = await gateway((request, connection) => connection.replyError(request, error));
  await withClient(g, {}, async (client) => {
    const e = await client.call("Math.add", "1", "x").catch((e) => e);
    assert.ok(e instanceof KolvantaError, String(e));
    assert.deepEqual([e.code, e.message, e.data], [error.code, error.message, error.data]);
  });
});

test("arguments that are not strings reject before anything is sent", async () => {
  const g = await gateway(echo);
  await withClient(g, {}, async (client) => {
    await assert.rejects(client.call("Math.add", 1, 2), TypeError);
    await assert.rejects(client.call(undefined), TypeError);
    assert.equal(await client.call("Echo.say", "ok"), "ok");
    assert.equal(g.requests.length, 1);
  });
});

test("replies are matched by id, whatever their order", async () => {
  const held = [];
  const g = await gateway((request, connection) => {
    held.push(request);
    if (held.length === 50) for (const r of held.reverse()) echo(r, connection);
  });
  await withClient(g, {}, async (client) => {
    const calls = Array.from({ length: 50 }, (_, i) => client.call("Echo.say", `n${i}`));
    assert.deepEqual(await Promise.all(calls), Array.from({ length: 50 }, (_, i) => `n${i}`));
  });
});

test("a call times out on its own; its late reply is dropped and later calls go on", async () => {
  const late = [];
  const g = await gateway((request, connection) => {
    if (request.body.method === "Slow.call") late.push(() => echo(request, connection));
    else echo(request, connection);
  });
  await withClient(g, { timeout: 5000 }, async (client) => {
    const e = await client.request("Slow.call", ["x"], { timeout: 100 }).catch((e) => e);
    assert.ok(e instanceof KolvantaTimeoutError, String(e));
    assert.deepEqual([e.timeout, e.sent], [100, true]);
    late.forEach((answer) => answer());
    assert.equal(await client.call("Echo.say", "after"), "after");
    assert.equal(client.state, "open");
  });
});

test("calls made while there is no connection wait for it, then go out in order", async () => {
  const g = await gateway(echo);
  await g.stop();
  const client = new KolvantaClient(g.url, { minDelay: 20, maxDelay: 50 });
  try {
    const calls = ["a", "b", "c"].map((p) => client.call("Echo.say", p));
    await sleep(150);
    assert.equal(g.requests.length, 0);
    await g.listen();
    assert.deepEqual(await Promise.all(calls), ["a", "b", "c"]);
    assert.deepEqual(g.requests.map((r) => r.id), [1, 2, 3]);
  } finally {
    client.close();
    await g.stop();
  }
});

test("a call waiting for a connection that does not come times out, marked as not sent", async () => {
  const g = await gateway(echo);
  await g.stop();
  const client = new KolvantaClient(g.url, { minDelay: 20, maxDelay: 50 });
  try {
    const e = await client.request("Echo.say", ["x"], { timeout: 200 }).catch((e) => e);
    assert.ok(e instanceof KolvantaTimeoutError, String(e));
    assert.equal(e.sent, false);
  } finally {
    client.close();
  }
});

test("calls in flight when the connection drops reject as sent and are never sent again", async () => {
  let first = true;
  const g = await gateway((request, connection) => {
    if (!first) return echo(request, connection);
    if (g.requests.length === 3) {
      first = false;
      connection.drop();
    }
  });
  await withClient(g, { minDelay: 20 }, async (client) => {
    const reconnecting = next(client, "reconnecting");
    const calls = await Promise.allSettled(["a", "b", "c"].map((p) => client.call("Echo.say", p)));
    for (const c of calls) {
      assert.equal(c.status, "rejected");
      assert.ok(c.reason instanceof KolvantaConnectionError, String(c.reason));
      assert.equal(c.reason.sent, true);
    }
    await reconnecting;
    assert.equal(await client.call("Echo.say", "d"), "d");
    assert.deepEqual(g.requests.map((r) => r.body.params[0]), ["a", "b", "c", "d"]);
    assert.equal(g.accepted, 2);
  });
});

test("the delay before reconnecting depends on how the connection ended", async (t) => {
  const cases = [
    { name: "close 1001 (going away): at once", end: (c) => c.close(1001), immediate: true },
    { name: "close 1011: after a backoff", end: (c) => c.close(1011), immediate: false },
    { name: "dropped without a close frame: after a backoff", end: (c) => c.drop(), immediate: false },
  ];
  for (const row of cases) {
    await t.test(row.name, async () => {
      const g = await gateway(echo);
      await withClient(g, { minDelay: 400, maxDelay: 400, jitter: 0 }, async (client) => {
        await next(client, "open");
        const closed = next(client, "close");
        const reconnecting = next(client, "reconnecting");
        const reopened = (async () => { await reconnecting; return next(client, "open"); })();
        const started = Date.now();
        row.end(g.connections[0]);
        assert.equal((await closed).reconnecting, true);
        assert.deepEqual(await reconnecting, { attempt: 1, delay: row.immediate ? 0 : 400 });
        await reopened;
        const took = Date.now() - started;
        assert.ok(row.immediate ? took < 300 : took >= 390, `reopened after ${took} ms`);
      });
    });
  }
});

test("backoff grows by the factor up to the cap, jittered, and stops after maxAttempts", async () => {
  const g = await gateway(echo);
  await g.stop();
  const options = { minDelay: 10, maxDelay: 80, factor: 2, jitter: 0.5, maxAttempts: 6 };
  const client = new KolvantaClient(g.url, options);
  const delays = [];
  client.on("reconnecting", ({ attempt, delay }) => delays.push([attempt, delay]));
  const waiting = client.call("Echo.say", "never");
  const e = await waiting.catch((e) => e);
  assert.ok(e instanceof KolvantaConnectionError, String(e));
  assert.equal(e.sent, false);
  assert.equal(client.state, "closed");
  assert.deepEqual(delays.map(([attempt]) => attempt), [1, 2, 3, 4, 5, 6]);
  delays.forEach(([attempt, delay]) => {
    const full = Math.min(80, 10 * 2 ** (attempt - 1));
    assert.ok(delay <= full && delay >= full / 2, `attempt ${attempt}: ${delay} ms, full ${full}`);
  });
  await assert.rejects(client.call("Echo.say", "x"), KolvantaConnectionError);
});

test("with reconnect off, a lost connection ends the client", async () => {
  const g = await gateway(echo);
  await withClient(g, { reconnect: false }, async (client) => {
    await next(client, "open");
    const closed = next(client, "close");
    g.connections[0].drop();
    assert.equal((await closed).reconnecting, false);
    assert.equal(client.state, "closed");
    await assert.rejects(client.call("Echo.say", "x"), KolvantaConnectionError);
    await sleep(100);
    assert.equal(g.accepted, 1);
  });
});

test("close() rejects calls in flight and waiting, and stops reconnecting", async () => {
  const g = await gateway(() => {});
  const client = new KolvantaClient(g.url, { minDelay: 10 });
  const inFlight = client.call("Never.answered");
  await next(client, "open");
  await sleep(50);
  const closed = next(client, "close");
  client.close();
  const e = await inFlight.catch((e) => e);
  assert.ok(e instanceof KolvantaConnectionError && e.sent, String(e));
  assert.equal((await closed).reconnecting, false);
  await assert.rejects(client.call("Echo.say", "x"), KolvantaConnectionError);
  await sleep(100);
  assert.equal(g.accepted, 1);
  assert.equal(client.state, "closed");
  await g.stop();
});

test("a binary reply is read like a text one", async () => {
  const g = await gateway((request, connection) => {
    const payload = Buffer.from(JSON.stringify({ protocol: "jsonrpc", id: request.id, body: { result: "bin" } }));
    connection.socket.write(Buffer.concat([Buffer.from([0x82, payload.length]), payload]));
  });
  await withClient(g, {}, async (client) => {
    assert.equal(await client.call("Echo.say", "x"), "bin");
  });
});

test("close() while the first connection is still opening rejects the waiting call as not sent", async () => {
  const g = await gateway(echo);
  const client = new KolvantaClient(g.url);
  const waiting = client.call("Echo.say", "x");
  client.close();
  const e = await waiting.catch((e) => e);
  assert.ok(e instanceof KolvantaConnectionError && !e.sent, String(e));
  await sleep(100);
  assert.equal(g.requests.length, 0);
  await g.stop();
});
