#!/usr/bin/env python3
"""Writes a generated corpus of agent session files in the agents' real line shapes.

  python3 bench/make_corpus.py DIR [--mb 512] [--codex-mb 0] [--seed 7]

DIR/claude/projects/<encoded project>/<session>.jsonl gets Claude Code
transcripts: user prompts, assistant replies with thinking blocks, text and
tool calls (Bash, Read, Edit, Write), tool results with the `toolUseResult`
metadata, pasted and read images as base64 blocks, summaries and file-history
snapshots; every message record carries the metadata Claude Code writes
(isSidechain, userType, cwd, gitBranch, version, sessionId, uuid, parentUuid,
timestamps, usage; the blocks of one streamed reply are lines of their own
sharing its message id, request id and usage). Half the sessions are in the
shapes of the current Claude Code (as its transcripts in the agent tests
show): the message before "type" in assistant records, turn metadata on user
records, attachment records with rendered system reminders and a prompt
snapshot of tens of kilobytes per turn, and the request bookkeeping records
(api-request, api-request-shape, api-request-blob, queue-operation,
last-prompt, cost-state). DIR/codex/sessions/YYYY/MM/DD/rollout-*.jsonl gets
Codex rollouts (session_meta with the base instructions, turn_context,
response_item, event_msg with each message again as a completed item,
token_usage_record) when --codex-mb is above 0.

What the search benchmark looks for is planted on purpose:
  - "quokka lantern" in the message text of exactly 5 lines (a rare phrase);
  - "zeppelin" nowhere (an absent query);
  - "main" only in the `gitBranch` metadata of every message record;
  - "function" in the text of many messages (a common word);
  - "to" on nearly every line, in text and in keys (a frequent word).
With --frequencies agents the words are drawn as often as in the agents'
real transcripts (the short words of prose far more than the rest, so "to"
is in the text of most lines), tool outputs hold log lines among the code,
and pictures are rarer (most of a real store's bytes are text).
A file DIR/corpus.json records what was written.
"""
import argparse
import json
import os
import random
import uuid

WORDS = ("the a of to and in is for that this with on it be as we can use file code test build parser token "
         "cache thread socket render module schema query buffer layout commit branch deploy config value error "
         "result return type class struct method call server client request response header body path folder "
         "update change review patch fix bug issue state store index record field column table row line block "
         "string number list map array vector pointer handle lock queue event loop timer signal window view panel "
         "button label input output stream reader writer session project workspace agent model prompt reply").split()
COMMON = "function"
RARE = "quokka lantern"
BRANCH_WORD = "main"
for w in WORDS:
    assert BRANCH_WORD not in w and "zeppelin" not in w and "quokka" not in w

CODE_LINES = [
    'int parse(const char* s) {',
    '  if (!s) return -1;  // "empty" input',
    '\tfor (size_t i = 0; i < n; ++i) sum += v[i];',
    '  std::string path = "C:\\\\Users\\\\dev\\\\file.txt";',
    '  printf("%s\\n", name);',
    '}',
    'const re = /\\d+\\.\\d+/;',
    '  return {"key": value, "other": [1, 2, 3]};',
    '# Überschrift: Größe ändern — café naïve 日本語のテキスト 中文注释',
]


# With --frequencies agents, the words of the agents' own transcripts: the
# short words of English prose far more often than the rest (a frequent word
# on most lines) and tool results with long outputs, log lines among the code.
AGENTS = {"on": False}
WEIGHTS = {"the": 60, "to": 30, "a": 25, "of": 25, "and": 25, "in": 18, "is": 15, "for": 12, "that": 10,
           "this": 10, "with": 8, "on": 7, "it": 7, "be": 6, "as": 5, "we": 5, "can": 4, "use": 4}
WORD_WEIGHTS = [WEIGHTS.get(w, 1) for w in WORDS]


def sentence(rng, n):
    if AGENTS["on"]:
        return " ".join(rng.choices(WORDS, weights=WORD_WEIGHTS, k=n))
    return " ".join(rng.choice(WORDS) for _ in range(n))


def paragraph(rng, words, common):
    s = sentence(rng, words)
    if common:
        s += " " + COMMON + " " + sentence(rng, 6)
    return s[0].upper() + s[1:] + "."


