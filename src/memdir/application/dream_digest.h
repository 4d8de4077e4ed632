#pragma once
// What a consolidation run learns of the project's recent conversations: which transcripts
// were touched since the last run, and a quoted, clipped record of what the user and the
// assistant said in them. Tool traffic, injected reminders, slash commands and automatic
// continuation rounds are left out; everything is quoted so that nothing in it reads as an
// instruction. Rendering records the machines the conversations took place on, which the
// run's write guard reads.
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "types/message.h"

namespace tl {

struct DreamEvidence;
class SessionStore;

inline constexpr int kDreamDigestMaxSessions = 40;
inline constexpr int kDreamDigestSessionBudget = 10000;
inline constexpr int kDreamDigestTotalBudget = 30000;

/// Session ids of the folder's non-empty transcripts modified at or after `since`, newest
/// first. A missing folder gives none; a listing failure throws.
QStringList listSessionsTouchedSince(const QString &sessionsDir, const QDateTime &since);

/// One loaded conversation: its id and messages in transcript order.
using DreamDigestSession = std::pair<QString, MessageList>;

/// The digest block (empty when no session has anything new). `deviceIds`: the metadata device
/// id per session id; `evidence` gains the machines of the rendered sessions.
QString buildDreamDigest(DreamEvidence &evidence, const QHash<QString, QString> &deviceIds,
                         const std::vector<DreamDigestSession> &sessions, const QDateTime &since,
                         const QString &sessionsDir);

/// (session ids, since) → digest text.
using DreamDigestBuilder = std::function<QCoro::Task<QString>(QStringList sessionIds, QDateTime since)>;

/// Loads up to 40 of the sessions from `store` and renders them; empty without a store.
DreamDigestBuilder makeDreamDigestBuilder(std::shared_ptr<SessionStore> store, std::shared_ptr<DreamEvidence> evidence,
                                          QString sessionsDir);

/// Text of at most `limit` UTF-16 units: 60% head and the rest tail around an omission marker,
/// never splitting a surrogate pair.
QString clipDigestText(const QString &text, int limit);

}  // namespace tl
