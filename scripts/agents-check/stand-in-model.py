#!/usr/bin/env python3
"""A stand-in model on loopback for scripts/agents-check.sh.

Speaks just enough of four model APIs for a coding agent to run one turn: Anthropic Messages
(Claude Code), OpenAI Responses (Codex), OpenAI Chat Completions (Kimi Code) and Gemini
generateContent (Gemini CLI), streamed where the agent asks for it. Whatever the prompt, the
turn is the same: call the tool named ...list_hosts, then ...ssh_run on HOST with COMMAND, then
answer in text. Every tool result the agent sends back is written as one JSON line to LOG.

It also opens a pseudo-terminal and copies whatever is written to its other end (the agents'
hooks, through PELORAND_TTY) into MARKERS; the terminal's path is written to TTY_FILE.

    stand-in-model.py PORT_FILE LOG MARKERS TTY_FILE HOST COMMAND
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse

port_file, log_path, markers_path, tty_file, target_host, target_command = sys.argv[1:7]
log_lock = threading.Lock()


def log(record):
    with log_lock, open(log_path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def tool_names(tools):
    """Every "name" under the request's tool list, whatever each API nests them in, with the
    namespace it sits in (OpenAI Responses groups an MCP server's tools in one)."""
    names = []

    def walk(node, namespace):
        if isinstance(node, dict):
            if isinstance(node.get("name"), str):
                names.append(node["name"])
                spaces[node["name"]] = namespace
            if node.get("type") == "namespace":
                namespace = node.get("name")
            for value in node.values():
                walk(value, namespace)
        elif isinstance(node, list):
            for value in node:
                walk(value, namespace)

    walk(tools, None)
    return names


spaces = {}


def text_of(value):
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return "\n".join(text_of(v) for v in value)
    if isinstance(value, dict):
        for key in ("text", "output", "content", "result", "response"):
            if key in value:
                return text_of(value[key])
        return json.dumps(value)
    return "" if value is None else str(value)


def next_step(agent, tools, results):
    """What the model does now: ("call", name, arguments) or ("text", words). `results` are
    (tool name, result text) pairs, in the order the agent sent them."""
    names = tool_names(tools)
    log({"agent": agent, "tools": names})
    for name, text in results[len(logged.setdefault(agent, [])):]:
        log({"agent": agent, "tool": name, "result": text})
        logged[agent].append(name)
    list_name = next((n for n in names if n.endswith("list_hosts")), None)
    run_name = next((n for n in names if n.endswith("ssh_run")), None)
    called = [name for name, _ in results]
    if not any(name.endswith("list_hosts") for name in called):
        if list_name:
            return ("call", list_name, {})
        # Claude Code lists MCP tools only once the model asks for them, as a model would.
        if "ToolSearch" in names and "ToolSearch" not in called:
            return ("call", "ToolSearch",
                    {"query": "select:mcp__vesk__list_hosts,mcp__vesk__ssh_run", "max_results": 5})
        return ("text", "The stand-in model found no list_hosts tool.")
    if not any(name.endswith("ssh_run") for name in called):
        if run_name:
            return ("call", run_name, {"host": target_host, "command": target_command})
        return ("text", "The stand-in model found no ssh_run tool.")
    return ("text", "Done: the command ran on " + target_host + ".")


logged = {}
counter = [0]


def new_id(prefix):
    counter[0] += 1
    return "%s_%d_%d" % (prefix, os.getpid(), counter[0])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Encoding") == "zstd":
            return None
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return None

    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_events(self, events):
        """Server-sent events: (name or None, JSON value or text) pairs."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for name, value in events:
            chunk = ""
            if name:
                chunk += "event: %s\n" % name
            chunk += "data: %s\n\n" % (value if isinstance(value, str) else json.dumps(value))
            self.wfile.write(chunk.encode())
            self.wfile.flush()
        self.close_connection = True

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = urlparse(self.path).path
        log({"request": "GET " + path})
        if path.endswith("/models"):
            self.send_json({"object": "list", "data": [{"id": "stand-in", "object": "model"}],
                            "models": []})
        else:
            self.send_json({})

    def do_POST(self):
        path = urlparse(self.path).path
        request = self.body()
        log({"request": "POST " + path})
        if request is None:
            self.send_json({"error": {"message": "unreadable body"}}, 400)
        elif path.endswith("/messages/count_tokens"):
            self.send_json({"input_tokens": 10})
        elif path.endswith("/messages"):
            self.anthropic(request)
        elif path.endswith("/responses"):
            self.openai_responses(request)
        elif path.endswith("/chat/completions"):
            self.chat(request)
        elif ":countTokens" in path:
            self.send_json({"totalTokens": 10})
        elif ":streamGenerateContent" in path or ":generateContent" in path:
            self.gemini(request, ":streamGenerateContent" in path)
        else:
            self.send_json({"error": {"message": "not here"}}, 404)

    # Anthropic Messages: tool results are tool_result blocks in user messages.
    def anthropic(self, request):
        blocks = [block for message in request.get("messages", [])
                  if isinstance(message.get("content"), list)
                  for block in message["content"] if isinstance(block, dict)]
        calls = {b.get("id"): b.get("name") for b in blocks if b.get("type") == "tool_use"}
        results = [(calls.get(b.get("tool_use_id"), ""), text_of(b.get("content")))
                   for b in blocks if b.get("type") == "tool_result"]
        step = next_step("anthropic", request.get("tools", []), results)
        message_id = new_id("msg")
        if step[0] == "call":
            block = {"type": "tool_use", "id": new_id("toolu"), "name": step[1], "input": step[2]}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": step[1]}
            stop = "end_turn"
        usage = {"input_tokens": 10, "output_tokens": 10}
        if not request.get("stream"):
            self.send_json({"id": message_id, "type": "message", "role": "assistant",
                            "model": request.get("model", "stand-in"), "content": [block],
                            "stop_reason": stop, "stop_sequence": None, "usage": usage})
            return
        start = dict(block, input={}) if step[0] == "call" else dict(block, text="")
        delta = ({"type": "input_json_delta", "partial_json": json.dumps(step[2])}
                 if step[0] == "call" else {"type": "text_delta", "text": step[1]})
        self.send_events([
            ("message_start", {"type": "message_start", "message": {
                "id": message_id, "type": "message", "role": "assistant",
                "model": request.get("model", "stand-in"), "content": [], "stop_reason": None,
                "stop_sequence": None, "usage": usage}}),
            ("content_block_start", {"type": "content_block_start", "index": 0,
                                     "content_block": start}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta",
                               "delta": {"stop_reason": stop, "stop_sequence": None},
                               "usage": {"output_tokens": 10}}),
            ("message_stop", {"type": "message_stop"}),
        ])

    # OpenAI Responses: tool results are function_call_output input items.
    def openai_responses(self, request):
        items = [item for item in request.get("input", []) if isinstance(item, dict)]
        calls = {i.get("call_id"): i.get("name") for i in items if i.get("type") == "function_call"}
        results = [(calls.get(i.get("call_id"), ""), text_of(i.get("output")))
                   for i in items if i.get("type") == "function_call_output"]
        step = next_step("responses", request.get("tools", []), results)
        if step[0] == "call":
            item = {"type": "function_call", "id": new_id("fc"), "call_id": new_id("call"),
                    "name": step[1], "arguments": json.dumps(step[2]), "status": "completed"}
            if spaces.get(step[1]):
                item["namespace"] = spaces[step[1]]
        else:
            item = {"type": "message", "id": new_id("msg"), "role": "assistant",
                    "status": "completed",
                    "content": [{"type": "output_text", "text": step[1], "annotations": []}]}
        response_id = new_id("resp")
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": 10, "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": 20}
        response = {"id": response_id, "object": "response", "status": "completed",
                    "model": request.get("model", "stand-in"), "output": [item], "usage": usage}
        events = [
            ("response.created", {"type": "response.created",
                                  "response": dict(response, status="in_progress", output=[])}),
            ("response.output_item.added", {"type": "response.output_item.added",
                                            "output_index": 0, "item": item}),
        ]
        if step[0] == "text":
            events.append(("response.output_text.delta", {
                "type": "response.output_text.delta", "item_id": item["id"], "output_index": 0,
                "content_index": 0, "delta": step[1]}))
        events += [
            ("response.output_item.done", {"type": "response.output_item.done",
                                           "output_index": 0, "item": item}),
            ("response.completed", {"type": "response.completed", "response": response}),
        ]
        self.send_events(events)

    # OpenAI Chat Completions: tool results are messages of role "tool".
    def chat(self, request):
        messages = request.get("messages", [])
        calls = {c.get("id"): c.get("function", {}).get("name")
                 for m in messages for c in (m.get("tool_calls") or [])}
        results = [(calls.get(m.get("tool_call_id"), ""), text_of(m.get("content")))
                   for m in messages if m.get("role") == "tool"]
        step = next_step("chat", request.get("tools", []), results)
        model = request.get("model", "stand-in")
        if step[0] == "call":
            call = {"index": 0, "id": new_id("call"), "type": "function",
                    "function": {"name": step[1], "arguments": json.dumps(step[2])}}
            message = {"role": "assistant", "content": None, "tool_calls": [call]}
            finish = "tool_calls"
        else:
            message = {"role": "assistant", "content": step[1]}
            finish = "stop"
        usage = {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}
        base = {"id": new_id("chatcmpl"), "created": int(time.time()), "model": model}
        if not request.get("stream"):
            self.send_json(dict(base, object="chat.completion", usage=usage, choices=[
                {"index": 0, "message": message, "finish_reason": finish}]))
            return
        chunk = dict(base, object="chat.completion.chunk")
        self.send_events([
            (None, dict(chunk, choices=[{"index": 0, "delta": message, "finish_reason": None}])),
            (None, dict(chunk, choices=[{"index": 0, "delta": {}, "finish_reason": finish}],
                        usage=usage)),
            (None, "[DONE]"),
        ])

    # Gemini: tool results are functionResponse parts.
    def gemini(self, request, stream):
        contents = request.get("contents", [])
        results = [(part["functionResponse"].get("name", ""),
                    text_of(part["functionResponse"].get("response")))
                   for content in contents for part in content.get("parts", [])
                   if isinstance(part, dict) and "functionResponse" in part]
        config = request.get("generationConfig") or {}
        if config.get("responseMimeType") == "application/json":
            # The agent's own checks (who speaks next, which model): a plain answer.
            parts = [{"text": json.dumps({"reasoning": "stand-in", "next_speaker": "user",
                                          "model_choice": "flash"})}]
        else:
            step = next_step("gemini", request.get("tools", []), results)
            if step[0] == "call":
                parts = [{"functionCall": {"name": step[1], "args": step[2]}}]
            else:
                parts = [{"text": step[1]}]
        answer = {"candidates": [{"content": {"role": "model", "parts": parts},
                                  "finishReason": "STOP", "index": 0}],
                  "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 10,
                                    "totalTokenCount": 20},
                  "modelVersion": "stand-in"}
        if stream:
            self.send_events([(None, answer)])
        else:
            self.send_json(answer)


def copy_terminal():
    master, slave = os.openpty()
    with open(tty_file + ".part", "w") as out:
        out.write(os.ttyname(slave))
    os.rename(tty_file + ".part", tty_file)
    with open(markers_path, "ab", buffering=0) as out:
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            if not data:
                return
            out.write(data)


threading.Thread(target=copy_terminal, daemon=True).start()
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
