// The tables, buckets and procedures every installation has. Later features add
// theirs beside these.
#include <algorithm>

#include <QDateTime>

#include "store/backend_database.h"
#include "tables/schema.h"

namespace tl::backend {
namespace {

bool validUsername(const QString &name) {
    bool ok = name.size() >= 3 && name.size() <= 30;
    for (const QChar c : name)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    return ok;
}

/// The longest display name the app lets a user save, in UTF-16 code units as it counts them.
constexpr qsizetype kMaxDisplayNameUnits = 30;

/// A profile's user name is valid or absent, and its display name no longer than the app's.
/// Another client could otherwise store a name of megabytes that every friend list, member list
/// and search result then carries to everyone who sees it.
std::optional<QString> checkProfile(const Json &row) {
    const Json v = row.value("username", Json());
    if (!v.is_null() && !(v.is_string() && validUsername(fromStd(v.get<std::string>()))))
        return QStringLiteral("Failing row has an invalid username: 3 to 30 of a-z, 0-9 and _");
    const Json name = row.value("display_name", Json());
    if (name.is_string() && fromStd(name.get<std::string>()).size() > kMaxDisplayNameUnits)
        return QStringLiteral("Failing row has a display_name longer than %1 characters").arg(kMaxDisplayNameUnits);
    return std::nullopt;
}

/// A sign-up that names a user name ("username" in its metadata) must name a free, valid one;
/// the profile row is then created with it. The codes are the words the app looks for.
std::optional<AuthFailure> checkSignUpUsername(RowStore &rows, const Json &metadata) {
    if (!metadata.contains("username")) return std::nullopt;
    const Json v = metadata["username"];
    const QString name = v.is_string() ? fromStd(v.get<std::string>()) : QString();
    auto refuse = [](const char *code) {
        return AuthFailure{422, QString::fromLatin1(code), QStringLiteral("Database error saving new user: ") + QString::fromLatin1(code)};
    };
    if (name.isEmpty()) return refuse("username_required");
    if (!validUsername(name)) return refuse("username_invalid");
    const TableSpec *profiles = rows.tables().find(QStringLiteral("profiles"));
    for (const Json &row : rows.scan(*profiles))
        if (jsonString(row, "username") == name) return refuse("username_taken");
    return std::nullopt;
}

/// A user name may change once a year: a change within a year of the last one is refused with
/// the word the application looks for; every change stamps its time.
std::optional<ChangeRefusal> checkUsernameChange(const Json &previous, Json &row) {
    const Json stamp = previous.value("username_changed_at", Json());
    row["username_changed_at"] = stamp;
    if (row.value("username", Json()) == previous.value("username", Json())) return std::nullopt;
    if (stamp.is_string()) {
        // Stored as "yyyy-MM-ddTHH:mm:ss.zzz…+00:00".
        const QDateTime last = QDateTime::fromString(fromStd(stamp.get<std::string>()).left(23) + u'Z', Qt::ISODateWithMs);
        if (last.isValid() && last.addDays(365) > QDateTime::currentDateTimeUtc())
            return ChangeRefusal{QStringLiteral("22023"), QStringLiteral("username_change_too_soon")};
    }
    row["username_changed_at"] = timestampNow().toStdString();
    return std::nullopt;
}

void registerProfiles(const Schema &schema) {
    TableSpec profiles;
    profiles.name = QStringLiteral("profiles");
    profiles.columns = {
        {QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("username"), ColumnType::Text},
        {QStringLiteral("display_name"), ColumnType::Text},
        {QStringLiteral("avatar_url"), ColumnType::Text},
        {QStringLiteral("user_settings"), ColumnType::Json},
        {QStringLiteral("username_changed_at"), ColumnType::Timestamp},
    };
    profiles.key = {QStringLiteral("id")};
    profiles.ownerColumn = QStringLiteral("id");
    profiles.timestamps = true;
    profiles.unique = {{QStringLiteral("username")}};
    profiles.read = ReadRule::Owner;
    profiles.write = WriteRule::Owner;
    // Made by the sign-up and removed with the account, so that a user cannot drop and remake
    // the row to escape the once-a-year rule for user names.
    profiles.updateOnly = true;
    profiles.check = checkProfile;
    // The time of the last user-name change is the service's to keep, never the user's.
    profiles.stampWrite = [](const Caller &, Json &row) { row.erase("username_changed_at"); };
    profiles.checkChange = checkUsernameChange;
    schema.tables.add(std::move(profiles));
    // Every user has a profile row from the start: settings and account edits update it and
    // never create it.
    RowStore *rows = &schema.rows;
    schema.onSignUpCheck([rows](const Json &metadata) { return checkSignUpUsername(*rows, metadata); });
    schema.onUserCreated([rows](const QString &userId, const QString &, const Json &metadata) {
        Json profile{{"id", userId}};
        if (metadata.contains("username") && metadata["username"].is_string()) profile["username"] = metadata["username"];
        rows->insertAsService(QStringLiteral("profiles"), std::move(profile));
    });

    // Public profile fields of the given users, for showing other people by id.
    schema.procedures.add(QStringLiteral("get_profiles_by_ids"), [](const ProcedureContext &ctx, const Json &args)
                                                                         -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn() && !ctx.caller.isService())
            return RestError{401, QStringLiteral("42501"), QStringLiteral("permission denied for function get_profiles_by_ids"), {}, {}};
        const Json ids = args.value("p_ids", Json());
        if (!ids.is_array())
            return RestError{400, QStringLiteral("22023"), QStringLiteral("p_ids must be a list of user ids"), {}, {}};
        // The ids are bound values of lookups over the key (a few hundred to a statement), not
        // a read of every profile.
        std::vector<std::string> wanted;
        for (const Json &id : ids)
            if (id.is_string()) wanted.push_back(id.get<std::string>());
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        const TableSpec *table = ctx.rows.tables().find(QStringLiteral("profiles"));
        std::vector<Json> found;
        for (size_t from = 0; from < wanted.size(); from += 500) {
            SqlClause where{"\"id\" IN (", {}};
            for (size_t i = from; i < std::min(wanted.size(), from + 500); ++i) {
                where.sql += i == from ? "?" : ",?";
                where.args.push_back(wanted[i]);
            }
            where.sql += ")";
            for (Json &row : ctx.rows.select(*table, where)) found.push_back(std::move(row));
        }
        Json out = Json::array();
        for (const Json &row : found) {
            out.push_back(Json{{"id", row.value("id", Json())}, {"username", row.value("username", Json())},
                               {"display_name", row.value("display_name", Json())},
                               {"avatar_url", row.value("avatar_url", Json())}});
        }
        return out;
    });
}

