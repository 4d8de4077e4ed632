#pragma once
// What the tables every installation has are declared into: the registries of tables and
// procedures, the store their rules read, the buckets of stored objects and the checks of a
// sign-up. The service fills it with its own parts, so that a table's declaration knows nothing of
// the services that serve it.
#include <QString>

#include <functional>
#include <optional>

#include "store/row_store.h"
#include "store/table_registry.h"
#include "tables/procedure_registry.h"
#include "utils/json.h"

namespace tl::backend {

using ObjectRule = std::function<bool(const AccessContext &, const QString &path)>;

/// An upload by a caller who is not signed in is refused whatever the rules say (see
/// `anonymousUploadRefusal`).
struct BucketSpec {
    QString name;
    bool isPublic = false;   // anyone may read through "/object/public/<bucket>/<path>"
    ObjectRule canRead;      // default: the first path segment is the caller's id
    ObjectRule canWrite;     // default: the same
};

/// Why a request's credentials were refused.
struct AuthFailure {
    int status = 401;
    QString code;
    QString message;
};

/// Called after a user is created (tables add their per-user rows here), with the user metadata
/// given at sign-up.
using UserCreated = std::function<void(const QString &userId, const QString &email, const Json &metadata)>;
/// Checks run on the metadata of a sign-up before the user is created; a failure refuses it.
using SignUpCheck = std::function<std::optional<AuthFailure>(const Json &metadata)>;

struct Schema {
    TableRegistry &tables;
    ProcedureRegistry &procedures;
    RowStore &rows;
    std::function<void(BucketSpec)> addBucket;
    std::function<void(SignUpCheck)> onSignUpCheck;
    std::function<void(UserCreated)> onUserCreated;
};

/// The tables, buckets and procedures that every installation has.
void registerBuiltins(const Schema &schema);
/// The synced chat sessions and the analytics events.
void registerSessionTables(const Schema &schema);
/// Settings layers and project rows.
void registerSettingsTables(const Schema &schema);
/// The generically synced user tables, project members and the orchard dictionary.
void registerSyncTables(const Schema &schema);
/// Plant groups' order and memberships, and the trees' growth-stage history.
void registerOrchardGroupTables(const Schema &schema);
/// Friendships, friend messages and the friend-attachments bucket.
void registerFriendChatTables(const Schema &schema);
/// The model catalogue, the users' custom models, balances and the billing ledger.
void registerModelTables(const Schema &schema);
/// Memory sync: the users' memory notes and the community notes with their version.
void registerMemorySyncTables(const Schema &schema);
/// The per-user memory consolidation lock and its acquire, finish and rollback procedures.
void registerMemoryConsolidationLock(const Schema &schema);

}  // namespace tl::backend