def code_block(rng, lines):
    out = []
    for _ in range(lines):
        if AGENTS["on"] and rng.random() < 0.4:
            out.append(sentence(rng, rng.randint(6, 18)))
            continue
        line = rng.choice(CODE_LINES)
        if rng.random() < 0.05:
            line += " \x1b[32mok\x1b[0m"
        out.append(line)
    return "\n".join(out)


def iso(t):
    ms = int(t * 1000)
    s, ms = divmod(ms, 1000)
    m, s = divmod(s, 60)
    h, m = divmod(m, 60)
    d, h = divmod(h, 24)
    return "2025-%02d-%02dT%02d:%02d:%02d.%03dZ" % (6 + d // 28 % 6, 1 + d % 28, h, m, s, ms)


class Claude:
    def __init__(self, rng, plan):
        self.rng = rng
        self.plan = plan

    def session(self, path, cwd, sid, target_bytes):
        rng = self.rng
        t = rng.uniform(0, 86400 * 100)
        parent = None
        written = 0
        # The current Claude Code writes its metadata after the message and
        # "type" after the message in assistant records; 1.0 wrote it first.
        current = rng.random() < 0.5
        tail = {"userType": "external", "entrypoint": "cli", "cwd": cwd, "sessionId": sid, "version": "2.1.40",
                "gitBranch": BRANCH_WORD}
        base = {"isSidechain": False, "userType": "external", "cwd": cwd, "sessionId": sid, "version": "1.0.83",
                "gitBranch": BRANCH_WORD}
        lines = []

        def emit(rec):
            nonlocal written, parent
            s = json.dumps(rec, ensure_ascii=False, separators=(",", ":"))
            lines.append(s)
            written += len(s.encode()) + 1
            if "uuid" in rec:
                parent = rec["uuid"]

        def msg_record(kind, message, extra=None):
            nonlocal t
            t += rng.uniform(0.5, 30)
            rec = {"parentUuid": parent}
            if current:
                rec["isSidechain"] = False
                if kind == "assistant":
                    rec["message"] = message
                    rec["requestRef"] = str(uuid.uuid4())
                    rec["requestedModel"] = message.get("model")
                    rec["type"] = kind
                else:
                    rec["promptId"] = str(uuid.uuid4())
                    rec["type"] = kind
                    rec["message"] = message
            else:
                rec.update(base)
                rec["type"] = kind
                rec["message"] = message
            rec["uuid"] = str(uuid.UUID(int=rng.getrandbits(128), version=4))
            rec["timestamp"] = iso(t)
            if extra:
                rec.update(extra)
            if current:
                if kind == "user":
                    rec.update({"permissionMode": "default", "promptSource": "cli", "rowSource": "local"})
                rec.update(tail)
            return rec

        def attachment(kind, body, rendered):
            # System reminders and the prompt snapshot: metadata records
            # full of ordinary words that are never message text.
            nonlocal t
            rec = {"parentUuid": parent, "isSidechain": False, "attachment": dict(body, type=kind),
                   "type": "attachment", "uuid": str(uuid.uuid4()), "timestamp": iso(t)}
            if rendered:
                rec["rendered"] = [{"content": "<system-reminder>\n" + rendered + "\n</system-reminder>"}]
                rec["renderedRole"] = "system"
            rec.update(tail)
            return rec

        def bookkeeping():
            emit({"type": "api-request-route", "provider": "firstParty", "credential": "oauth", "sessionId": sid})
            emit({"type": "queue-operation", "operation": "dequeue", "timestamp": iso(t), "sessionId": sid})
            emit(attachment("date", {"date": iso(t)[:10]}, "Today's date is " + iso(t)[:10] + "."))
            if rng.random() < 0.3:
                emit(attachment("prompt_snapshot", {"systemPrompt": [paragraph(rng, 1200, True) for _ in range(2)]},
                                None))
            emit({"type": "api-request-shape", "sessionId": sid, "shapeHash": uuid.uuid4().hex * 2,
                  "timestamp": iso(t), "version": tail["version"],
                  "shape": {"system": [{"type": "text", "text": paragraph(rng, 900, True)}],
                            "tools": [{"name": n, "description": sentence(rng, 80)} for n in
                                      ("Bash", "Read", "Edit", "Write", "Grep", "Glob")]}})
            emit({"type": "api-request", "sessionId": sid, "id": str(uuid.uuid4()), "timestamp": iso(t),
                  "version": tail["version"], "querySource": "repl_main_thread",
                  "params": {"model": "claude-sonnet-4-5", "max_tokens": 32000}, "keep": 1,
                  "tail": [uuid.uuid4().hex * 2]})

        def text(words):
            s = paragraph(rng, words, rng.random() < 0.3)
            if self.plan.take_rare():
                s += " Then the " + RARE + " lit up."
            return s

        emit({"type": "summary", "summary": sentence(rng, 6).capitalize(), "leafUuid": str(uuid.uuid4())})
        emit(msg_record("user", {"role": "user", "content": text(rng.randint(8, 60))}))
        while written < target_bytes:
            if current:
                bookkeeping()
            usage = {"input_tokens": rng.randint(1, 9), "cache_creation_input_tokens": rng.randint(0, 4000),
                     "cache_read_input_tokens": rng.randint(0, 90000), "output_tokens": rng.randint(1, 900),
                     "service_tier": "standard"}

            # Claude Code writes each content block of a streamed reply as a
            # line of its own, all with the reply's message id, request id and
            # usage: the thinking block and the first tool call are one reply.
            reply = {"id": "msg_" + uuid.uuid4().hex[:24], "req": "req_" + uuid.uuid4().hex[:24]}

            def assistant(content, same_reply=False):
                if not same_reply:
                    reply["id"], reply["req"] = "msg_" + uuid.uuid4().hex[:24], "req_" + uuid.uuid4().hex[:24]
                return msg_record("assistant", {"id": reply["id"], "type": "message",
                                                "role": "assistant", "model": "claude-sonnet-4-20250514",
                                                "content": content, "stop_reason": None, "stop_sequence": None,
                                                "usage": usage},
                                  {"requestId": reply["req"]})

            emit(assistant([{"type": "thinking", "thinking": paragraph(rng, rng.randint(20, 120), False),
                             "signature": uuid.uuid4().hex * 6}], same_reply=True))
            first_call = True
            for _ in range(rng.randint(1, 4)):
                tool_id = "toolu_" + uuid.uuid4().hex[:24]
                kind = rng.choice(["Bash", "Read", "Edit", "Write", "Read"])
                if kind == "Bash":
                    inp = {"command": "cargo test -- " + rng.choice(WORDS), "description": sentence(rng, 5)}
                    out = code_block(rng, rng.randint(3, 40))
                    meta = {"stdout": out, "stderr": "", "interrupted": False, "isImage": False}
                elif kind == "Read":
                    inp = {"file_path": cwd + "/src/" + rng.choice(WORDS) + ".cpp"}
                    out = code_block(rng, rng.randint(20, 200))
                    meta = {"type": "text", "file": {"filePath": inp["file_path"], "content": out,
                                                      "numLines": out.count("\n") + 1, "startLine": 1,
                                                      "totalLines": 400}}
                elif kind == "Edit":
                    old, new = code_block(rng, 3), code_block(rng, 4)
                    inp = {"file_path": cwd + "/src/" + rng.choice(WORDS) + ".cpp", "old_string": old,
                           "new_string": new}
                    out = "The file has been updated. Here's the result of running `cat -n`:\n" + new
                    meta = {"filePath": inp["file_path"], "oldString": old, "newString": new,
                            "structuredPatch": [{"oldStart": 1, "oldLines": 3, "newStart": 1, "newLines": 4,
                                                 "lines": new.split("\n")}]}
                elif rng.random() < (0.02 if AGENTS["on"] else 0.15):
                    # A screenshot read back: the result is a base64 image block.
                    inp = {"file_path": cwd + "/shots/" + rng.choice(WORDS) + ".png"}
                    data = image_data(rng)
                    out = [{"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}]
                    meta = {"type": "image", "file": {"base64": data, "type": "image/png",
                                                      "originalSize": len(data) * 3 // 4}}
                    kind = "Read"
                else:
                    content = code_block(rng, rng.randint(10, 80))
                    inp = {"file_path": cwd + "/src/" + rng.choice(WORDS) + ".h", "content": content}
                    out = "File created successfully at: " + inp["file_path"]
                    meta = {"type": "create", "filePath": inp["file_path"], "content": content}
                emit(assistant([{"type": "tool_use", "id": tool_id, "name": kind, "input": inp}], same_reply=first_call))
                first_call = False
                emit(msg_record("user", {"role": "user", "content": [
                    {"tool_use_id": tool_id, "type": "tool_result", "content": out, "is_error": False}]},
                    {"toolUseResult": meta}))
            # The closing reply streams a thinking block and its text as two
            # lines of one message.
            emit(assistant([{"type": "thinking", "thinking": paragraph(rng, rng.randint(10, 60), False),
                             "signature": uuid.uuid4().hex * 6}]))
            emit(assistant([{"type": "text", "text": text(rng.randint(20, 150))}], same_reply=True))
            if rng.random() < 0.1:
                emit({"type": "file-history-snapshot", "messageId": str(uuid.uuid4()),
                      "snapshot": {"trackedFileBackups": {}, "timestamp": iso(t)}, "isSnapshotUpdate": False})
            if rng.random() < (0.005 if AGENTS["on"] else 0.03):
                # A pasted screenshot beside the prompt.
                emit(msg_record("user", {"role": "user", "content": [
                    {"type": "text", "text": text(rng.randint(5, 30))},
                    {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": image_data(rng)}}]}))
            else:
                emit(msg_record("user", {"role": "user", "content": text(rng.randint(5, 50))}))
            if current:
                emit({"type": "last-prompt", "lastPrompt": sentence(rng, 8), "leafUuid": parent, "sessionId": sid})
        if current:
            emit({"type": "cost-state", "sessionId": sid, "totalCostUSD": round(rng.uniform(0, 3), 5),
                  "totalAPIDuration": rng.randint(1000, 900000), "totalLinesAdded": rng.randint(0, 900)})
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return written


def image_data(rng):
    # Random bytes as base64, 20-200 KB, as a PNG is written.
    import base64
    return base64.b64encode(rng.randbytes(rng.randint(15000, 150000))).decode()


class Plan:
    def __init__(self, rng, expected_messages, count):
        # The rare phrase goes into `count` messages spread over the corpus.
        self.rng = rng
        self.left = count
        self.chance = count / max(expected_messages, 1)
        self.placed = 0

    def take_rare(self):
        if self.left > 0 and self.rng.random() < self.chance:
            self.left -= 1
            self.placed += 1
            return True
        return False


def codex_rollout(rng, path, cwd, sid, target_bytes, plan):
    t = rng.uniform(0, 86400 * 100)
    lines = []
    written = 0

    ordinal = 0

    def emit(kind, payload):
        nonlocal written, t, ordinal
        t += rng.uniform(0.5, 20)
        s = json.dumps({"timestamp": iso(t), "ordinal": ordinal, "type": kind, "payload": payload},
                       ensure_ascii=False, separators=(",", ":"))
        ordinal += 1
        lines.append(s)
        written += len(s.encode()) + 1

    emit("session_meta", {"id": sid, "timestamp": iso(t), "cwd": cwd, "originator": "codex_cli_rs",
                          "cli_version": "0.172.0", "instructions": None,
                          "base_instructions": {"text": paragraph(rng, 1500, True)},
                          "git": {"commit_hash": uuid.uuid4().hex, "branch": BRANCH_WORD}})
    emit("response_item", {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "<environment_context>\n  <cwd>" + cwd + "</cwd>\n</environment_context>"}]})
    while written < target_bytes:
        prompt = paragraph(rng, rng.randint(8, 40), rng.random() < 0.3)
        emit("turn_context", {"cwd": cwd, "approval_policy": "on-request", "sandbox_policy": {"mode": "workspace-write"},
                              "model": "gpt-5-codex", "effort": "medium", "summary": "auto"})
        emit("response_item", {"type": "message", "role": "user", "content": [{"type": "input_text", "text": prompt}]})
        emit("event_msg", {"type": "user_message", "message": prompt, "images": []})
        emit("response_item", {"type": "reasoning", "summary": [{"type": "summary_text", "text": sentence(rng, 20)}],
                               "content": None, "encrypted_content": uuid.uuid4().hex * 10})
        call = "call_" + uuid.uuid4().hex[:24]
        emit("response_item", {"type": "function_call", "name": "shell", "call_id": call,
                               "arguments": json.dumps({"command": ["bash", "-lc", "rg " + rng.choice(WORDS)],
                                                        "workdir": cwd})})
        emit("response_item", {"type": "function_call_output", "call_id": call,
                               "output": json.dumps({"output": code_block(rng, rng.randint(3, 30)),
                                                     "metadata": {"exit_code": 0, "duration_seconds": 0.1}})})
        reply = paragraph(rng, rng.randint(20, 120), rng.random() < 0.3)
        if plan.take_rare():
            reply += " Then the " + RARE + " lit up."
        emit("response_item", {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": reply}]})
        emit("event_msg", {"type": "agent_message", "message": reply})
        # The current Codex writes each message once more as a completed item.
        emit("event_msg", {"type": "item_completed", "thread_id": sid, "item": {
            "type": "AgentMessage", "id": "msg_" + uuid.uuid4().hex[:24], "content": [{"type": "Text", "text": reply}]}})
        # The request's own counts ("last_token_usage") beside the session's
        # running sums, and the model's context window, as Codex writes them.
        prompt_tokens, output_tokens = rng.randint(1000, 90000), rng.randint(1, 900)
        last = {"input_tokens": prompt_tokens, "cached_input_tokens": prompt_tokens // 2, "output_tokens": output_tokens,
                "reasoning_output_tokens": 0, "total_tokens": prompt_tokens + output_tokens}
        emit("token_usage_record", {"thread_id": sid, "session_id": sid, "response_id": "resp_" + uuid.uuid4().hex,
                                    "usage": last, "turn_token_usage": last})
        emit("event_msg", {"type": "token_count", "info": {"total_token_usage": {
            "input_tokens": prompt_tokens, "cached_input_tokens": 0, "output_tokens": output_tokens,
            "reasoning_output_tokens": 0, "total_tokens": 0}, "last_token_usage": last, "model_context_window": 272000}})
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--mb", type=float, default=512, help="size of the Claude Code transcripts")
    ap.add_argument("--codex-mb", type=float, default=0, help="size of the Codex rollouts")
    ap.add_argument("--session-kb", type=float, default=460, help="mean size of one session file")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--frequencies", choices=("even", "agents"), default="even",
                    help="words drawn evenly, or as often as in the agents' transcripts (prose in tool outputs too)")
    a = ap.parse_args()
    AGENTS["on"] = a.frequencies == "agents"
    rng = random.Random(a.seed)
    uuid.uuid4 = lambda: uuid.UUID(int=rng.getrandbits(128), version=4)
    target = int(a.mb * 1e6)
    session_bytes = int(a.session_kb * 1e3)
    # About one message of text per 2 KB of transcript.
    plan = Plan(rng, target // 2000, 5)
    claude = Claude(rng, plan)
    total = files = 0
    projects = 40
    while total < target:
        p = files % projects
        cwd = "/home/dev/work/project-%d" % p
        folder = os.path.join(a.dir, "claude", "projects", cwd.replace("/", "-"))
        os.makedirs(folder, exist_ok=True)
        sid = str(uuid.uuid4())
        size = min(int(rng.uniform(0.2, 1.8) * session_bytes), target - total)
        total += claude.session(os.path.join(folder, sid + ".jsonl"), cwd, sid, max(size, 2000))
        files += 1
    # Any phrases not yet placed go into the last session's folder as a short transcript.
    while plan.left > 0:
        plan.chance = 1.0
        cwd = "/home/dev/work/project-0"
        folder = os.path.join(a.dir, "claude", "projects", cwd.replace("/", "-"))
        sid = str(uuid.uuid4())
        total += claude.session(os.path.join(folder, sid + ".jsonl"), cwd, sid, 2000)
        files += 1
    codex_total = codex_files = 0
    codex_plan = Plan(rng, int(a.codex_mb * 1e6) // 3000, 5)
    while codex_total < a.codex_mb * 1e6:
        cwd = "/home/dev/work/project-%d" % (codex_files % projects)
        sid = str(uuid.uuid4())
        day = 1 + codex_files % 28
        folder = os.path.join(a.dir, "codex", "sessions", "2025", "06", "%02d" % day)
        os.makedirs(folder, exist_ok=True)
        name = "rollout-2025-06-%02dT10-00-00-%s.jsonl" % (day, sid)
        codex_total += codex_rollout(rng, os.path.join(folder, name), cwd, sid, int(rng.uniform(0.2, 1.8) * session_bytes), codex_plan)
        codex_files += 1
    info = {"frequencies": a.frequencies, "claude_bytes": total, "claude_files": files, "rare": RARE, "rare_lines": plan.placed,
            "absent": "zeppelin", "metadata_only": BRANCH_WORD, "common": COMMON, "frequent": "to",
            "codex_bytes": codex_total, "codex_files": codex_files, "codex_rare_lines": codex_plan.placed}
    with open(os.path.join(a.dir, "corpus.json"), "w") as f:
        json.dump(info, f, indent=2)
    print(json.dumps(info))


if __name__ == "__main__":
    main()
