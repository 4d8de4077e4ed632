// An MCP server over streamable HTTP that wants an OAuth sign-in, with the official SDK's
// authorization router on the same loopback origin, for the client's sign-in tests.
//   node oauth_server.mjs <port> [resource]   prints "listening <port>" on stdout once it listens;
//                                  its protected-resource document names `resource` when given
// POST /mcp answers 401 without a valid bearer token. The authorization endpoint approves at
// once and redirects to the client's redirect URI. GET /requests lists what the router and
// the MCP endpoint received (paths, grant types, resources, authorization headers).
import express from "express";
import crypto from "node:crypto";
import { z } from "zod";
import { mcpAuthRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const port = Number(process.argv[2]);
const base = `http://127.0.0.1:${port}`;
const clients = new Map();
const codes = new Map();
const tokens = new Map();
const seen = [];

const provider = {
  clientsStore: {
    async getClient(id) { return clients.get(id); },
    async registerClient(client) {
      const full = { ...client, client_id: crypto.randomUUID(), client_id_issued_at: Math.floor(Date.now() / 1000) };
      clients.set(full.client_id, full);
      seen.push({ kind: "register", client_name: client.client_name });
      return full;
    },
  },
  async authorize(client, params, res) {
    const code = crypto.randomUUID();
    codes.set(code, params);
    seen.push({ kind: "authorize", resource: params.resource?.href, client_id: client.client_id });
    const target = new URL(params.redirectUri);
    target.searchParams.set("code", code);
    if (params.state !== undefined) target.searchParams.set("state", params.state);
    res.redirect(target.toString());
  },
  async challengeForAuthorizationCode(client, code) { return codes.get(code).codeChallenge; },
  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    if (!codes.delete(code)) throw new Error("unknown code");
    const token = crypto.randomUUID();
    tokens.set(token, client.client_id);
    seen.push({ kind: "token", grant: "authorization_code", resource: resource?.href });
    return { access_token: token, token_type: "Bearer", expires_in: 3600, refresh_token: crypto.randomUUID() };
  },
  async exchangeRefreshToken() { throw new Error("refresh not supported here"); },
  async verifyAccessToken(token) {
    if (!tokens.has(token)) throw new InvalidTokenError("unknown token");
    return { token, clientId: tokens.get(token), scopes: [], expiresAt: Math.floor(Date.now() / 1000) + 3600 };
  },
};

const app = express();
app.use((req, _res, next) => {
  if (req.path === "/mcp") seen.push({ kind: "mcp", authorization: req.headers.authorization ?? null });
  next();
});
app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base + "/"), resourceServerUrl: new URL(process.argv[3] ?? base + "/mcp") }));
app.get("/requests", (_req, res) => res.json(seen));
app.use(express.json());
app.post("/mcp", requireBearerAuth({ verifier: provider }), async (req, res) => {
  const server = new McpServer({ name: "tolvane-oauth-fixture", version: "1.0.0" });
  server.registerTool("whoami", { description: "Says who signed in", inputSchema: { note: z.string().optional() } },
    async (_args, extra) => ({ content: [{ type: "text", text: `client ${extra.authInfo?.clientId}` }] }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on("close", () => { transport.close(); server.close(); });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
});
app.get("/mcp", (_req, res) => res.status(405).end());
app.listen(port, "127.0.0.1", () => console.log(`listening ${port}`));
