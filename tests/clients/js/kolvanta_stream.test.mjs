// The client library's streams against a scripted WebSocket server on loopback: each test plays
// the gateway's side of protocol "stream" (results, ends, cancels, drops) as it needs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { FakeGateway } from "./fake_gateway.mjs";
import {
  KolvantaClient, KolvantaError, KolvantaConnectionError,
} from "../../../clients/js/kolvanta.js";

// A gateway whose connections hand every envelope to `handle(envelope, connection)`.
async function gateway(handle) {
  const g = new FakeGateway((connection) => {
    connection.onmessage = (envelope) => {
      g.envelopes.push(envelope);
      handle(envelope, connection);
    };
  });
  g.envelopes = [];
  await g.listen(0);
  return g;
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

// Answers calls with their params joined; opens of stream `Count.to` get params[0] results
// "1"… and the successful end; anything else is held.
function script(envelope, connection) {
  if (envelope.protocol === "jsonrpc") {
    connection.reply(envelope, { result: envelope.body.params.join(" ") });
  } else if (envelope.body.method === "Count.to") {
    for (let i = 1; i <= Number(envelope.body.params[0]); i++) connection.reply(envelope, { result: `${i}` });
    connection.reply(envelope, { done: true });
  }
}

async function collect(stream) {
  const results = [];
  for await (const result of stream) results.push(result);
  return results;
}

// Resolves once `g` has received `n` envelopes, or rejects after `ms`.
async function received(g, n, ms = 3000) {
  for (const started = Date.now(); g.envelopes.length < n; await sleep(5)) {
    if (Date.now() - started > ms) throw new Error(`${g.envelopes.length} of ${n} envelopes in ${ms} ms`);
  }
}

test("a stream's results come in order, then its end ends the iteration", async () => {
  const g = await gateway(script);
  await withClient(g, {}, async (client) => {
    assert.equal(await client.call("Echo.say", "before"), "before");
    assert.deepEqual(await collect(client.stream("Count.to", "5")), ["1", "2", "3", "4", "5"]);
    assert.deepEqual(await collect(client.stream("Count.to", "0")), []);
    assert.equal(await client.call("Echo.say", "after"), "after");
    assert.deepEqual(g.envelopes.map((e) => [e.protocol, e.id, e.body]), [
      ["jsonrpc", 1, { method: "Echo.say", params: ["before"] }],
      ["stream", 2, { method: "Count.to", params: ["5"] }],
      ["stream", 3, { method: "Count.to", params: ["0"] }],
      ["jsonrpc", 4, { method: "Echo.say", params: ["after"] }],
    ]);
  });
});

test("results that come before the loop asks for them wait for it", async () => {
  const g = await gateway(script);
  await withClient(g, {}, async (client) => {
    const stream = client.stream("Count.to", "3");
    await received(g, 1);
    await sleep(50);
    assert.deepEqual(await collect(stream), ["1", "2", "3"]);
  });
});

test("a failed end throws what a call rejects with, after the results before it", async () => {
  const error = { code: -32000, message: "rpc error: code = Unavailable desc = the gateway is draining", data: { code: 14, message: "the gateway is draining", details: [] } };
  const g = await gateway((envelope, connection) => {
    connection.reply(envelope, { result: "only" });
    connection.replyError(envelope, error);
  });
  await withClient(g, {}, async (client) => {
    const results = [];
    const e = await (async () => { for await (const r of client.stream("Feed.watch")) results.push(r); })().catch((e) => e);
    assert.deepEqual(results, ["only"]);
    assert.ok(e instanceof KolvantaError, String(e));
    assert.deepEqual([e.code, e.message, e.data], [error.code, error.message, error.data]);
  });
});

test("cancel() asks the gateway once; results under way still come, then the end", async () => {
  const g = await gateway((envelope, connection) => {
    if (envelope.body.method) {
      connection.reply(envelope, { result: "a" });
    } else if (envelope.body.cancel) {
      connection.reply(envelope, { result: "under way" });
      connection.reply(envelope, { done: true });
    }
  });
  await withClient(g, {}, async (client) => {
    const stream = client.stream("Feed.watch", "x");
    const results = [];
    for await (const result of stream) {
      results.push(result);
      stream.cancel();
      stream.cancel();
    }
    assert.deepEqual(results, ["a", "under way"]);
    stream.cancel();
    await sleep(50);
    assert.deepEqual(g.envelopes.map((e) => [e.protocol, e.id, e.body]), [
      ["stream", 1, { method: "Feed.watch", params: ["x"] }],
      ["stream", 1, { cancel: true }],
    ]);
  });
});

test("leaving the loop early cancels the stream and drops what still comes", async () => {
  let open;
  const g = await gateway((envelope, connection) => {
    if (envelope.protocol === "jsonrpc") return script(envelope, connection);
    if (envelope.body.method) {
      open = envelope;
      connection.reply(envelope, { result: "1" });
    }
  });
  await withClient(g, {}, async (client) => {
    const stream = client.stream("Feed.watch");
    for await (const result of stream) {
      assert.equal(result, "1");
      break;
    }
    await received(g, 2);
    assert.deepEqual(g.envelopes[1], { protocol: "stream", id: 1, body: { cancel: true } });
    g.connections[0].reply(open, { result: "late" });
    g.connections[0].reply(open, { done: true });
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.equal(await client.call("Echo.say", "still"), "still");
  });
});

test("a dropped connection throws a connection error, and the stream is not opened again", async () => {
  const g = await gateway((envelope, connection) => {
    if (envelope.protocol === "jsonrpc") return connection.reply(envelope, { result: "call" });
    connection.reply(envelope, { result: "1" });
    setTimeout(() => connection.drop(), 20);
  });
  await withClient(g, { minDelay: 20, maxDelay: 20 }, async (client) => {
    const results = [];
    const e = await (async () => { for await (const r of client.stream("Feed.watch")) results.push(r); })().catch((e) => e);
    assert.deepEqual(results, ["1"]);
    assert.ok(e instanceof KolvantaConnectionError, String(e));
    assert.equal(e.sent, true);
    assert.equal(await client.call("Echo.say", "x"), "call");
    await sleep(100);
    assert.equal(g.accepted, 2);
    assert.deepEqual(g.envelopes.map((e) => e.protocol), ["stream", "jsonrpc"]);
  });
});

test("a stream made without a connection goes out once it opens; cancelled first, never", async () => {
  const g = await gateway(script);
  await g.stop();
  const client = new KolvantaClient(g.url, { minDelay: 20, maxDelay: 50 });
  try {
    const dropped = client.stream("Count.to", "9");
    const stream = client.stream("Count.to", "2");
    dropped.cancel();
    assert.deepEqual(await dropped.next(), { value: undefined, done: true });
    await sleep(100);
    await g.listen();
    assert.deepEqual(await collect(stream), ["1", "2"]);
    assert.deepEqual(g.envelopes.map((e) => [e.id, e.body.params]), [[2, ["2"]]]);
  } finally {
    client.close();
    await g.stop();
  }
});

test("a stream that cannot be opened throws at its first step and sends nothing", async (t) => {
  const g = await gateway(script);
  const client = new KolvantaClient(g.url);
  const closed = new KolvantaClient(g.url);
  closed.close();
  const cases = [
    { name: "method not a string", stream: () => client.stream(7), error: TypeError },
    { name: "a param not a string", stream: () => client.stream("Count.to", 3), error: TypeError },
    { name: "a closed client", stream: () => closed.stream("Count.to", "3"), error: KolvantaConnectionError, sent: false },
  ];
  try {
    for (const row of cases) {
      await t.test(row.name, async () => {
        const e = await row.stream().next().catch((e) => e);
        assert.ok(e instanceof row.error, String(e));
        if ("sent" in row) assert.equal(e.sent, row.sent);
      });
    }
    assert.deepEqual(await collect(client.stream("Count.to", "1")), ["1"]);
    assert.equal(g.envelopes.length, 1);
  } finally {
    client.close();
    await g.stop();
  }
});

test("close() ends an open stream with a connection error, marked as sent", async () => {
  const g = await gateway(() => {});
  const client = new KolvantaClient(g.url);
  const stream = client.stream("Feed.watch");
  const next = stream.next();
  await received(g, 1);
  client.close();
  const e = await next.catch((e) => e);
  assert.ok(e instanceof KolvantaConnectionError && e.sent, String(e));
  assert.deepEqual(await stream.next(), { value: undefined, done: true });
  await g.stop();
});

test("calls are answered while a stream is open, whatever comes between", async () => {
  let stream;
  const g = await gateway((envelope, connection) => {
    if (envelope.protocol === "stream") {
      stream = envelope;
      return;
    }
    connection.reply(stream, { result: `before ${envelope.body.params[0]}` });
    connection.reply(envelope, { result: envelope.body.params[0] });
  });
  await withClient(g, {}, async (client) => {
    const feed = client.stream("Feed.watch");
    await received(g, 1);
    assert.deepEqual(await Promise.all([client.call("Echo.say", "a"), client.call("Echo.say", "b")]), ["a", "b"]);
    g.connections[0].reply(stream, { done: true });
    assert.deepEqual(await collect(feed), ["before a", "before b"]);
  });
});
