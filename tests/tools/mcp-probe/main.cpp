// mcp-probe: connects to one MCP server, runs the handshake, lists what it offers and calls a
// tool, printing every step as one JSON line on standard output. A test tool for the MCP
// client: the server comes from a configuration file or from the command line.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <cstdio>

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_web_socket_transport.h"
#include "utils/log.h"

using namespace tl;

namespace {

// Writes one record and flushes it at once, so a program reading the pipe sees each step as it
// happens, even when a later step hangs. dump() without an indent keeps the record on one line: a
// line break inside a string value comes out as the two characters \n.
void printLine(const Json &line) {
    std::fputs(line.dump().c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Starts an output record. Its "event" key is what a reader uses to tell the records apart;
// callers add their own fields to the returned object, and event("closed") is printed as it is,
// {"event":"closed"}.
Json event(const char *name) {
    Json j = Json::object();
    j["event"] = name;
    return j;
}

// What one run should do. An empty optional means that its step is left out, while callArgs starts
// as an empty object so that a call without --args still sends {}.
struct ProbeOptions {
    McpServerConfig server;
    bool list = false;
    std::optional<QString> callTool;
    Json callArgs = Json::object();
    bool progress = false;
    std::optional<int> cancelAfterMs;
    // Applies to the tool call alone; the handshake, the listings and the resource read are not
    // given this value.
    std::chrono::milliseconds timeout{60000};
    std::optional<QString> readResource;
};

// Runs the whole session in a fixed order: connect, handshake, listings, resource read, tool call,
// close. The options come by value because the coroutine frame must own them across every
// suspension, and the reference taken from them below stays valid for the same reason. The result
// is the exit code: 0, or 1 after an exception in the connect or session stage.
QCoro::Task<int> runProbe(ProbeOptions options) {
    const McpServerConfig &server = options.server;
    std::unique_ptr<McpTransportConnection> transport;
    // Non-owning view of the HTTP transport, null for the other kinds. It is kept because the
    // negotiated protocol version has to be set on the concrete type after ownership has moved
    // into the base pointer.
    McpHttpTransport *http = nullptr;
    try {
        switch (server.transport) {
        case McpTransport::stdio: {
            // The concrete type is kept until start() has finished, since the base pointer
            // receives only a started transport. If starting throws, this local pointer destroys
            // the object and the catch below reports the failure.
            auto stdio = std::make_unique<McpStdioTransport>(server.command.value_or(QString()), server.args, server.env);
            auto starting = stdio->start();
            co_await starting;
            transport = std::move(stdio);
            break;
        }
        case McpTransport::sse: {
            auto sse = std::make_unique<McpSseTransport>(server.headers, QUrl(server.url.value_or(QString())));
            auto connecting = sse->connect();
            co_await connecting;
            transport = std::move(sse);
            break;
        }
        case McpTransport::http: {
            // Nothing is awaited for this kind, so a failure that first shows when the handshake
            // sends its request is reported with stage "session" and not "connect".
            auto h = std::make_unique<McpHttpTransport>(QUrl(server.url.value_or(QString())), server.headers);
            http = h.get();
            transport = std::move(h);
            break;
        }
        case McpTransport::ws: {
            auto ws = std::make_unique<McpWebSocketTransport>(QUrl(server.url.value_or(QString())), server.headers);
            auto connecting = ws->connect();
            co_await connecting;
            transport = std::move(ws);
            break;
        }
        }
    } catch (...) {
        // No client exists yet, so the run ends here without a "closed" record. Taking the current
        // exception, and not a caught std::exception, lets any thrown type be reported.
        Json e = event("error");
        e["stage"] = "connect";
        e["message"] = toStd(mcpErrorText(std::current_exception()));
        printLine(e);
        co_return 1;
    }

    // The client is given a reference to the transport, not ownership. The transport is declared
    // first and is therefore destroyed after the client.
    McpClient client(*transport);
    int exitCode = 0;
    try {
        auto initializing = client.initialize();
        const McpServerCapabilities caps = co_await initializing;
        // The agreed version is known only once initialize() has returned, so it can reach the
        // HTTP transport no earlier than this. A missing or empty version leaves the transport's
        // field untouched.
        if (http && client.protocolVersion() && !client.protocolVersion()->isEmpty()) http->protocolVersionHeader = *client.protocolVersion();
        Json e = event("initialized");
        e["server"] = toStd(client.serverInfo() ? client.serverInfo()->name : QStringLiteral("unknown"));
        e["protocolVersion"] = toStd(client.protocolVersion().value_or(QString()));
        e["capabilities"] = {{"tools", caps.tools}, {"resources", caps.resources}, {"prompts", caps.prompts}};
        printLine(e);
        // Each listing is requested only if the server announced that capability. A missing record
        // therefore means "not announced", while an announced but empty list prints as [].
        if (options.list) {
            if (caps.tools) {
                auto listing = client.listTools();
                const auto tools = co_await listing;
                Json names = Json::array();
                for (const auto &t : tools) names.push_back(toStd(t.name));
                Json line = event("tools");
                line["tools"] = names;
                printLine(line);
            }
            if (caps.resources) {
                auto listing = client.listResources();
                const auto resources = co_await listing;
                Json uris = Json::array();
                for (const auto &r : resources) uris.push_back(toStd(r.uri));
                Json line = event("resources");
                line["resources"] = uris;
                printLine(line);
            }
            if (caps.prompts) {
                auto listing = client.listPrompts();
                const auto prompts = co_await listing;
                Json names = Json::array();
                for (const auto &p : prompts) names.push_back(toStd(p.name));
                Json line = event("prompts");
                line["prompts"] = names;
                printLine(line);
            }
        }
        // Sent whether or not the server announced resources, so its answer to an unannounced
        // request can be observed. If the read throws, control goes to the catch below and the
        // tool call is skipped.
        if (options.readResource) {
            auto reading = client.readResource(*options.readResource);
            const Json result = co_await reading;
            Json line = event("resource");
            line["result"] = result;
            printLine(line);
        }
        if (options.callTool) {
            McpCallToolOptions call;
            call.arguments = options.callArgs;
            call.timeout = options.timeout;
            call.abortSignal = makeAbortSignal();
            if (options.progress) {
                // Fields absent from a report are left out of the record, not printed as null. The
                // lambda captures nothing, so it does not depend on any local of this coroutine.
                call.onProgress = [](const McpProgress &p) {
                    Json line = event("progress");
                    if (p.progress) line["progress"] = *p.progress;
                    if (p.total) line["total"] = *p.total;
                    if (p.message) line["message"] = toStd(*p.message);
                    printLine(line);
                };
            }
            // Declared outside the condition so that it lives across the awaited call. Leaving
            // this block destroys it, which stops it: with --cancel-after 200 and a call that
            // returns after 50 ms, abort() is never reached.
            QTimer cancelTimer;
            if (options.cancelAfterMs) {
                cancelTimer.setSingleShot(true);
                // A copy of the shared signal is taken before the options are moved into
                // callTool(), and the timer's lambda holds it from then on.
                AbortSignalPtr signal = call.abortSignal;
                QObject::connect(&cancelTimer, &QTimer::timeout, [signal] { signal->abort(); });
                cancelTimer.start(*options.cancelAfterMs);
            }
            auto calling = client.callTool(*options.callTool, std::move(call));
            const McpToolCallResult result = co_await calling;
            Json line = event("result");
            // A tool that reports its own failure still counts as an answered call: isError is
            // printed as true and the exit code stays 0. Only an exception makes it 1.
            line["isError"] = result.isError;
            line["content"] = result.content;
            printLine(line);
        }
    } catch (...) {
        Json e = event("error");
        e["stage"] = "session";
        e["message"] = toStd(mcpErrorText(std::current_exception()));
        printLine(e);
        exitCode = 1;
    }
    // Closing comes after the handler because C++ does not allow co_await inside a catch block. As
    // a result it runs after a successful session and after a failed one alike, and an "error"
    // record of stage "session" can be followed by "closed".
    auto closing = client.close();
    co_await closing;
    printLine(event("closed"));
    co_return exitCode;
}

McpStringMap pairsFrom(const QStringList &items, QChar separator) {
    McpStringMap out;
    for (const QString &item : items) {
        const qsizetype at = item.indexOf(separator);
        if (at <= 0) continue;
        out.emplace_back(item.left(at).trimmed(), item.mid(at + 1).trimmed());
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mcp-probe"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects to one MCP server and prints each step as a JSON line.\n"
        "Examples:\n"
        "  mcp-probe --list --command node -- server.js stdio\n"
        "  mcp-probe --transport http --url http://127.0.0.1:3001/mcp --call echo --args '{\"message\":\"hi\"}'\n"
        "  mcp-probe --config ~/mcp.json --server files --list"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("config"), QStringLiteral("Read the server from this MCP configuration file."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("server"), QStringLiteral("Name of the server in --config."), QStringLiteral("name")});
    parser.addOption({QStringLiteral("transport"), QStringLiteral("stdio, sse, http or ws (default stdio)."), QStringLiteral("kind")});
    parser.addOption({QStringLiteral("command"), QStringLiteral("Program of a stdio server; its arguments follow \"--\"."), QStringLiteral("program")});
    parser.addOption({QStringLiteral("url"), QStringLiteral("Endpoint of an sse, http or ws server."), QStringLiteral("url")});
    parser.addOption({QStringLiteral("header"), QStringLiteral("Extra request header \"Name: value\" (repeatable)."), QStringLiteral("header")});
    parser.addOption({QStringLiteral("env"), QStringLiteral("Environment entry NAME=VALUE for a stdio server (repeatable)."), QStringLiteral("entry")});
    parser.addOption({QStringLiteral("list"), QStringLiteral("List tools, resources and prompts.")});
    parser.addOption({QStringLiteral("read"), QStringLiteral("Read the resource with this URI."), QStringLiteral("uri")});
    parser.addOption({QStringLiteral("call"), QStringLiteral("Call this tool."), QStringLiteral("tool")});
    parser.addOption({QStringLiteral("args"), QStringLiteral("Arguments of the call as a JSON object."), QStringLiteral("json")});
    parser.addOption({QStringLiteral("progress"), QStringLiteral("Ask for progress and print each report.")});
    parser.addOption({QStringLiteral("cancel-after"), QStringLiteral("Cancel the call after this many milliseconds."), QStringLiteral("ms")});
    parser.addOption({QStringLiteral("timeout"), QStringLiteral("Time limit of the call in milliseconds (default 60000)."), QStringLiteral("ms")});
    parser.addOption({QStringLiteral("quiet"), QStringLiteral("Do not echo debug lines on standard error.")});
    parser.addPositionalArgument(QStringLiteral("args"), QStringLiteral("Arguments of the stdio server's program."), QStringLiteral("[-- args...]"));
    // process() prints its message and ends the program itself for --help or an unknown option.
    // Exit code 2 is used only for the checks made below.
    parser.process(app);
    if (parser.isSet(QStringLiteral("quiet"))) setLogToStderr(false);

    ProbeOptions options;
    // With --config the whole server entry comes from the file; --transport, --command, --url,
    // --header, --env and the positional arguments are not looked at.
    if (parser.isSet(QStringLiteral("config"))) {
        const QString path = parser.value(QStringLiteral("config"));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "mcp-probe: cannot read %s\n", qPrintable(path));
            return 2;
        }
        McpServerMap servers;
        try {
            servers = McpConfigLoader::parseConfigJson(file.readAll(), ConfigScope::user);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "mcp-probe: %s\n", e.what());
            return 2;
        }
        const QString name = parser.value(QStringLiteral("server"));
        // Without --server the first entry of the file is taken. The name is looked up when one
        // was given or when the file holds no servers.
        const McpServerConfig *found = name.isEmpty() && !servers.empty() ? &servers.front().second : findServer(servers, name);
        if (!found) {
            std::fprintf(stderr, "mcp-probe: no server \"%s\" in %s\n", qPrintable(name), qPrintable(path));
            return 2;
        }
        // A copy is required, because the pointer leads into the server map, which is gone at the
        // end of this block.
        options.server = *found;
    } else {
        const QString kind = parser.value(QStringLiteral("transport"));
        if (kind.isEmpty() || kind == QLatin1String("stdio")) options.server.transport = McpTransport::stdio;
        else if (kind == QLatin1String("sse")) options.server.transport = McpTransport::sse;
        else if (kind == QLatin1String("http")) options.server.transport = McpTransport::http;
        else if (kind == QLatin1String("ws")) options.server.transport = McpTransport::ws;
        else {
            std::fprintf(stderr, "mcp-probe: unknown transport %s\n", qPrintable(kind));
            return 2;
        }
        if (parser.isSet(QStringLiteral("command"))) options.server.command = parser.value(QStringLiteral("command"));
        // Everything after "--" arrives here unparsed, so the server's program can have options of
        // its own: "--command node -- server.js stdio" gives the arguments "server.js" and
        // "stdio".
        options.server.args = parser.positionalArguments();
        if (parser.isSet(QStringLiteral("url"))) options.server.url = parser.value(QStringLiteral("url"));
        options.server.headers = pairsFrom(parser.values(QStringLiteral("header")), QLatin1Char(':'));
        options.server.env = pairsFrom(parser.values(QStringLiteral("env")), QLatin1Char('='));
    }
    options.list = parser.isSet(QStringLiteral("list"));
    if (parser.isSet(QStringLiteral("read"))) options.readResource = parser.value(QStringLiteral("read"));
    if (parser.isSet(QStringLiteral("call"))) options.callTool = parser.value(QStringLiteral("call"));
    if (parser.isSet(QStringLiteral("args"))) {
        const auto args = parseJson(parser.value(QStringLiteral("args")));
        // Valid JSON of another kind, such as [1] or "x", is refused too, before any connection is
        // made.
        if (!args || !args->is_object()) {
            std::fprintf(stderr, "mcp-probe: --args must be a JSON object\n");
            return 2;
        }
        options.callArgs = *args;
    }
    options.progress = parser.isSet(QStringLiteral("progress"));
    if (parser.isSet(QStringLiteral("cancel-after"))) options.cancelAfterMs = parser.value(QStringLiteral("cancel-after")).toInt();
    if (parser.isSet(QStringLiteral("timeout"))) options.timeout = std::chrono::milliseconds(parser.value(QStringLiteral("timeout")).toLongLong());

    int exitCode = 0;
    // The probe is started from inside the event loop. A quit() issued before exec() has no
    // effect, so a probe that finished without suspending would otherwise leave the program
    // running.
    QTimer::singleShot(0, [&] {
        // The coroutine lambda takes parameters and captures nothing. Parameters are copied into
        // the coroutine frame, whereas captures would sit in the temporary lambda object, which is
        // gone once the coroutine first suspends and this statement ends. The exit code pointer
        // stays valid because main waits in exec() until quit().
        [](ProbeOptions o, int *code) -> QCoro::Task<void> {
            auto running = runProbe(std::move(o));
            *code = co_await running;
            QCoreApplication::quit();
        }(options, &exitCode);
    });
    app.exec();
    return exitCode;
}
