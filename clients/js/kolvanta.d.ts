// Type declarations of kolvanta.js. They name no DOM type, so they compile without the DOM
// library (Node.js, workers) and still accept the browser's WebSocket.

/** A handler slot of a socket; its event is checked both ways, so a DOM or Node.js socket's own event types fit. */
type SocketHandler<E> = { handle(event: E): void }["handle"] | null;

/** What the client uses of a WebSocket: the browser's, Node.js's, or one of the same shape. */
export interface WebSocketLike {
  readonly readyState: number;
  binaryType: string;
  onopen: SocketHandler<unknown>;
  onmessage: SocketHandler<{ data: string | ArrayBuffer }>;
  onclose: SocketHandler<{ code: number; reason: string; wasClean: boolean }>;
  onerror: SocketHandler<unknown>;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export interface KolvantaClientOptions {
  /** The envelope's "protocol". Default "jsonrpc". */
  protocol?: string;
  /** Milliseconds a call waits for its reply, including the wait for a connection; 0 = no limit. Default 10000. */
  timeout?: number;
  /** Reconnect after the connection ends. Default true. */
  reconnect?: boolean;
  /** Delay before the first reconnect attempt, in milliseconds. Default 250. */
  minDelay?: number;
  /** Largest delay between attempts, in milliseconds. Default 10000. */
  maxDelay?: number;
  /** Each failed attempt multiplies the delay by this. Default 2. */
  factor?: number;
  /** Up to this fraction of each delay is taken off at random (0…1). Default 0.5. */
  jitter?: number;
  /** Attempts in a row without an open connection before the client gives up. Default Infinity. */
  maxAttempts?: number;
  /** The WebSocket constructor to use. Default globalThis.WebSocket. */
  WebSocket?: new (url: string) => WebSocketLike;
}

export interface CallOptions {
  /** Overrides the client's timeout for this call. */
  timeout?: number;
}

export type Param = string | null;

export type KolvantaState = "connecting" | "open" | "reconnecting" | "closed";

export interface KolvantaEvents {
  open: { url: string };
  close: { code: number; reason: string; wasClean: boolean; reconnecting: boolean };
  reconnecting: { attempt: number; delay: number };
}

/** An error reply of the gateway. */
export class KolvantaError extends Error {
  readonly name: "KolvantaError";
  readonly code: number;
  readonly data: unknown;
}

/** No reply because the connection ended or never came; `sent` tells whether the call went out. */
export class KolvantaConnectionError extends Error {
  readonly name: "KolvantaConnectionError";
  readonly sent: boolean;
}

/** No reply within the timeout; `sent` tells whether the call went out. */
export class KolvantaTimeoutError extends Error {
  readonly name: "KolvantaTimeoutError";
  readonly timeout: number;
  readonly sent: boolean;
}

/**
 * The results of one stream for `for await`, in the backend's order. The iteration ends after the
 * gateway's successful end and throws KolvantaError for a failed one, KolvantaConnectionError
 * when the connection ends first (the library never opens a stream again), or TypeError for
 * arguments that are not strings. Leaving the loop early cancels the stream.
 */
export class KolvantaStream implements AsyncIterableIterator<string> {
  private constructor();
  [Symbol.asyncIterator](): KolvantaStream;
  next(): Promise<IteratorResult<string, undefined>>;
  return(): Promise<IteratorResult<string, undefined>>;
  /** Asks the gateway to end the stream; results already under way still come, then the end. */
  cancel(): void;
}

export class KolvantaClient {
  constructor(url: string, options?: KolvantaClientOptions);
  readonly state: KolvantaState;
  /** Resolves to the result string; rejects with KolvantaError, KolvantaConnectionError or KolvantaTimeoutError. */
  call(method: string, ...params: Param[]): Promise<string>;
  request(method: string, params?: Param[], options?: CallOptions): Promise<string>;
  /** Opens a stream (protocol "stream"); it goes out at once or once the connection opens. */
  stream(method: string, ...params: Param[]): KolvantaStream;
  close(): void;
  on<E extends keyof KolvantaEvents>(event: E, listener: (detail: KolvantaEvents[E]) => void): () => void;
  off<E extends keyof KolvantaEvents>(event: E, listener: (detail: KolvantaEvents[E]) => void): void;
}
