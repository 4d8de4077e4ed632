#pragma once
// A list model over rows that are plain values. The owner hands it the whole new list; the model
// works out, by each row's key, which rows were removed, moved, inserted or changed and tells the
// view exactly that, so that the view keeps its delegates, its scroll position and the focus of a
// row that stays. C++ decides what the rows are; QML only binds to them.
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <concepts>
#include <functional>
#include <utility>

namespace tl {

/// What every row list model offers QML whatever its row type: the number of rows and one row as
/// a map of its roles (for code outside a delegate, such as a dialog that shows the chosen row).
class RowListModelBase : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }
    /// The row's roles by name; an empty map outside the rows.
    Q_INVOKABLE QVariantMap get(int row) const;
    /// Every row as `get` gives it: a copy that stays as it is when the list changes (for a
    /// page that works on the list as it was when it opened).
    Q_INVOKABLE QVariantList toList() const;
    /// The position of the row with the key, -1 when none has it.
    Q_INVOKABLE int indexOfKey(const QString &key) const { return int(_keys.indexOf(key)); }
    QHash<int, QByteArray> roleNames() const override { return _roleNames; }

Q_SIGNALS:
    void countChanged();

protected:
    static constexpr int firstRole = Qt::UserRole + 1;
    virtual QVariantMap rowMap(int row) const = 0;
    void setRoleNames(const QList<QByteArray> &names);
    /// The rows' keys in the order shown; a key repeated in one list is told apart by its count.
    QList<QString> _keys;

private:
    QHash<int, QByteArray> _roleNames;
};

/// One role of a row type: its name in QML and how a row yields its value.
template <class Row>
struct RowRole {
    QByteArray name;
    std::function<QVariant(const Row &)> value;
};

/// A role read from a member of the row.
template <class Row, class T>
RowRole<Row> rowRole(QByteArray name, T Row::*member) {
    return {std::move(name), [member](const Row &row) { return QVariant::fromValue(row.*member); }};
}

/// The roles of map rows: each name reads the map's value under it.
QList<RowRole<QVariantMap>> mapRoles(const QList<QByteArray> &names);

template <class Row>
concept RowWithRoles = requires {
    { Row::roles() } -> std::convertible_to<QList<RowRole<Row>>>;
};

/// The model of a list of `Row`s. A row type names its roles with `static QList<RowRole<Row>>
/// roles()`; map rows take theirs from `mapRoles`.
template <class Row>
class RowListModel : public RowListModelBase {
public:
    using Key = std::function<QString(const Row &)>;

    explicit RowListModel(QList<RowRole<Row>> roles, QObject *parent = nullptr)
        : RowListModelBase(parent), _roles(std::move(roles)) {
        QList<QByteArray> names;
        for (const RowRole<Row> &role : _roles) names << role.name;
        setRoleNames(names);
    }
    explicit RowListModel(QObject *parent = nullptr)
        requires RowWithRoles<Row>
        : RowListModel(Row::roles(), parent) {}

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override {
        const int r = role - firstRole;
        if (!index.isValid() || index.row() >= _rows.size() || r < 0 || r >= _roles.size()) return {};
        return _roles[r].value(_rows[index.row()]);
    }

    const QList<Row> &items() const { return _rows; }
    const Row &at(int row) const { return _rows.at(row); }

