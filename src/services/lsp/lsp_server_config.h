#pragma once
// One language server's definition: what to run, which file extensions it serves (with their
// language ids), and its optional start-up settings. Read from ".lsp.json"-shaped objects (a
// map from server name to definition).
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tl {

enum class LspTransport { stdio, socket };

struct LspServerConfig {
    QString command;
    QStringList args;
    /// Extension with its leading dot → language id, in the order written.
    std::vector<std::pair<QString, QString>> extensionToLanguage;
    LspTransport transport = LspTransport::stdio;
    std::vector<std::pair<QString, QString>> env;
    std::optional<Json> initializationOptions;
    std::optional<Json> settings;
    std::optional<QString> workspaceFolder;
    std::optional<qint64> startupTimeout;
    std::optional<qint64> shutdownTimeout;
    std::optional<bool> restartOnCrash;
    std::optional<qint64> maxRestarts;
    std::optional<QString> scope;
    std::optional<QString> source;

    bool operator==(const LspServerConfig &) const = default;

    /// The language id written for exactly this extension key, if any.
    std::optional<QString> languageFor(const QString &extension) const;

    /// Throws ArgumentError with the fixed texts for a definition that cannot be used.
    static LspServerConfig fromJson(const Json &object);
    Json toJson() const;
};

/// Server name → definition, in configuration order.
using LspServerConfigs = std::vector<std::pair<QString, LspServerConfig>>;

/// The servers of a ".lsp.json"-shaped object; entries that do not parse are skipped (logged).
LspServerConfigs lspServersFromJson(const Json &object);
/// The servers of a ".lsp.json"-shaped file; none when it is missing or unreadable.
LspServerConfigs lspServersFromFile(const QString &path);

/// The user's own servers, then `added` (the enabled plugins'); a later definition of a name
/// replaces an earlier one.
LspServerConfigs collectLspServers(const QString &userId, const LspServerConfigs &added);
/// The user's own servers: "lsp.json" in the user's app-data folder.
LspServerConfigs userLspServers(const QString &userId);

}  // namespace tl
