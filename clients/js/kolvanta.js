// A browser client for the Kolvanta gateway: promise-based calls over one WebSocket, matched to
// their replies by id, with per-call timeouts and reconnection, and streams of results read with
// for await. No dependencies; an ES module.

const kDefaults = Object.freeze({
  protocol: "jsonrpc",
  timeout: 10000,
  reconnect: true,
  minDelay: 250,
  maxDelay: 10000,
  factor: 2,
  jitter: 0.5,
  maxAttempts: Infinity,
  WebSocket: undefined,
});

// Close code of a gateway that is going away (draining or shutting down): reconnect at once.
const kGoingAway = 1001;

/** An error reply of the gateway: `code`, `message` and `data` as the reply carries them. */
export class KolvantaError extends Error {
  constructor(error) {
    super(error.message);
    this.name = "KolvantaError";
    this.code = error.code;
    this.data = error.data;
  }
}

/**
 * The call got no reply because the connection is gone, or was never there. A call that was sent
 * may or may not have reached the backend, so it is not sent again.
 */
export class KolvantaConnectionError extends Error {
  constructor(message, sent) {
    super(message);
    this.name = "KolvantaConnectionError";
    this.sent = sent;
  }
}

/** No reply within the call's timeout; a reply that still comes is dropped. */
export class KolvantaTimeoutError extends Error {
  constructor(timeout, sent) {
    super(`no reply within ${timeout} ms`);
    this.name = "KolvantaTimeoutError";
    this.timeout = timeout;
    this.sent = sent;
  }
}

// How the client hands a stream what comes for it; not part of the stream's public face.
const kPush = Symbol("push");
const kEnd = Symbol("end");

/**
 * The results of one stream, in the backend's order, for `for await`. The iteration ends after
 * the gateway's successful end, throws a KolvantaError for a failed one and a
 * KolvantaConnectionError when the connection ends first; a stream is never opened again by the
 * library. Results that come before the loop asks for them wait here.
 */
export class KolvantaStream {
  #results = [];
  // next() calls waiting for a result or the end.
  #readers = [];
  // null while the stream goes on; then {error}, error null for a successful end.
  #end = null;
  #cancel;

