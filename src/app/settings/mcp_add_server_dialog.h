#pragma once
// The add-server dialog of the MCP settings page: the form (name, scope, transport, command
// and arguments of a local server, URL and headers of a remote one), its checks, and the one
// write of the new entry into the chosen scope's file.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

#include "app/components/row_list_model.h"
#include "services/mcp/mcp_config.h"

#include "app/settings/settings_context.h"

namespace tl {

/// One header row of the form: a name and its value (typed into a masked field), and the number
/// that tells the row apart from the others while the form is open.
struct McpHeaderRow {
    QString name;
    QString value;
    int key = 0;
};
/// The rows as headers: name and value trimmed; a row without a name is dropped; a repeated
/// name keeps its first place and takes the later value (names compare with case).
McpStringMap mcpHeadersOfRows(const QList<McpHeaderRow> &rows);
/// The arguments typed as one text: pieces between runs of commas and line feeds, trimmed,
/// empty pieces dropped (blanks inside a piece stay).
QStringList splitMcpArgs(const QString &text);

class McpAddServerDialogModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name MEMBER _name NOTIFY formChanged)
    Q_PROPERTY(QString command MEMBER _command NOTIFY formChanged)
    Q_PROPERTY(QString args MEMBER _args NOTIFY formChanged)
    Q_PROPERTY(QString url MEMBER _url NOTIFY formChanged)
    /// The header rows {key, name, value}, changed in place: adding or removing a row leaves the
    /// fields of the others as they are (their text, cursor and focus).
    Q_PROPERTY(tl::RowListModelBase *headerRows READ headerRowModel CONSTANT)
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
    explicit McpAddServerDialogModel(SettingsContext *context, QObject *parent = nullptr);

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
    QVariantList headerRows() const { return _headerRowModel->toList(); }
    RowListModel<McpHeaderRow> *headerRowModel() const { return _headerRowModel.get(); }
    Q_INVOKABLE void addHeaderRow();
    Q_INVOKABLE void removeHeaderRow(int row);
    Q_INVOKABLE void setHeaderName(int row, const QString &name);
    Q_INVOKABLE void setHeaderValue(int row, const QString &value);

    /// Checks the form, then writes the entry (the header values of the user's and the local
    /// scope into secure storage first); closes on success, shows the error otherwise.
    Q_INVOKABLE void save();

Q_SIGNALS:
    void formChanged();
    void stateChanged();
    void closeRequested();
    /// A save ended, written or not (tests wait for it).
    void saveFinished(bool ok);

private:
    void fail(const QString &message);
    void showHeaderRows();
    QCoro::Task<void> write(QString name, McpServerConfig config);

    QString _name;
    QString _command;
    QString _args;
    QString _url;
    QList<McpHeaderRow> _headerRows;
    int _lastHeaderKey = 0;
    std::unique_ptr<RowListModel<McpHeaderRow>> _headerRowModel;
    ConfigScope _scope = ConfigScope::user;
    McpTransport _transport = McpTransport::stdio;
    bool _saving = false;
    QString _error;
};

}  // namespace tl
