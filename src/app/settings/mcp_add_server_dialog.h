#pragma once
// The add-server dialog of the MCP settings page: the form (name, scope, transport, command
// and arguments of a local server, URL and headers of a remote one), its checks, and the one
// write of the new entry into the chosen scope's file.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "services/mcp/mcp_config.h"

namespace tl {

/// "Key: Value" lines into headers: split at the first colon, both sides trimmed; lines without
/// a colon or starting with one are dropped; a repeated name keeps its first place and takes
/// the later value.
McpStringMap parseMcpHeaders(const QString &text);
/// The arguments typed as one text: pieces between runs of commas and line feeds, trimmed,
/// empty pieces dropped (blanks inside a piece stay).
QStringList splitMcpArgs(const QString &text);

class McpAddServerDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name MEMBER _name NOTIFY formChanged)
    Q_PROPERTY(QString command MEMBER _command NOTIFY formChanged)
    Q_PROPERTY(QString args MEMBER _args NOTIFY formChanged)
    Q_PROPERTY(QString url MEMBER _url NOTIFY formChanged)
    Q_PROPERTY(QString headers MEMBER _headers NOTIFY formChanged)
    /// "user", "project" or "local".
    Q_PROPERTY(QString scope READ scope WRITE setScope NOTIFY formChanged)
    /// "stdio", "sse", "http" or "ws".
    Q_PROPERTY(QString transport READ transport WRITE setTransport NOTIFY formChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)
    /// Empty: no error box.
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(QVariantList scopeOptions READ scopeOptions CONSTANT)
    Q_PROPERTY(QVariantList transportOptions READ transportOptions CONSTANT)
public:
    explicit McpAddServerDialogModel(QObject *parent = nullptr);

    QString scope() const { return configScopeName(_scope); }
    void setScope(const QString &scope);
    QString transport() const { return mcpTransportName(_transport); }
    void setTransport(const QString &transport);
    bool saving() const { return _saving; }
    QString error() const { return _error; }
    static QVariantList scopeOptions();
    static QVariantList transportOptions();

    /// The configuration the form describes (only the fields of the chosen transport).
    McpServerConfig formConfig() const;
    /// Checks the form, then writes the entry; closes on success, shows the error otherwise.
    Q_INVOKABLE void save();

Q_SIGNALS:
    void formChanged();
    void stateChanged();
    void closeRequested();
    /// A save ended, written or not (tests wait for it).
    void saveFinished(bool ok);

private:
    void fail(const QString &message);

    QString _name;
    QString _command;
    QString _args;
    QString _url;
    QString _headers;
    ConfigScope _scope = ConfigScope::user;
    McpTransport _transport = McpTransport::stdio;
    bool _saving = false;
    QString _error;
};

}  // namespace tl
