// A WebSocket server on loopback that plays the gateway's side for the client library's tests:
// each test decides what becomes of every message (answer now, later, out of order, never, close
// or drop the connection), which the real gateway cannot be made to do on purpose.
import { createServer } from "node:http";
import { createHash } from "node:crypto";

const kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

export class FakeConnection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.onmessage = () => {};
  }

  // One unmasked text frame.
  send(text) {
    const payload = Buffer.from(text);
    this.socket.write(Buffer.concat([FakeConnection.header(0x81, payload.length), payload]));
  }

  reply(request, body) {
    this.send(JSON.stringify({ protocol: request.protocol, id: request.id, body }));
  }

  replyError(request, error) {
    this.send(JSON.stringify({ protocol: request.protocol, id: request.id, error, body: null }));
  }

  // A close frame with `code`, then the end of the stream, as a server that goes away sends it.
  close(code) {
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code);
    this.socket.end(Buffer.concat([FakeConnection.header(0x88, 2), payload]));
  }

  // The connection breaks without a close frame, as when the process is killed.
  drop() {
    this.socket.destroy();
  }

  static header(first, length) {
    if (length < 126) return Buffer.from([first, length]);
    const h = Buffer.alloc(4);
    h[0] = first;
    h[1] = 126;
    h.writeUInt16BE(length, 2);
    return h;
  }

  // Client frames are masked and, from the library, never fragmented nor longer than 64 KiB.
  feed(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      }
      if (this.buffer.length < offset + 4 + length) return;
      const mask = this.buffer.subarray(offset, offset + 4);
      const payload = Buffer.from(this.buffer.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      this.buffer = this.buffer.subarray(offset + 4 + length);
      if (opcode === 0x1) this.onmessage(JSON.parse(payload.toString()));
      if (opcode === 0x8) {
        this.socket.end(Buffer.concat([FakeConnection.header(0x88, payload.length), payload]));
        return;
      }
    }
  }
}

export class FakeGateway {
  // onconnection(connection) is called for every accepted WebSocket.
  constructor(onconnection) {
    this.onconnection = onconnection;
    this.connections = [];
    this.accepted = 0;
    this.server = null;
    this.port = 0;
  }

  // Listens on `port` (0 = a free one) of 127.0.0.1; resolves to the port.
  listen(port = this.port) {
    this.server = createServer((req, res) => res.writeHead(404).end());
    this.server.on("upgrade", (req, socket) => {
      const accept = createHash("sha1").update(req.headers["sec-websocket-key"] + kGuid).digest("base64");
      socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                   `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      socket.setNoDelay(true);
      const connection = new FakeConnection(socket);
      this.connections.push(connection);
      this.accepted++;
      socket.on("data", (chunk) => connection.feed(chunk));
      socket.on("error", () => {});
      socket.on("close", () => {
        this.connections = this.connections.filter((c) => c !== connection);
      });
      this.onconnection(connection);
    });
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  get url() {
    return `ws://127.0.0.1:${this.port}/ws`;
  }

  // Stops listening and breaks every connection; listen() again brings it back on the same port.
  stop() {
    for (const c of this.connections) c.drop();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
