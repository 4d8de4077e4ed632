#!/usr/bin/env python3
"""A scripted language server for the client tests.

Usage: fake_lsp_server.py MODE LOGFILE
Every message received is appended to LOGFILE as one JSON line.
Modes:
  normal             answers initialize, definition, hover and shutdown; publishes one error
                     diagnostic for every opened document; asks workspace/configuration once
  crash-on-init      exits with code 3 when the initialize request arrives
  hang               never answers initialize
  content-modified   answers every textDocument/hover with ContentModified (-32801)
"""
import json
import sys

mode = sys.argv[1]
log_path = sys.argv[2]
stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def log(message):
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(message) + "\n")


def send(message):
    body = json.dumps(message).encode("utf-8")
    stdout.write(b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    stdout.flush()


def read():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.decode().partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return json.loads(stdin.read(length).decode("utf-8"))


while True:
    msg = read()
    if msg is None:
        sys.exit(0)
    log(msg)
    method = msg.get("method")
    if method == "initialize":
        if mode == "crash-on-init":
            sys.exit(3)
        if mode == "hang":
            continue
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": {"hoverProvider": True}}})
        if mode == "normal":
            send({"jsonrpc": "2.0", "id": "cfg-1", "method": "workspace/configuration",
                  "params": {"items": [{"section": "a"}, {"section": "b"}]}})
    elif method == "textDocument/didOpen" and mode == "normal":
        doc = msg["params"]["textDocument"]
        send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
              "params": {"uri": doc["uri"], "diagnostics": [
                  {"range": {"start": {"line": 1, "character": 4}, "end": {"line": 1, "character": 9}},
                   "severity": 1, "message": "fake problem", "source": "fake", "code": 42}]}})
    elif method == "textDocument/definition":
        uri = msg["params"]["textDocument"]["uri"]
        send({"jsonrpc": "2.0", "id": msg["id"], "result": [
            {"uri": uri, "range": {"start": {"line": 0, "character": 4}, "end": {"line": 0, "character": 7}}}]})
    elif method == "textDocument/hover":
        if mode == "content-modified":
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32801, "message": "content modified"}})
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": None})
    elif method == "shutdown":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": None})
    elif method == "exit":
        sys.exit(0)
    elif "id" in msg and method is not None:
        send({"jsonrpc": "2.0", "id": msg["id"], "result": None})
