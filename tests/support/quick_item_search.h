#pragma once
// Items of a QML scene found from C++ by their objectName, delegates included.
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace tl::test {

/// The first item named `name` at or under `item`, depth first; null when none is.
inline QQuickItem *itemNamed(QQuickItem *item, const QString &name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = itemNamed(child, name)) return found;
    return nullptr;
}

/// The same in the whole scene of `window`, its overlays and popups included.
inline QQuickItem *itemNamed(QQuickWindow *window, const QString &name) {
    QQuickItem *top = window->contentItem();
    while (top->parentItem()) top = top->parentItem();
    return itemNamed(top, name);
}

}  // namespace tl::test
