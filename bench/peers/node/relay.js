'use strict';
// The relay a user would otherwise write by hand: WebSocket envelopes on /ws turned into one
// KolvantaApiServer.exec call each, one message at a time per connection, replies in order.
//
//   node relay.js --port 8081 --backend 127.0.0.1:9000 [--proto ../../../backend/server_grpc.proto]
// or the same through PEER_PORT, PEER_BACKEND and PEER_PROTO.

const path = require('path');
const { WebSocketServer } = require('ws');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PING_PERIOD_MS = 9000;

function flag(name, env, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at >= 0 && at + 1 < process.argv.length) return process.argv[at + 1];
  return process.env[env] || fallback;
}

const host = flag('host', 'PEER_HOST', '127.0.0.1');
const port = Number(flag('port', 'PEER_PORT', '8081'));
const backend = flag('backend', 'PEER_BACKEND', '127.0.0.1:9000');
const protoPath = flag('proto', 'PEER_PROTO',
  path.join(__dirname, '..', '..', '..', 'backend', 'server_grpc.proto'));

const definition = protoLoader.loadSync(protoPath, { keepCase: true, defaults: true });
const { KolvantaApiServer } = grpc.loadPackageDefinition(definition);
const client = new KolvantaApiServer(backend, grpc.credentials.createInsecure());

function errorReply(protocol, id, err) {
  const data = { code: err.code, message: err.details };
  return { protocol, id, error: { code: -32000, message: err.message, data }, body: null };
}

function call(envelope, done) {
  const body = envelope.body;
  const parts = String(body.method || '').split('.');
  const input = { target: parts[0], method: parts[1] || '', params: body.params || [] };
  client.exec(input, (err, output) => {
    const id = envelope.id === undefined ? null : envelope.id;
    if (err) return done(errorReply(envelope.protocol, id, err));
    const result = output.result ? { result: output.result } : {};
    done({ protocol: envelope.protocol, id, body: result });
  });
}

function serve(ws) {
  const queue = [];
  let busy = false;
  let alive = true;

  const next = () => {
    const data = queue.shift();
    if (data === undefined) {
      busy = false;
      return;
    }
    busy = true;
    let envelope;
    try {
      envelope = JSON.parse(data);
    } catch (e) {
      envelope = null;
    }
    if (!envelope || envelope.protocol !== 'jsonrpc' || envelope.body == null) {
      ws.terminate();
      return;
    }
    call(envelope, (reply) => {
      if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(reply));
      next();
    });
  };

  ws.on('message', (data) => {
    queue.push(data);
    if (!busy) next();
  });
  ws.on('pong', () => { alive = true; });
  const pinger = setInterval(() => {
    if (!alive) return ws.terminate();
    alive = false;
    ws.ping();
  }, PING_PERIOD_MS);
  ws.on('close', () => clearInterval(pinger));
  ws.on('error', () => ws.terminate());
}

const server = new WebSocketServer({ host, port, path: '/ws', perMessageDeflate: false });
server.on('connection', serve);
server.on('listening', () => {
  console.log(JSON.stringify({ tool: 'node_peer', port: server.address().port, backend }));
});
