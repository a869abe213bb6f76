// Compiled without the DOM library: the declarations must name no DOM type, and a socket of
// their own shape is accepted while one lacking what the client uses is not.
import {
  KolvantaClient,
  KolvantaConnectionError,
  KolvantaError,
  KolvantaTimeoutError,
  KolvantaStream,
  type WebSocketLike,
} from "../../../../clients/js/kolvanta.js";

class ScriptedSocket implements WebSocketLike {
  readyState = 0;
  binaryType = "blob";
  onopen: WebSocketLike["onopen"] = null;
  onmessage: WebSocketLike["onmessage"] = null;
  onclose: WebSocketLike["onclose"] = null;
  onerror: WebSocketLike["onerror"] = null;
  constructor(readonly url: string) {}
  send(_data: string): void {}
  close(_code?: number, _reason?: string): void {}
}

// Neither console nor anything else of a host: what the types give is kept here.
const seen: unknown[] = [];

const client = new KolvantaClient("ws://127.0.0.1:8080/ws", {
  WebSocket: ScriptedSocket,
  timeout: 5000,
  reconnect: false,
});
const result: Promise<string> = client.call("Echo.say", "hello", null);
void result.catch((e: unknown) => {
  if (e instanceof KolvantaError) seen.push(e.code, e.data);
  if (e instanceof KolvantaTimeoutError) seen.push(e.timeout, e.sent);
  if (e instanceof KolvantaConnectionError) seen.push(e.sent);
});
void client.request("Report.build", ["2026"], { timeout: 60000 });
const ticks: KolvantaStream = client.stream("Clock.ticks", "10", "1000");
void (async () => {
  for await (const tick of ticks) {
    const text: string = tick;
    seen.push(text);
    if (text === "3") ticks.cancel();
  }
})();
// @ts-expect-error: a stream's params are strings or null too
client.stream("Clock.ticks", 10);
// @ts-expect-error: a stream is made by the client only
new KolvantaStream();
const off: () => void = client.on("close", ({ code, reconnecting }) => seen.push(code, reconnecting));
off();
const state: "connecting" | "open" | "reconnecting" | "closed" = client.state;
seen.push(state);

class Mute {
  constructor(readonly url: string) {}
  close(): void {}
}
// @ts-expect-error: a socket without send, readyState and handler slots
new KolvantaClient("ws://127.0.0.1:8080/ws", { WebSocket: Mute });
// @ts-expect-error: params are strings or null
void client.call("Math.add", 2, 40);
