// The official OpenAI client library calling the Codex proxy's Responses API,
// streamed and not, with a function tool. Usage: node proxies_client.mjs
// BASE_URL (the proxy's "/v1" address). Prints "ok" when every check held.
import OpenAI from "openai";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "sk-through-proxy", maxRetries: 0 });
const tools = [{ type: "function", name: "get_weather", description: "Weather of a city",
  parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] } }];
const fail = (why) => { console.log("FAIL: " + why); process.exit(1); };

// Without "stream" the Responses API answers one JSON object, as with false:
// the library's plain call gets a response, not the text of an event stream.
const absent = await client.responses.create({ model: "standin-chat", input: "Weather in Paris?", tools });
if (typeof absent !== "object" || absent.object !== "response" || !absent.output.find((o) => o.type === "function_call"))
  fail("no stream member: " + JSON.stringify(absent));
const whole = await client.responses.create({ model: "standin-chat", input: "Weather in Paris?", tools, stream: false });
const call = whole.output.find((o) => o.type === "function_call");
if (!call || call.name !== "get_weather" || JSON.parse(call.arguments).city !== "Paris") fail("whole: " + JSON.stringify(whole));
if (whole.usage.total_tokens !== 18) fail("whole usage: " + JSON.stringify(whole.usage));

const input = [{ role: "user", content: "Weather in Paris?" }, { type: "function_call", call_id: call.call_id,
  name: call.name, arguments: call.arguments }, { type: "function_call_output", call_id: call.call_id, output: "sunny" }];
const stream = await client.responses.create({ model: "standin-chat", input, tools, stream: true });
let text = "", types = [], final = null;
for await (const ev of stream) {
  types.push(ev.type);
  if (ev.type === "response.output_text.delta") text += ev.delta;
  if (ev.type === "response.completed") final = ev.response;
}
if (text !== "Hello from the chat stand-in.") fail("streamed text: " + text + " " + types.join(","));
if (!final || final.output[0].content[0].text !== text) fail("completed: " + JSON.stringify(final));

const streamedCall = await client.responses.create({ model: "standin-chat", input: "Weather?", tools, stream: true });
let args = "", done = null;
for await (const ev of streamedCall) {
  if (ev.type === "response.function_call_arguments.delta") args += ev.delta;
  if (ev.type === "response.output_item.done") done = ev.item;
}
if (JSON.parse(args).city !== "Paris" || !done || done.call_id !== "call_standin_1") fail("streamed call: " + args);
console.log("ok");
