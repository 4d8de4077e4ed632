/*
 * Keeps header values out of configuration files by swapping each one for a generated reference
 * and turning references back into values when headers are needed. The prefix test in isReference
 * decides everything: store skips what carries the prefix, resolve looks up only that, and migrate
 * uses hasClearValues to find servers with work left. All values go through the one _store, so a
 * reference resolves only against the store that wrote it.
 */
#include "services/mcp/mcp_header_secrets.h"

#include <QUuid>

#include "services/api/custom_model_key_store.h"
#include "services/mcp/mcp_config_loader.h"
#include "utils/log.h"

namespace tl {
namespace {

// Written into configuration files, so it has to stay stable: with another prefix, existing
// references would count as clear values and be stored again as if they were secrets.
constexpr auto kHeaderSecretPrefix = "mcp-header-secret:";
constexpr auto kHeaderSecretsService = "Tolvane MCP header values";

}  // namespace

McpHeaderSecrets::McpHeaderSecrets(QString fallbackFile)
    : _store(std::make_unique<CustomModelKeyStore>(std::move(fallbackFile), QString::fromLatin1(kHeaderSecretsService))) {}

// Defined here because the header only forward-declares CustomModelKeyStore, and the unique_ptr
// needs the complete type to delete it.
McpHeaderSecrets::~McpHeaderSecrets() = default;

bool McpHeaderSecrets::isReference(const QString &value) { return value.startsWith(QLatin1String(kHeaderSecretPrefix)); }

bool McpHeaderSecrets::keepsSecrets(ConfigScope scope) { return scope == ConfigScope::user || scope == ConfigScope::local; }

bool McpHeaderSecrets::hasClearValues(const McpServerConfig &config) {
    if (!keepsSecrets(config.scope)) return false;
    for (const auto &[name, value] : config.headers)
        if (!value.isEmpty() && !isReference(value)) return true;
    return false;
}

QCoro::Task<McpStringMap> McpHeaderSecrets::store(McpStringMap headers) {
    for (auto &[name, value] : headers) {
        if (value.isEmpty() || isReference(value)) continue;
        const QString reference = QString::fromLatin1(kHeaderSecretPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto writing = _store->write(reference, value);
        co_await std::move(writing);
        value = reference;
    }
    co_return headers;
}

// Headers keep their order. The map is taken by value, so it lives in the coroutine while the
// reads are awaited.
QCoro::Task<McpStringMap> McpHeaderSecrets::resolve(McpStringMap headers, QString serverName) {
    McpStringMap resolved;
    for (const auto &[name, value] : headers) {
        if (!isReference(value)) {
            resolved.emplace_back(name, value);
            continue;
        }
        auto reading = _store->read(value);
        const std::optional<QString> stored = co_await std::move(reading);
        if (stored) resolved.emplace_back(name, *stored);
        else logLine(QStringLiteral("[MCP] ") + serverName + QStringLiteral(": the stored value of header ") + name +
                     QStringLiteral(" is missing; the header is left out"));
    }
    co_return resolved;
}

QCoro::Task<bool> McpHeaderSecrets::migrate(const McpConfigLoader &loader) {
    bool rewritten = false;
    const QString uid = loader.currentUserId();
    const QString projectId = loader.currentProjectId();
    for (const ConfigScope scope : {ConfigScope::user, ConfigScope::local}) {
        McpServerMap servers;
        try {
            servers = McpConfigLoader::loadScope(scope, loader.scopePath(scope, uid, projectId));
        } catch (const std::exception &) {
            continue;  // an unreadable file is reported by the configuration watch
        }
        for (auto &[name, config] : servers) {
            if (!hasClearValues(config)) continue;
            auto storing = store(config.headers);
            config.headers = co_await std::move(storing);
            // Written only after the values are stored: if storing throws, this server's entry in
            // the file keeps its clear values and nothing is lost.
            loader.upsertServer(scope, name, config);
            rewritten = true;
        }
    }
    co_return rewritten;
}

}  // namespace tl
