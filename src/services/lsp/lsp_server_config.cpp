/*
 * Turns JSON definitions of language servers into typed configurations and back, and merges the
 * lists from different places into one. Reading goes from file to object to single definition. A
 * file that can't be opened or parsed gives an empty list, while a definition that fails its
 * checks costs only its own entry. The merge keeps the order of the list, which matters later
 * because the first server registered for an extension is the one used.
 */
#include "services/lsp/lsp_server_config.h"

#include <QDir>
#include <QFile>

#include <cmath>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

namespace tl {
namespace {

QString lspTypeError(const char *key, const char *expected) {
    return QStringLiteral("LSP server field '") + QLatin1String(key) + QStringLiteral("' must be ") + QLatin1String(expected);
}

// An absent key and an explicit null both give nullopt, while any other non-number throws.
// Fractions are cut toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
std::optional<qint64> lspOptionalNumber(const Json &o, const char *key) {
    if (!o.contains(key) || o[key].is_null()) return std::nullopt;
    if (!o[key].is_number()) throw ArgumentError(lspTypeError(key, "a number"));
    return static_cast<qint64>(std::trunc(o[key].get<double>()));
}

std::optional<QString> lspOptionalText(const Json &o, const char *key) {
    if (!o.contains(key) || o[key].is_null()) return std::nullopt;
    if (!o[key].is_string()) throw ArgumentError(lspTypeError(key, "a string"));
    return fromStd(o[key].get<std::string>());
}

}  // namespace

// The comparison is exact and case-sensitive, so ".TS" does not find an entry written ".ts".
std::optional<QString> LspServerConfig::languageFor(const QString &extension) const {
    for (const auto &[ext, language] : extensionToLanguage)
        if (ext == extension) return language;
    return std::nullopt;
}

LspServerConfig LspServerConfig::fromJson(const Json &o) {
    LspServerConfig c;
    // A missing key is turned into a null value first, so absent, wrongly typed and empty commands
    // all end in the same error.
    const Json command = o.contains("command") ? o["command"] : Json();
    if (!command.is_string() || command.get<std::string>().empty())
        throw ArgumentError(QStringLiteral("LSP \"command\" must be a non-empty string"));
    c.command = fromStd(command.get<std::string>());
    // Only a command starting with "/" may contain spaces: "/opt/my tools/server" passes, while
    // "server --stdio" is refused because its argument belongs in args.
    if (c.command.contains(QLatin1Char(' ')) && !c.command.startsWith(QLatin1Char('/')))
        throw ArgumentError(QStringLiteral("Command should not contain spaces. Use args array for arguments."));
    const Json map = o.contains("extensionToLanguage") ? o["extensionToLanguage"] : Json();
    if (!map.is_object() || map.empty()) throw ArgumentError(QStringLiteral("extensionToLanguage must have at least one mapping"));
    // A language that is not a string does not reject the definition; its extension is kept with
    // an empty language id.
    for (const auto &[ext, language] : map.items())
        c.extensionToLanguage.emplace_back(fromStd(ext), language.is_string() ? fromStd(language.get<std::string>()) : QString());
    if (o.contains("transport") && !o["transport"].is_null()) {
        const Json &t = o["transport"];
        // Dumping a non-string value lets the error show what was written: 5 ends as "Unknown LSP
        // transport: 5".
        const QString value = t.is_string() ? fromStd(t.get<std::string>()) : fromStd(t.dump());
        if (value == u"stdio") c.transport = LspTransport::stdio;
        else if (value == u"socket") c.transport = LspTransport::socket;
        else throw ArgumentError(QStringLiteral("Unknown LSP transport: ") + value);
    }
    if (o.contains("args") && !o["args"].is_null()) {
        if (!o["args"].is_array()) throw ArgumentError(lspTypeError("args", "a list of strings"));
        // One element of the wrong type rejects the whole definition, not just that argument.
        for (const Json &a : o["args"]) {
            if (!a.is_string()) throw ArgumentError(lspTypeError("args", "a list of strings"));
            c.args << fromStd(a.get<std::string>());
        }
    }
    if (o.contains("env") && !o["env"].is_null()) {
        if (!o["env"].is_object()) throw ArgumentError(lspTypeError("env", "an object of strings"));
        for (const auto &[name, value] : o["env"].items()) {
            if (!value.is_string()) throw ArgumentError(lspTypeError("env", "an object of strings"));
            c.env.emplace_back(fromStd(name), fromStd(value.get<std::string>()));
        }
    }
    if (o.contains("initializationOptions")) c.initializationOptions = o["initializationOptions"];
    if (o.contains("settings")) c.settings = o["settings"];
    c.workspaceFolder = lspOptionalText(o, "workspaceFolder");
    c.startupTimeout = lspOptionalNumber(o, "startupTimeout");
    c.shutdownTimeout = lspOptionalNumber(o, "shutdownTimeout");
    if (o.contains("restartOnCrash") && !o["restartOnCrash"].is_null()) {
        if (!o["restartOnCrash"].is_boolean()) throw ArgumentError(lspTypeError("restartOnCrash", "a boolean"));
        c.restartOnCrash = o["restartOnCrash"].get<bool>();
    }
    c.maxRestarts = lspOptionalNumber(o, "maxRestarts");
    c.scope = lspOptionalText(o, "scope");
    c.source = lspOptionalText(o, "source");
    return c;
}

// Optional fields that are unset, and empty args or env, are left out, so fromJson reads them back
// as unset or empty. The transport is written even when it is the default.
Json LspServerConfig::toJson() const {
    Json j = Json::object();
    j["command"] = toStd(command);
    if (!args.isEmpty()) j["args"] = args;
    Json map = Json::object();
    for (const auto &[ext, language] : extensionToLanguage) map[toStd(ext)] = toStd(language);
    j["extensionToLanguage"] = std::move(map);
    j["transport"] = transport == LspTransport::stdio ? "stdio" : "socket";
    if (!env.empty()) {
        Json e = Json::object();
        for (const auto &[name, value] : env) e[toStd(name)] = toStd(value);
        j["env"] = std::move(e);
    }
    if (initializationOptions) j["initializationOptions"] = *initializationOptions;
    if (settings) j["settings"] = *settings;
    if (workspaceFolder) j["workspaceFolder"] = toStd(*workspaceFolder);
    if (startupTimeout) j["startupTimeout"] = *startupTimeout;
    if (shutdownTimeout) j["shutdownTimeout"] = *shutdownTimeout;
    if (restartOnCrash) j["restartOnCrash"] = *restartOnCrash;
    if (maxRestarts) j["maxRestarts"] = *maxRestarts;
    if (scope) j["scope"] = toStd(*scope);
    if (source) j["source"] = toStd(*source);
    return j;
}

// A value that is not an object is passed over without a log line; only definitions that fromJson
// refuses are logged. Catching inside the loop lets the servers after a bad one still load.
LspServerConfigs lspServersFromJson(const Json &object) {
    LspServerConfigs out;
    if (!object.is_object()) return out;
    for (const auto &[name, value] : object.items()) {
        if (!value.is_object()) continue;
        try {
            out.emplace_back(fromStd(name), LspServerConfig::fromJson(value));
        } catch (const TlError &e) {
            logLine(QStringLiteral("[lsp] skipping server ") + fromStd(name) + QStringLiteral(": ") + e.message());
        }
    }
    return out;
}

LspServerConfigs lspServersFromFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const std::optional<Json> decoded = parseJson(file.readAll());
    if (!decoded) return {};
    return lspServersFromJson(*decoded);
}

// Without a user id, or before the sandbox reports that it is warmed, the path is not asked for.
// The caller gets the same empty list as for a user who has no file.
LspServerConfigs userLspServers(const QString &userId) {
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return {};
    return lspServersFromFile(QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("lsp.json")));
}

LspServerConfigs collectLspServers(const QString &userId, const LspServerConfigs &added) {
    LspServerConfigs out = userLspServers(userId);
    for (const auto &[name, config] : added) {
        // A known name is overwritten in its old position and a new one goes to the end: user
        // servers a, b with added b, c give a, b, c, where b is the added one. The whole
        // definition is replaced; no fields are combined.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == name; });
        if (it != out.end()) it->second = config;
        else out.emplace_back(name, config);
    }
    return out;
}

}  // namespace tl
