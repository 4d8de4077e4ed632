#pragma once
// The list entry of one stored session: what the chat list, the session picker and the upload
// need to know without loading the conversation. Never part of a transcript line.
#include <QDateTime>
#include <QString>

#include <optional>

namespace tl {

struct LogOption {
    QString sessionId;
    QString deviceId{};  // the device the session came from (a fork's source device)
    QString title{};
    QDateTime created{};
    QDateTime modified{};
    qint64 lineCount = 0;  // non-empty lines
    qint64 byteSize = 0;
    bool deleted = false;  // a tombstone lies beside the transcript
    std::optional<QString> forkedFrom{};
    std::optional<QString> projectId{};
    std::optional<QString> personaId{};
    std::optional<QString> modelId{};

    bool operator==(const LogOption &) const = default;
};

}  // namespace tl
