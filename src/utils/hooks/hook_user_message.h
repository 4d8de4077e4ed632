#pragma once
// A user message produced by hooks for the next model call (detached hook output, SessionStart
// output). The turn loop turns it into its own message type.
#include <QDateTime>
#include <QString>

namespace tl {

struct HookUserMessage {
    QString uuid;  // random (version 4)
    QDateTime timestamp;  // UTC
    QString content;
    bool isMeta = false;

    static HookUserMessage make(const QString &content, bool isMeta);
};

}  // namespace tl
