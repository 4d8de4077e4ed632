#pragma once
// The server cards of the MCP settings page as a list model: one row per merged server in
// code-unit order of the names. A new configuration or snapshot updates the rows in place
// (rows of the same name keep their delegate, so an expanded card stays expanded).
#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_connection_manager.h"

namespace tl {

struct McpServerRow {
    QString name;
    McpServerConfig config;
    std::optional<McpConnectionState> state;
    bool official = false;
};

/// The rows of the merged servers, sorted by name, each with its state from the snapshot.
std::vector<McpServerRow> mcpServerRows(const McpServerMap &servers, const std::vector<McpConnectionState> &states,
                                        const std::function<bool(const QString &url)> &isOfficial = {});

class McpServerListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the MCP settings page")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        StatusRole,       // "pending", "connected", "failed", "needsAuth", "disabled"
        StatusLabelRole,  // the status dot's tooltip
        SubtitleRole,     // the transport line
        ScopeBadgeRole,   // empty: no badge
        OfficialRole,
        ErrorRole,        // empty: no error line
    };

    explicit McpServerListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(std::vector<McpServerRow> rows);
    const std::vector<McpServerRow> &rows() const { return _rows; }
    const McpServerRow *row(const QString &name) const;

Q_SIGNALS:
    void countChanged();

private:
    std::vector<McpServerRow> _rows;
};

}  // namespace tl
