/*
 * Turns the typed form into one server configuration and stores it in the chosen scope. Header
 * edits change _headerRows first and are then pushed into the row model, so the list is the source
 * and the model its view. save() checks the form and hands a copy of it to write(), a coroutine
 * that stores header values where the scope asks for it, upserts the entry and rebuilds the
 * providers. _saving stays set from the launch until write() ends or its error handler runs, and
 * turns away a second save meanwhile.
 */
#include "app/settings/mcp_add_server_dialog.h"

#include <QPointer>
#include <QRegularExpression>

#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "services/mcp/mcp_providers.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/mcp_header_secrets.h"
#include "services/mcp/mcp_providers.h"

namespace tl {

// Rows (" A ", "1"), ("B", "2"), ("A", "3") give A=3, B=2. A named row with an empty value still
// becomes a header.
McpStringMap mcpHeadersOfRows(const QList<McpHeaderRow> &rows) {
    McpStringMap headers;
    for (const McpHeaderRow &row : rows) {
        const QString name = row.name.trimmed();
        if (name.isEmpty()) continue;
        const QString value = row.value.trimmed();
        auto existing = std::find_if(headers.begin(), headers.end(), [&](const auto &h) { return h.first == name; });
        if (existing != headers.end()) existing->second = value;
        else headers.emplace_back(name, value);
    }
    return headers;
}

// "-y, pkg\n--root /a b" gives "-y", "pkg" and "--root /a b". There is no quoting, so a comma
// always ends an argument. Trimming the pieces also removes the carriage return of a CRLF line
// end.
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

McpAddServerDialogModel::McpAddServerDialogModel(QObject *parent)
    : SettingsBoundModel(parent),
      _headerRowModel(std::make_unique<RowListModel<McpHeaderRow>>(QList<RowRole<McpHeaderRow>>{
          rowRole("key", &McpHeaderRow::key), rowRole("name", &McpHeaderRow::name), rowRole("value", &McpHeaderRow::value)})) {
    addHeaderRow();  // one row to type into
}

McpAddServerDialogModel::McpAddServerDialogModel(SettingsContext *context, QObject *parent) : McpAddServerDialogModel(parent) {
    setContext(context);
}

void McpAddServerDialogModel::setScope(const QString &scope) {
    // Text that names none of these three scopes leaves the choice as it is, and choosing the
    // current scope again emits nothing.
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
    // The values have to equal what configScopeName() returns, because setScope() matches on that
    // text.
    return {option("user", QStringLiteral("user（全项目）")), option("project", QStringLiteral("project（随项目共享）")),
            option("local", QStringLiteral("local（本机、仅该项目）"))};
}

QVariantList McpAddServerDialogModel::transportOptions() {
    QVariantList out;
    for (const char *name : {"stdio", "sse", "http", "ws"})
        out << QVariantMap{{QStringLiteral("value"), QString::fromLatin1(name)}, {QStringLiteral("label"), QString::fromLatin1(name)}};
    return out;
}

void McpAddServerDialogModel::showHeaderRows() {
    // The key identifies a row, not its position: after removing the middle one of keys 1, 2, 3
    // the others are still 1 and 3, whereas positions would have shifted.
    _headerRowModel->setItems(_headerRows, [](const McpHeaderRow &row) { return QString::number(row.key); });
}

void McpAddServerDialogModel::addHeaderRow() {
    _headerRows << McpHeaderRow{{}, {}, ++_lastHeaderKey};
    showHeaderRows();
}

void McpAddServerDialogModel::removeHeaderRow(int row) {
    if (row < 0 || row >= _headerRows.size()) return;
    _headerRows.removeAt(row);
    // The replacement gets a fresh key, so it counts as a new empty row and not as the removed
    // one.
    if (_headerRows.isEmpty()) _headerRows << McpHeaderRow{{}, {}, ++_lastHeaderKey};  // one row to type into stays
    showHeaderRows();
}

void McpAddServerDialogModel::setHeaderName(int row, const QString &name) {
    if (row < 0 || row >= _headerRows.size()) return;
    _headerRows[row].name = name;
    showHeaderRows();
}

void McpAddServerDialogModel::setHeaderValue(int row, const QString &value) {
    if (row < 0 || row >= _headerRows.size()) return;
    _headerRows[row].value = value;
    showHeaderRows();
}

// Text typed for the other kind of transport stays in the members, so switching back finds it
// again, but it does not reach the configuration.
McpServerConfig McpAddServerDialogModel::formConfig() const {
    McpServerConfig config;
    config.transport = _transport;
    config.scope = _scope;
    if (_transport == McpTransport::stdio) {
        config.command = _command.trimmed();
        config.args = splitMcpArgs(_args);
    } else {
        config.url = _url.trimmed();
        config.headers = mcpHeadersOfRows(_headerRows);
    }
    return config;
}

// Serves failed checks and failed writes alike; the signal order lets a listener of saveFinished
// already read the new error.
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
    _saving = true;
    Q_EMIT stateChanged();
    // Name and configuration are passed by value, so typing during the write does not change what
    // gets stored.
    launchGuarded(this, write(name, formConfig()), [this](const QString &error) {
        // Reset before fail(), whose stateChanged also announces the saving property.
        _saving = false;
        fail(QStringLiteral("保存失败：") + error);
    });
}

QCoro::Task<void> McpAddServerDialogModel::write(QString name, McpServerConfig config) {
    // Looks the providers up afresh at each call through a weak pointer to the context. The
    // exception ends the coroutine and reaches the error handler in save().
    auto providers = [context = QPointer<SettingsContext>(context())] {
        McpProviders *mcp = context ? context->scopeInputs().mcp : nullptr;
        if (!mcp) throw std::runtime_error("Not signed in.");
        return mcp;
    };
    // The dialog may be destroyed during the co_await below. From there on only locals and
    // parameters may be used until self has been checked.
    QPointer<McpAddServerDialogModel> self(this);
    if (const std::shared_ptr<McpHeaderSecrets> secrets = providers()->headerSecrets();
        secrets && McpHeaderSecrets::keepsSecrets(config.scope)) {
        auto storing = secrets->store(config.headers);
        // The entry is written with the headers that store() hands back. If storing throws, the
        // upsert is not reached and no entry is written.
        config.headers = co_await std::move(storing);
    }
    McpProviders *mcp = providers();  // asked again: the user may have signed out meanwhile
    mcp->loader().upsertServer(config.scope, name, config);
    // The page shows the new server from the configuration read again now (the watch misses a
    // file whose folder the write created).
    mcp->rebuild();
    // By now the entry is written, so closing the dialog early does not cancel the save; only the
    // signals are skipped.
    if (!self) co_return;  // the dialog went away while the values were stored
    _saving = false;
    Q_EMIT stateChanged();
    Q_EMIT saveFinished(true);
    Q_EMIT closeRequested();
}

}  // namespace tl