    /// Makes the rows `items`, matched to the shown ones by `key`: rows whose key is gone are
    /// removed, rows whose key is new inserted, the others moved to their new place and, where a
    /// role's value differs, changed in place (only those roles).
    void setItems(QList<Row> items, const Key &key) {
        const int countBefore = count();
        const QList<QString> next = uniqueKeys(items, key);
        const QSet<QString> kept(next.begin(), next.end());

        // Removals first, from the end, one signal per run of neighbouring rows.
        for (int i = int(_keys.size()) - 1; i >= 0; --i) {
            if (kept.contains(_keys[i])) continue;
            const int last = i;
            while (i > 0 && !kept.contains(_keys[i - 1])) --i;
            beginRemoveRows({}, i, last);
            _keys.remove(i, last - i + 1);
            _rows.remove(i, last - i + 1);
            endRemoveRows();
        }
        QSet<QString> shown(_keys.begin(), _keys.end());

        // Then every place in order: the row already there, one moved up from further down, or a
        // run of new rows inserted at once.
        for (int i = 0; i < next.size(); ++i) {
            if (i < _keys.size() && _keys[i] == next[i]) {
                update(i, std::move(items[i]));
                continue;
            }
            if (shown.contains(next[i])) {
                const int from = int(_keys.indexOf(next[i], i + 1));
                beginMoveRows({}, from, from, {}, i);
                _keys.move(from, i);
                _rows.move(from, i);
                endMoveRows();
                update(i, std::move(items[i]));
                continue;
            }
            int end = i + 1;
            while (end < next.size() && !shown.contains(next[end])) ++end;
            beginInsertRows({}, i, end - 1);
            for (int j = i; j < end; ++j) {
                _keys.insert(j, next[j]);
                _rows.insert(j, std::move(items[j]));
                shown.insert(next[j]);
            }
            endInsertRows();
            i = end - 1;
        }
        if (count() != countBefore) Q_EMIT countChanged();
    }

    /// Empties the list.
    void clear() { setItems({}, [](const Row &) { return QString(); }); }

protected:
    QVariantMap rowMap(int row) const override {
        QVariantMap out;
        for (const RowRole<Row> &role : _roles) out.insert(QString::fromUtf8(role.name), role.value(_rows[row]));
        return out;
    }

private:
    static QList<QString> uniqueKeys(const QList<Row> &items, const Key &key) {
        QList<QString> out;
        out.reserve(items.size());
        QHash<QString, int> seen;
        for (const Row &row : items) {
            QString k = key(row);
            if (const int n = seen[k]++; n > 0) k += QStringLiteral("\x1f%1").arg(n);
            out << k;
        }
        return out;
    }

    void update(int row, Row next) {
        if constexpr (std::equality_comparable<Row>) {
            if (_rows[row] == next) return;
        }
        QList<int> changed;
        for (int r = 0; r < _roles.size(); ++r)
            if (_roles[r].value(_rows[row]) != _roles[r].value(next)) changed << firstRole + r;
        _rows[row] = std::move(next);
        if (changed.isEmpty()) return;
        const QModelIndex at = index(row);
        Q_EMIT dataChanged(at, at, changed);
    }

    QList<RowRole<Row>> _roles;
    QList<Row> _rows;
};

/// The common case: rows built as maps, with a role per named key.
class MapListModel : public RowListModel<QVariantMap> {
public:
    /// `keyName`: the role whose value tells the rows apart.
    MapListModel(const QList<QByteArray> &roles, const QString &keyName, QObject *parent = nullptr)
        : MapListModel(roles, QStringList{keyName}, parent) {}
    /// Rows told apart by the values of several roles together.
    MapListModel(const QList<QByteArray> &roles, QStringList keyNames, QObject *parent = nullptr)
        : RowListModel<QVariantMap>(mapRoles(roles), parent), _keyNames(std::move(keyNames)) {}

    void setRows(QList<QVariantMap> rows) {
        setItems(std::move(rows), [this](const QVariantMap &row) { return keyOf(row); });
    }
    /// The same from a list of maps as the views used to take it.
    void setRows(const QVariantList &rows) {
        QList<QVariantMap> maps;
        maps.reserve(rows.size());
        for (const QVariant &row : rows) maps << row.toMap();
        setRows(std::move(maps));
    }
protected:
    /// The whole map, keys without a role included.
    QVariantMap rowMap(int row) const override { return at(row); }

private:
    /// One role's value as it is; several as a JSON array, so that no value can run into the next.
    QString keyOf(const QVariantMap &row) const;
    QStringList _keyNames;
};

}  // namespace tl