  constructor(cancel) {
    this.#cancel = cancel;
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.#results.length) return Promise.resolve({ value: this.#results.shift(), done: false });
    if (this.#end) return this.#finish();
    return new Promise((resolve, reject) => this.#readers.push({ resolve, reject }));
  }

  /** Leaving a for await loop early cancels the stream and drops what is still to come. */
  return() {
    this.#results = [];
    this.cancel();
    this[kEnd](null);
    return Promise.resolve({ value: undefined, done: true });
  }

  /**
   * Asks the gateway to end the stream. Results already under way still come, then the
   * iteration ends; a stream that has not gone out yet ends at once without being sent.
   */
  cancel() {
    if (this.#end) return;
    this.#cancel();
  }

  [kPush](result) {
    if (this.#end) return;
    const reader = this.#readers.shift();
    if (reader) {
      reader.resolve({ value: result, done: false });
    } else {
      this.#results.push(result);
    }
  }

  [kEnd](error) {
    if (this.#end) return;
    this.#end = { error };
    const readers = this.#readers;
    this.#readers = [];
    for (const { resolve, reject } of readers) this.#finish().then(resolve, reject);
  }

  // The end, once every result before it was taken: its error is thrown once, then done.
  #finish() {
    const { error } = this.#end;
    this.#end.error = null;
    return error ? Promise.reject(error) : Promise.resolve({ value: undefined, done: true });
  }
}

export class KolvantaClient {
  #url;
  #options;
  #WebSocket;
  #socket = null;
  #nextId = 1;
  // Sent calls waiting for their reply, by id.
  #inFlight = new Map();
  // Sent streams not yet ended, by id; their ids come from the same count as the calls'.
  #streams = new Map();
  // Calls and streams made while there was no open connection, in the order they were made.
  #waiting = [];
  #listeners = new Map();
  #attempt = 0;
  #retryTimer = null;
  #opened = false;
  #closed = false;

  constructor(url, options = {}) {
    this.#url = url;
    this.#options = { ...kDefaults, ...options };
    this.#WebSocket = this.#options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.#WebSocket !== "function") {
      throw new TypeError("no WebSocket implementation: pass one as options.WebSocket");
    }
    this.#connect();
  }

  /** "connecting", "open", "reconnecting" (waiting to try again) or "closed" (for good). */
  get state() {
    if (this.#closed) return "closed";
    if (this.#socket?.readyState === 1) return "open";
    return this.#socket ? "connecting" : "reconnecting";
  }

  /** Calls `method` ("Target.method") with string (or null) params; resolves to the result. */
  call(method, ...params) {
    return this.request(method, params);
  }

  /** Like call(), with the params as an array and options of this call only ({timeout}). */
  request(method, params = [], { timeout = this.#options.timeout } = {}) {
    if (typeof method !== "string") return Promise.reject(new TypeError("method must be a string"));
    if (!params.every((p) => typeof p === "string" || p === null)) {
      return Promise.reject(new TypeError("params must be strings or null"));
    }
    if (this.#closed) return Promise.reject(new KolvantaConnectionError("client is closed", false));
    return new Promise((resolve, reject) => {
      const call = { id: this.#nextId++, method, params, resolve, reject, timer: null, sent: false };
      if (timeout > 0) call.timer = setTimeout(() => this.#expire(call, timeout), timeout);
      if (this.state === "open") {
        this.#send(call);
      } else {
        this.#waiting.push(call);
      }
    });
  }

  /**
   * Opens a stream of `method` ("Target.method") with string (or null) params: an async iterable
   * of its result strings, with cancel(). It goes out at once, or once the connection opens; it
   * has no timeout of its own.
   */
  stream(method, ...params) {
    const entry = { id: 0, method, params, sent: false, cancelled: false, stream: null };
    entry.stream = new KolvantaStream(() => this.#cancelStream(entry));
    if (typeof method !== "string") {
      entry.stream[kEnd](new TypeError("method must be a string"));
    } else if (!params.every((p) => typeof p === "string" || p === null)) {
      entry.stream[kEnd](new TypeError("params must be strings or null"));
    } else if (this.#closed) {
      entry.stream[kEnd](new KolvantaConnectionError("client is closed", false));
    } else {
      entry.id = this.#nextId++;
      if (this.state === "open") {
        this.#send(entry);
      } else {
        this.#waiting.push(entry);
      }
    }
    return entry.stream;
  }

  /** Closes the connection for good; calls and streams not yet ended fail with a connection error. */
  close() {
    if (this.#closed) return;
    this.#closed = true;
    clearTimeout(this.#retryTimer);
    const socket = this.#socket;
    this.#socket = null;
    if (socket) {
      this.#detach(socket);
      try {
        socket.close(1000);
      } catch {}
    }
    this.#failAll("client is closed");
    this.#emit("close", { code: 1000, reason: "", wasClean: true, reconnecting: false });
  }

  /** Adds a listener for "open", "close" or "reconnecting"; returns a function that removes it. */
  on(event, listener) {
    if (!this.#listeners.has(event)) this.#listeners.set(event, new Set());
    this.#listeners.get(event).add(listener);
    return () => this.off(event, listener);
  }

  off(event, listener) {
    this.#listeners.get(event)?.delete(listener);
  }

  #emit(event, detail) {
    for (const listener of [...(this.#listeners.get(event) ?? [])]) {
      try {
        listener(detail);
      } catch (e) {
        // A listener's fault must not break the connection's bookkeeping.
        setTimeout(() => { throw e; });
      }
    }
  }

  #connect() {
    let socket;
    try {
      socket = new this.#WebSocket(this.#url);
    } catch (e) {
      // A malformed URL never gets better by waiting.
      this.#closed = true;
      this.#failAll(`cannot connect: ${e.message}`);
      throw e;
    }
    socket.binaryType = "arraybuffer";
    this.#opened = false;
    socket.onopen = () => this.#open();
    socket.onmessage = (event) => this.#received(event.data);
    socket.onclose = (event) => this.#lost(socket, event);
    // A handshake that fails ends in "close" in browsers, but some implementations (Node 20's)
    // report only "error": either way the attempt is over.
    socket.onerror = () => {
      if (this.#opened) return;
      this.#lost(socket, { code: 1006, reason: "", wasClean: false });
      try {
        socket.close();
      } catch {}
    };
    this.#socket = socket;
  }

  #detach(socket) {
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
  }

  #open() {
    this.#opened = true;
    this.#attempt = 0;
    this.#emit("open", { url: this.#url });
    // A listener may have closed the client.
    if (this.state !== "open") return;
    const waiting = this.#waiting;
    this.#waiting = [];
    for (const call of waiting) this.#send(call);
  }

  #send(call) {
    call.sent = true;
    const isStream = call.stream !== undefined;
    (isStream ? this.#streams : this.#inFlight).set(call.id, call);
    this.#socket.send(JSON.stringify({
      protocol: isStream ? "stream" : this.#options.protocol,
      id: call.id,
      body: { method: call.method, params: call.params },
    }));
  }

  #cancelStream(entry) {
    if (!entry.sent) {
      this.#settleStream(entry);
      entry.stream[kEnd](null);
      return;
    }
    // Its end is still to come: the connection's, or the gateway's answer to this.
    if (entry.cancelled || !this.#streams.has(entry.id)) return;
    entry.cancelled = true;
    this.#socket.send(JSON.stringify({ protocol: "stream", id: entry.id, body: { cancel: true } }));
  }

  #settleStream(entry) {
    this.#streams.delete(entry.id);
    const i = this.#waiting.indexOf(entry);
    if (i >= 0) this.#waiting.splice(i, 1);
  }

  #streamed(entry, envelope) {
    if (envelope.error) {
      this.#settleStream(entry);
      entry.stream[kEnd](new KolvantaError(envelope.error));
    } else if (envelope.body?.done === true) {
      this.#settleStream(entry);
      entry.stream[kEnd](null);
    } else if (envelope.body && "result" in envelope.body) {
      entry.stream[kPush](envelope.body.result);
    }
  }

  #received(data) {
    let reply;
    try {
      reply = JSON.parse(typeof data === "string" ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    const stream = reply?.protocol === "stream" ? this.#streams.get(reply.id) : undefined;
    if (stream) return this.#streamed(stream, reply);
    const call = this.#inFlight.get(reply?.id);
    // Unknown ids are replies to calls that timed out: dropped.
    if (!call) return;
    this.#settle(call);
    if (reply.error) {
      call.reject(new KolvantaError(reply.error));
    } else {
      call.resolve(reply.body?.result);
    }
  }

  #settle(call) {
    clearTimeout(call.timer);
    this.#inFlight.delete(call.id);
    const i = this.#waiting.indexOf(call);
    if (i >= 0) this.#waiting.splice(i, 1);
  }

  #expire(call, timeout) {
    this.#settle(call);
    call.reject(new KolvantaTimeoutError(timeout, call.sent));
  }

  #lost(socket, event) {
    if (socket !== this.#socket) return;
    this.#detach(socket);
    this.#socket = null;
    for (const call of [...this.#inFlight.values()]) {
      this.#settle(call);
      call.reject(new KolvantaConnectionError(
        `connection closed before the reply (code ${event.code})`, true));
    }
    // A stream that was open is over: whether to open it again is the caller's choice.
    for (const entry of [...this.#streams.values()]) {
      this.#settleStream(entry);
      entry.stream[kEnd](new KolvantaConnectionError(
        `connection closed before the stream's end (code ${event.code})`, true));
    }
    const retry = this.#options.reconnect && this.#attempt < this.#options.maxAttempts;
    this.#emit("close", { code: event.code, reason: event.reason, wasClean: event.wasClean, reconnecting: retry });
    if (this.#closed) return;
    if (!retry) {
      this.#closed = true;
      this.#failAll(`connection closed (code ${event.code})`);
      return;
    }
    // A gateway going away hands its clients to another one: no reason to wait.
    const delay = event.code === kGoingAway && this.#opened ? 0 : this.#backoff();
    this.#attempt++;
    this.#emit("reconnecting", { attempt: this.#attempt, delay });
    if (this.#closed) return;
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      if (!this.#closed) this.#connect();
    }, delay);
  }

  // The delay before attempt #attempt + 1: exponential and capped, with up to `jitter` of it
  // taken off at random so that clients dropped together do not all come back together.
  #backoff() {
    const { minDelay, maxDelay, factor, jitter } = this.#options;
    const delay = Math.min(maxDelay, minDelay * factor ** this.#attempt);
    return Math.round(delay * (1 - jitter * Math.random()));
  }

  #failAll(message) {
    const calls = [...this.#inFlight.values(), ...this.#streams.values(), ...this.#waiting];
    for (const call of calls) {
      const error = new KolvantaConnectionError(message, call.sent);
      if (call.stream) {
        this.#settleStream(call);
        call.stream[kEnd](error);
      } else {
        this.#settle(call);
        call.reject(error);
      }
    }
  }
}