void registerFeatureFlags(const Schema &schema) {
    TableSpec flags;
    flags.name = QStringLiteral("feature_flags");
    flags.columns = {
        {QStringLiteral("key"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("value"), ColumnType::Json},
        {QStringLiteral("enabled"), ColumnType::Boolean, ColumnDefault::True, false},
        {QStringLiteral("target_platforms"), ColumnType::Json},
        {QStringLiteral("rollout_percentage"), ColumnType::Integer},
        {QStringLiteral("description"), ColumnType::Text},
    };
    flags.key = {QStringLiteral("key")};
    flags.timestamps = true;
    flags.read = ReadRule::Public;       // flags are evaluated before and after sign-in
    flags.write = WriteRule::Nobody;     // only the service key changes them
    flags.check = [](const Json &row) -> std::optional<QString> {
        const Json p = row.value("rollout_percentage", Json());
        if (p.is_null() || (p.is_number_integer() && p.get<qint64>() >= 0 && p.get<qint64>() <= 100)) return std::nullopt;
        return QStringLiteral("rollout_percentage must lie between 0 and 100");
    };
    schema.tables.add(std::move(flags));
}

}  // namespace

void registerBuiltins(const Schema &schema) {
    registerProfiles(schema);
    registerFeatureFlags(schema);
    registerSessionTables(schema);
    registerSettingsTables(schema);
    registerSyncTables(schema);
    registerOrchardGroupTables(schema);
    registerModelTables(schema);
    registerMemorySyncTables(schema);
    registerMemoryConsolidationLock(schema);
    registerFriendChatTables(schema);
    schema.addBucket(BucketSpec{QStringLiteral("avatars"), true, {}, {}});
    schema.addBucket(BucketSpec{QStringLiteral("tree-photos"), true, {}, {}});
}

}  // namespace tl::backend
