#pragma once
// What the explorer needs from the rest of the application. Each coding workspace holds its
// own (set by the composition of its window's user; tests give theirs); each may be empty.
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "utils/settings/user_settings.h"

namespace tl {

struct ExplorerHooks {
    std::function<UserSettingsPtr()> settings;
    std::function<void()> turnOffDragConfirmation;
    std::function<QCoro::Task<void>(QString projectId, QString dir)> addWorkingDirectory;
    std::function<QCoro::Task<void>(QString projectId, QString dir)> removeWorkingDirectory;
    std::function<void(QString path)> addToChat;
    /// A transient message (3 s).
    std::function<void(QString message)> toast;
};

}  // namespace tl
