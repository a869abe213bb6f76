// Compiled with the DOM library: the browser's own WebSocket fits the declared constructor.
import { KolvantaClient } from "../../../../clients/js/kolvanta.js";

const client = new KolvantaClient(`ws://${location.host}/ws`, { WebSocket });
const fromGlobal = new KolvantaClient("ws://127.0.0.1:8080/ws", { WebSocket: globalThis.WebSocket });
void client.call("Echo.say", "hello");
fromGlobal.close();
