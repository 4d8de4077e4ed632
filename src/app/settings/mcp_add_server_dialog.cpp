#include "app/settings/mcp_add_server_dialog.h"

#include <QRegularExpression>

#include "app/settings/settings_context.h"
#include "bootstrap/signed_in_scope.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/mcp_providers.h"

namespace tl {

McpStringMap parseMcpHeaders(const QString &text) {
    McpStringMap headers;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0) continue;
        const QString name = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        auto existing = std::find_if(headers.begin(), headers.end(), [&](const auto &h) { return h.first == name; });
        if (existing != headers.end()) existing->second = value;
        else headers.emplace_back(name, value);
    }
    return headers;
}

QStringList splitMcpArgs(const QString &text) {
    const QString trimmed = text.trimmed();
    QStringList args;
    if (trimmed.isEmpty()) return args;
    static const QRegularExpression separators(QStringLiteral("[,\\n]+"));
    for (const QString &piece : trimmed.split(separators)) {
        const QString arg = piece.trimmed();
        if (!arg.isEmpty()) args << arg;
    }
    return args;
}

McpAddServerDialogModel::McpAddServerDialogModel(QObject *parent) : QObject(parent) {}

void McpAddServerDialogModel::setScope(const QString &scope) {
    for (ConfigScope s : {ConfigScope::user, ConfigScope::project, ConfigScope::local})
        if (configScopeName(s) == scope && s != _scope) {
            _scope = s;
            Q_EMIT formChanged();
        }
}

void McpAddServerDialogModel::setTransport(const QString &transport) {
    for (McpTransport t : {McpTransport::stdio, McpTransport::sse, McpTransport::http, McpTransport::ws})
        if (mcpTransportName(t) == transport && t != _transport) {
            _transport = t;
            Q_EMIT formChanged();
        }
}

QVariantList McpAddServerDialogModel::scopeOptions() {
    const auto option = [](const char *value, const QString &label) {
        return QVariantMap{{QStringLiteral("value"), QString::fromLatin1(value)}, {QStringLiteral("label"), label}};
    };
    return {option("user", QStringLiteral("user（全项目）")), option("project", QStringLiteral("project（随项目共享）")),
            option("local", QStringLiteral("local（本机、仅该项目）"))};
}

QVariantList McpAddServerDialogModel::transportOptions() {
    QVariantList out;
    for (const char *name : {"stdio", "sse", "http", "ws"})
        out << QVariantMap{{QStringLiteral("value"), QString::fromLatin1(name)}, {QStringLiteral("label"), QString::fromLatin1(name)}};
    return out;
}

McpServerConfig McpAddServerDialogModel::formConfig() const {
    McpServerConfig config;
    config.transport = _transport;
    config.scope = _scope;
    if (_transport == McpTransport::stdio) {
        config.command = _command.trimmed();
        config.args = splitMcpArgs(_args);
    } else {
        config.url = _url.trimmed();
        config.headers = parseMcpHeaders(_headers);
    }
    return config;
}

void McpAddServerDialogModel::fail(const QString &message) {
    _error = message;
    Q_EMIT stateChanged();
    Q_EMIT saveFinished(false);
}

void McpAddServerDialogModel::save() {
    if (_saving) return;
    const QString name = _name.trimmed();
    if (name.isEmpty()) return fail(QStringLiteral("请输入服务器名称"));
    if (_transport == McpTransport::stdio && _command.trimmed().isEmpty()) return fail(QStringLiteral("请输入启动命令"));
    if (_transport != McpTransport::stdio && _url.trimmed().isEmpty()) return fail(QStringLiteral("请输入服务器 URL"));
    const McpServerConfig config = formConfig();
    _saving = true;
    Q_EMIT stateChanged();
    QString failure;
    try {
        SignedInScope *scope = SettingsContext::instance()->scope();
        McpProviders *mcp = scope ? scope->mcp() : nullptr;
        if (!mcp) throw std::runtime_error("Not signed in.");
        mcp->loader().upsertServer(_scope, name, config);
        // The page shows the new server from the configuration read again now (the watch
        // misses a file whose folder the write created).
        mcp->rebuild();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    _saving = false;
    if (!failure.isEmpty()) return fail(QStringLiteral("保存失败：") + failure);
    Q_EMIT stateChanged();
    Q_EMIT saveFinished(true);
    Q_EMIT closeRequested();
}

}  // namespace tl
