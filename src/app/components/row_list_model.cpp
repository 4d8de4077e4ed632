#include "app/components/row_list_model.h"

namespace tl {

QVariantMap RowListModelBase::get(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return rowMap(row);
}

void RowListModelBase::setRoleNames(const QList<QByteArray> &names) {
    _roleNames.clear();
    for (int i = 0; i < names.size(); ++i) _roleNames.insert(firstRole + i, names[i]);
}

QList<RowRole<QVariantMap>> mapRoles(const QList<QByteArray> &names) {
    QList<RowRole<QVariantMap>> out;
    for (const QByteArray &name : names)
        out << RowRole<QVariantMap>{name, [key = QString::fromUtf8(name)](const QVariantMap &row) { return row.value(key); }};
    return out;
}

}  // namespace tl
