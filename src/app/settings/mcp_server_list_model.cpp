/*
 * Joins the configured servers with their connection states into sorted rows, and merges new rows
 * into a Qt list model step by step instead of resetting it. mcpServerRows() produces the name
 * order that setRows() relies on for its side-by-side walk. Status, label and subtitle are not
 * stored: data() derives them from the row at each call.
 */
#include "app/settings/mcp_server_list_model.h"

#include <algorithm>

#include "app/settings/mcp_server_card.h"

namespace tl {

namespace {

// Decides whether a view has to repaint. A state that differs but yields the same status and error
// text counts as alike. Names are left out because setRows() compares only rows of the same name.
bool mcpRowsLookAlike(const McpServerRow &a, const McpServerRow &b) {
    const auto status = [](const McpServerRow &r) { return mcpCardStatus(r.config, r.state ? &*r.state : nullptr); };
    const auto error = [](const McpServerRow &r) { return r.state ? r.state->error.value_or(QString()) : QString(); };
    return a.config == b.config && status(a) == status(b) && error(a) == error(b) && a.official == b.official;
}

}  // namespace

std::vector<McpServerRow> mcpServerRows(const McpServerMap &servers, const std::vector<McpConnectionState> &states,
                                        const std::function<bool(const QString &url)> &isOfficial) {
    std::vector<McpServerRow> rows;
    rows.reserve(servers.size());
    for (const auto &[name, config] : servers) {
        McpServerRow row{name, config, std::nullopt, false};
        // The scan does not stop at the first hit, so the last state of a name wins; a server
        // without one keeps an empty state.
        for (const McpConnectionState &state : states)
            if (state.name == name) row.state = state;
        if (config.url && isOfficial) row.official = isOfficial(*config.url);
        rows.push_back(std::move(row));
    }
    // Plain code-unit order: upper-case names come before lower-case ones.
    std::stable_sort(rows.begin(), rows.end(), [](const McpServerRow &a, const McpServerRow &b) {
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
    return rows;
}

McpServerListModel::McpServerListModel(QObject *parent) : QAbstractListModel(parent) {}

int McpServerListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant McpServerListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(_rows.size())) return {};
    const McpServerRow &r = _rows[size_t(index.row())];
    const McpConnectionStatus status = mcpCardStatus(r.config, r.state ? &*r.state : nullptr);
    switch (role) {
    case NameRole: return r.name;
    case StatusRole: return mcpConnectionStatusName(status);
    case StatusLabelRole: return mcpStatusLabel(status);
    case SubtitleRole: return mcpTransportSubtitle(r.config);
    case ScopeBadgeRole: return mcpScopeBadge(r.config.scope);
    case OfficialRole: return r.official;
    case ErrorRole: return r.state ? r.state->error.value_or(QString()) : QString();
    default: return {};
    }
}

QHash<int, QByteArray> McpServerListModel::roleNames() const {
    return {{NameRole, "name"},           {StatusRole, "status"},         {StatusLabelRole, "statusLabel"},
            {SubtitleRole, "subtitle"},   {ScopeBadgeRole, "scopeBadge"}, {OfficialRole, "official"},
            {ErrorRole, "errorText"}};
}

// The pointer leads into _rows and may dangle after the next setRows(), so copy what is needed
// before starting anything that rebuilds the rows.
const McpServerRow *McpServerListModel::row(const QString &name) const {
    for (const McpServerRow &r : _rows)
        if (r.name == name) return &r;
    return nullptr;
}

// Needs rows sorted by name without duplicates. From a, c, d to a, b, d: c leaves at index 1, b is
// inserted at index 1, and d is compared at index 2.
void McpServerListModel::setRows(std::vector<McpServerRow> rows) {
    const int before = int(_rows.size());
    // Rows whose name is gone leave (from the end, so the indexes stay right).
    for (int i = int(_rows.size()) - 1; i >= 0; --i) {
        const QString &name = _rows[size_t(i)].name;
        const bool kept = std::any_of(rows.begin(), rows.end(), [&](const McpServerRow &r) { return r.name == name; });
        if (kept) continue;
        beginRemoveRows({}, i, i);
        _rows.erase(_rows.begin() + i);
        endRemoveRows();
    }
    // Both lists are sorted by name and the old names are a subset of the new ones now: walk
    // them side by side, inserting the new names and updating the rows that changed.
    for (int i = 0; i < int(rows.size()); ++i) {
        McpServerRow &incoming = rows[size_t(i)];
        if (i >= int(_rows.size()) || _rows[size_t(i)].name != incoming.name) {
            beginInsertRows({}, i, i);
            _rows.insert(_rows.begin() + i, std::move(incoming));
            endInsertRows();
            continue;
        }
        // The comparison must precede the move, which empties incoming. The new row is stored even
        // when it looks alike, since its state may differ in parts that are not compared.
        const bool same = mcpRowsLookAlike(_rows[size_t(i)], incoming);
        _rows[size_t(i)] = std::move(incoming);
        if (!same) Q_EMIT dataChanged(index(i), index(i));
    }
    if (int(_rows.size()) != before) Q_EMIT countChanged();
}

}  // namespace tl
