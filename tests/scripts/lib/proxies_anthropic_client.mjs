// The official Anthropic client library calling the Anthropic-chat proxy's
// Messages API, streamed and not, with a tool, and once with a key the proxy
// must refuse. Usage: node proxies_anthropic_client.mjs BASE_URL KEY REPLY.
// Prints "ok" when every check held.
import Anthropic from "@anthropic-ai/sdk";

const [base, key, reply] = process.argv.slice(2);
const client = new Anthropic({ baseURL: base, apiKey: key, maxRetries: 0 });
const tools = [{ name: "get_weather", description: "Weather of a city",
  input_schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] } }];
const ask = { model: "claude-standin", max_tokens: 256, tools, messages: [{ role: "user", content: "Weather in Paris?" }] };
const fail = (why) => { console.log("FAIL: " + why); process.exit(1); };

// Without "stream" the Messages API answers one JSON object, as with false:
// the library's plain call gets a message, not the text of an event stream.
const absent = await client.messages.create(ask);
if (typeof absent !== "object" || absent.type !== "message" || !absent.content.find((b) => b.type === "tool_use"))
  fail("no stream member: " + JSON.stringify(absent));
const whole = await client.messages.create({ ...ask, stream: false });
const use = whole.content.find((b) => b.type === "tool_use");
if (!use || use.name !== "get_weather" || use.input.city !== "Paris" || whole.stop_reason !== "tool_use")
  fail("whole: " + JSON.stringify(whole));
if (whole.model !== "claude-standin" || whole.usage.input_tokens !== 11 || whole.usage.output_tokens !== 7)
  fail("whole identity or usage: " + JSON.stringify(whole));

// The library parses the event stream itself and rebuilds the call's input
// from the streamed JSON pieces; any framing fault throws here.
const streamedCall = await client.messages.stream(ask).finalMessage();
const streamedUse = streamedCall.content.find((b) => b.type === "tool_use");
if (!streamedUse || streamedUse.input.city !== "Paris" || streamedUse.id !== "call_standin_1" ||
    streamedCall.stop_reason !== "tool_use") fail("streamed call: " + JSON.stringify(streamedCall));

const answered = { ...ask, messages: [...ask.messages, { role: "assistant", content: whole.content },
  { role: "user", content: [{ type: "tool_result", tool_use_id: use.id, content: "sunny" }] }] };
let text = "";
const stream = client.messages.stream(answered).on("text", (t) => { text += t; });
const final = await stream.finalMessage();
if (text !== reply || final.content[0].text !== reply || final.stop_reason !== "end_turn")
  fail("streamed text: " + text + " " + JSON.stringify(final));
// The upstream's prompt tokens come in the final usage, the one the library keeps.
if (final.usage.output_tokens !== 7 || final.usage.input_tokens !== 11)
  fail("streamed usage: " + JSON.stringify(final.usage));
if (streamedCall.usage.input_tokens !== 11) fail("streamed call usage: " + JSON.stringify(streamedCall.usage));
// A streamed answer that is only a tool call has no text block, empty or not.
if (streamedCall.content.some((b) => b.type === "text")) fail("text block in a call: " + JSON.stringify(streamedCall));
// Each answer names its request.
const withId = await client.messages.create({ ...ask, stream: false }).withResponse();
if (!withId.response.headers.get("request-id")) fail("no request-id header");

const plain = await client.messages.create({ ...answered, stream: false });
if (plain.content[0].type !== "text" || plain.content[0].text !== reply) fail("whole text: " + JSON.stringify(plain));

const stranger = new Anthropic({ baseURL: base, apiKey: "sk-someone-else", maxRetries: 0 });
try {
  await stranger.messages.create({ ...ask, stream: false });
  fail("a foreign key was served");
} catch (e) {
  if (e.status !== 401) fail("foreign key: " + e);
}
console.log("ok");
