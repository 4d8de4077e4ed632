#pragma once
// The environment facts of one turn and the base attachments built from them.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

#include "types/attachment.h"
#include "types/message.h"

namespace tl {

struct EnvSnapshot {
    MessageList messages;
    QDateTime now = QDateTime::currentDateTimeUtc();
    QString workingDirectory;
    QStringList staleChannels;
};

/// The base attachments of a turn (environment, work environment, MCP, inventory, runtime
/// context, staleness), each only when it has content. None of their sources is connected
/// yet, so the list is empty.
std::vector<Attachment> buildPromptAttachments(const EnvSnapshot &snapshot, bool includeMcp);

}  // namespace tl
