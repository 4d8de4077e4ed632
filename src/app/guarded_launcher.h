#pragma once
// The one way the interface starts a coroutine it does not await (from QML, a timer or a
// signal): failures become an error callback instead of escaping, and nothing is reported
// once the owner is gone.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace tl {

void launchGuarded(QObject *owner, QCoro::Task<void> task, std::function<void(const QString &error)> onError = {});

}  // namespace tl
