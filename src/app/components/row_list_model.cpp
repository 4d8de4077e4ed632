/*
 * Holds the parts of the row list models that don't depend on the row type, and the keys and roles
 * of map rows.
 */
#include "app/components/row_list_model.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tl {

QVariantMap RowListModelBase::get(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return rowMap(row);
}

QVariantList RowListModelBase::toList() const {
    QVariantList out;
    out.reserve(rowCount());
    for (int row = 0; row < rowCount(); ++row) out << rowMap(row);
    return out;
}

void RowListModelBase::setRoleNames(const QList<QByteArray> &names) {
    _roleNames.clear();
    // Numbers follow the order of the names, and data() subtracts firstRole to index its roles, so
    // both lists must keep the same order.
    for (int i = 0; i < names.size(); ++i) _roleNames.insert(firstRole + i, names[i]);
}

QList<RowRole<QVariantMap>> mapRoles(const QList<QByteArray> &names) {
    QList<RowRole<QVariantMap>> out;
    for (const QByteArray &name : names)
        out << RowRole<QVariantMap>{name, [key = QString::fromUtf8(name)](const QVariantMap &row) { return row.value(key); }};
    return out;
}

QString MapListModel::keyOf(const QVariantMap &row) const {
    if (_keyNames.size() == 1) return row.value(_keyNames.front()).toString();
    // The values a and bc give ["a","bc"] while ab and c give ["ab","c"]; simply joined, both
    // would be abc.
    QJsonArray parts;
    for (const QString &name : _keyNames) parts.append(row.value(name).toString());
    return QString::fromUtf8(QJsonDocument(parts).toJson(QJsonDocument::Compact));
}

}  // namespace tl
