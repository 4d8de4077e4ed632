// A small MCP server for the client's tests, built with the official TypeScript SDK.
//   node fixture_server.mjs stdio        speaks on standard input and output
//   node fixture_server.mjs ws [port]    listens for WebSockets (subprotocol "mcp") on
//                                        127.0.0.1 and prints "listening <port>" on stdout
//   node fixture_server.mjs http [port]  streamable HTTP at /mcp on 127.0.0.1 (a session each)
//   node fixture_server.mjs sse [port]   the older SSE transport: GET /sse, POST /messages
// Tools: echo, add, slow (progress every 100 ms, notes a cancellation), die (exits mid-call),
// cancellations (how many notifications/cancelled arrived), big (a text of the given length),
// ask_form and ask_url (ask the client through elicitation/create and report the answer),
// needs_url (refuses with -32042 until the client has gone through the URL step once),
// hang_up (over HTTP or SSE: closes the stream that should carry its answer, and never answers).
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { ElicitResultSchema, UrlElicitationRequiredError } from "@modelcontextprotocol/sdk/types.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { randomUUID } from "node:crypto";
import { WebSocketServer } from "ws";
import { z } from "zod";

let cancellations = 0;

function makeServer(hangUp) {
  const server = new McpServer({ name: "tolvane-fixture", version: "1.0.0" });
  server.registerTool("echo", { description: "Echoes the message", inputSchema: { message: z.string() } },
    async ({ message }) => ({ content: [{ type: "text", text: `Echo: ${message}` }] }));
  server.registerTool("add", { description: "Adds two numbers", inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: "text", text: `${a + b}` }] }));
  server.registerTool("slow", { description: "Takes its time, reporting progress", inputSchema: { steps: z.number() } },
    async ({ steps }, extra) => {
      for (let i = 1; i <= steps; i++) {
        if (extra.signal.aborted) return { content: [{ type: "text", text: "aborted" }] };
        await new Promise((r) => setTimeout(r, 100));
        const token = extra._meta?.progressToken;
        if (token !== undefined) {
          await extra.sendNotification({ method: "notifications/progress",
            params: { progressToken: token, progress: i, total: steps, message: `step ${i}` } });
        }
      }
      return { content: [{ type: "text", text: "done" }] };
    });
  server.registerTool("die", { description: "Exits the server while the call runs", inputSchema: {} },
    async () => { setTimeout(() => process.exit(3), 50); return new Promise(() => {}); });
  server.registerTool("cancellations", { description: "Counts the cancellations received", inputSchema: {} },
    async () => ({ content: [{ type: "text", text: `${cancellations}` }] }));
  server.registerTool("big", { description: "Returns a text of the given length", inputSchema: { size: z.number() } },
    async ({ size }) => ({ content: [{ type: "text", text: "x".repeat(size) }] }));
  server.registerTool("ask_form", { description: "Asks the user for a name and an age", inputSchema: {} },
    async () => {
      const result = await server.server.request({ method: "elicitation/create", params: {
        message: "Who are you?",
        requestedSchema: { type: "object", required: ["name"], properties: {
          name: { type: "string", title: "Name", description: "Your name" },
          age: { type: "integer", title: "Age", minimum: 0 },
          subscribe: { type: "boolean", title: "Subscribe" },
          color: { type: "string", title: "Colour", enum: ["red", "green"], default: "green" } } } } }, ElicitResultSchema);
      return { content: [{ type: "text", text: `form: ${JSON.stringify(result)}` }] };
    });
  server.registerTool("ask_url", { description: "Asks the user to open a page", inputSchema: {} },
    async () => {
      const result = await server.server.request({ method: "elicitation/create", params: {
        mode: "url", message: "Open the page to sign in", url: "https://auth.example/sign-in", elicitationId: "url-1" } },
        ElicitResultSchema);
      return { content: [{ type: "text", text: `url: ${JSON.stringify(result)}` }] };
    });
  let unlocked = false;
  server.registerTool("needs_url", { description: "Needs a browser step first", inputSchema: {} },
    async () => {
      if (!unlocked) {
        unlocked = true;
        throw new UrlElicitationRequiredError([{ mode: "url", url: "https://auth.example/consent",
          elicitationId: "consent-1", message: "Grant access in the browser" }]);
      }
      return { content: [{ type: "text", text: "unlocked" }] };
    });
  server.registerTool("hang_up", { description: "Closes the stream its answer would come on", inputSchema: {} },
    async (_args, extra) => { setTimeout(() => hangUp?.(extra), 50); return new Promise(() => {}); });
  return server;
}

function countCancellations(transport) {
  const inner = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message?.method === "notifications/cancelled") cancellations++;
    inner?.(message, extra);
  };
}

// The server side of the WebSocket transport: one connection, one JSON message a frame.
class WebSocketServerTransport {
  constructor(socket) { this.socket = socket; }
  async start() {
    this.socket.on("message", (data) => {
      let message;
      try { message = JSON.parse(data.toString("utf8")); } catch (e) { this.onerror?.(e); return; }
      this.onmessage?.(message);
    });
    this.socket.on("close", () => this.onclose?.());
    this.socket.on("error", (e) => this.onerror?.(e));
  }
  async send(message) { this.socket.send(JSON.stringify(message)); }
  async close() { this.socket.close(); }
}

const mode = process.argv[2] ?? "stdio";
if (mode === "stdio") {
  const transport = new StdioServerTransport();
  const server = makeServer();
  await server.connect(transport);
  countCancellations(transport);
  console.error("fixture server on stdio");
} else if (mode === "ws") {
  const port = Number(process.argv[3] ?? 0);
  const wss = new WebSocketServer({
    host: "127.0.0.1", port,
    handleProtocols: (protocols) => (protocols.has("mcp") ? "mcp" : false),
  });
  wss.on("connection", async (socket, request) => {
    if (socket.protocol !== "mcp") { socket.close(1002, "subprotocol mcp required"); return; }
    const transport = new WebSocketServerTransport(socket);
    const server = makeServer();
    await server.connect(transport);
    countCancellations(transport);
  });
  wss.on("listening", () => console.log(`listening ${wss.address().port}`));
} else if (mode === "http") {
  const port = Number(process.argv[3] ?? process.env.PORT ?? 0);
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    if (!req.url.startsWith("/mcp")) { res.writeHead(404).end(); return; }
    const known = sessions.get(req.headers["mcp-session-id"]);
    if (known) { await known.handleRequest(req, res); return; }
    if (req.method !== "POST") { res.writeHead(405).end(); return; }
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    const server = makeServer((extra) => transport.closeSSEStream(extra.requestId));
    await server.connect(transport);
    await transport.handleRequest(req, res);
  });
  httpServer.listen(port, "127.0.0.1", () => console.log(`listening ${httpServer.address().port}`));
} else if (mode === "sse") {
  const port = Number(process.argv[3] ?? process.env.PORT ?? 0);
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && url.pathname === "/sse") {
      const transport = new SSEServerTransport("/messages", res);
      sessions.set(transport.sessionId, transport);
      const server = makeServer(() => transport.close());
      await server.connect(transport);
      return;
    }
    const transport = sessions.get(url.searchParams.get("sessionId"));
    if (req.method === "POST" && url.pathname === "/messages" && transport) { await transport.handlePostMessage(req, res); return; }
    res.writeHead(404).end();
  });
  httpServer.listen(port, "127.0.0.1", () => console.log(`listening ${httpServer.address().port}`));
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
