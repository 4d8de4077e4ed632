#pragma once
// What a QML ListView shows, read from C++: for tests that check a list keeps its delegates.
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>

namespace tl::test {

/// The delegate `list` shows for `row` once laid out (null when none is made for it); it stays
/// null after the delegate is destroyed.
inline QPointer<QQuickItem> listDelegateAt(QQuickItem *list, int row) {
    QMetaObject::invokeMethod(list, "forceLayout");
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
    return QPointer<QQuickItem>(item);
}

}  // namespace tl::test
