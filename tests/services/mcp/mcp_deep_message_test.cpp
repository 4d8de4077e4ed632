/*
 * Runs McpClient over a stdio transport against a small Python script and checks that JSON nested
 * too deep costs only the line that holds it. For each request the script writes two such lines
 * ahead of the usable answer, the second under the request's own id. The values checked come from
 * the third line, so the client must still be waiting for that id when it arrives.
 */
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_stdio_transport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// A server that buries each answer between messages nested 100,000 levels deep (a log
// notification and a stray result), then answers normally.
const char *const kDeepServer = R"PY(
import json, sys
deep = "[" * 100000 + "]" * 100000
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message["method"] == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "deep", "version": "1"}}
    else:
        result = {"tools": [{"name": "t", "inputSchema": {"type": "object"}}]}
    sys.stdout.write('{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":' + deep + '}}\n')
    sys.stdout.write('{"jsonrpc":"2.0","id":' + str(message["id"]) + ',"result":{"structuredContent":' + deep + '}}\n')
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
)PY";

TEST(McpDeepMessages, AMessageNestedTooDeepIsDroppedAndTheClientGoesOn) {
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("deep_server.py"));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kDeepServer);
    // Closing flushes the buffered script to disk before python3 opens it.
    file.close();

    // Declared before the transport, whose callback holds a reference to it, so the list is
    // destroyed after the transport.
    QStringList log;
    McpStdioTransport transport(QStringLiteral("python3"), {script}, {}, [&log](const QString &line) { log << line; });
    runTask(transport.start());
    McpClient client(transport);
    const McpServerCapabilities caps = runTask(client.initialize());
    EXPECT_TRUE(caps.tools);
    EXPECT_EQ(client.serverInfo()->name, QStringLiteral("deep"));
    // The second request with an id: 2 requests with 2 deep lines each give the 4 log entries
    // expected below.
    const auto tools = runTask(client.listTools());
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, QStringLiteral("t"));
    // Each refused line was logged (cut short), never delivered.
    EXPECT_GE(log.filter(QStringLiteral("[mcp/stdio/stdout-non-json] {\"jsonrpc\"")).size(), 4) << log.join('\n').left(2000).toStdString();
    runTask(client.close());
}

}  // namespace

}  // namespace TL_UNITY_ID
