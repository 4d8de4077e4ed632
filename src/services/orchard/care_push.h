#pragma once
// Hands a local-first orchard write to the generic sync without waiting: it uploads at once when
// it can and otherwise queues the write; the local row is already the truth either way, so the
// outcome only reaches the log.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {
class GenericSyncService;
}

namespace tl::orchard {

void startPushUpsert(GenericSyncService *sync, Json row, QString table);
/// `queued`: the outbox entry GenericSyncService::markDeleted made for the deletion.
void startPushDelete(GenericSyncService *sync, QString id, QString table, std::optional<qint64> queued = std::nullopt);

}  // namespace tl::orchard
