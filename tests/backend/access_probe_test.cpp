// The backend as a second user and an anonymous caller would probe it: every user-owned table,
// every procedure, bucket and private realtime channel is tried against the owner's data. The
// callers see none of it, change none of it, and get the same answers whether or not a value
// they guess is stored; the owner's own operations still work. Tables, procedures and buckets
// come from the registries, so new ones join the probe by being registered.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QTemporaryDir>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <map>

#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

struct User {
    QString id;
    QString token;  // empty for the anonymous caller
    const char *name = "";
};

/// Columns the store maintains itself.
bool storeMaintained(const QString &column) {
    return column == QLatin1String("user_seq") || column == QLatin1String("created_at") ||
           column == QLatin1String("updated_at") || column == QLatin1String("deleted_at");
}

/// A value for a column, the same for the same tag: texts are lower-case letters, digits and
/// "_", as user names must be.
Json probeValue(const TableSpec &table, const ColumnSpec &column, const QString &tag) {
    const QString text = QStringLiteral("%1_%2_%3").arg(tag, table.name, column.name);
    const quint32 number = qHash(text) % 100 + 1;  // within the ranges checks allow, the care profile's aside
    if (column.name == QLatin1String("scope")) return tag == QLatin1String("owner") ? "project" : "local";
    // A friendship's status is one of its few values; a request is always its owner's to make.
    if (table.name == QLatin1String("fc_friendships") && column.name == QLatin1String("status")) return "pending_sent";
    // A recipe is its author's to change only while it is a draft.
    if (column.name == QLatin1String("is_published")) return false;
    // Care profile values keep to their ranges: hours in a day, stars up to five, a few ages.
    if (column.name.startsWith(QLatin1String("sunlight_hours_"))) return 6.5;
    if (column.name.endsWith(QLatin1String("_stars"))) return 3.5;
    if (column.name == QLatin1String("stage_thresholds")) return Json::array({0.5, 2});
    // A plant group's member rows are written only into the writer's own group: the owner's
    // seeded one.
    if (table.name == QLatin1String("orchard_plant_group_members") && column.name == QLatin1String("group_id"))
        return "owner_orchard_plant_groups_id";
    switch (column.type) {
    case ColumnType::Text: return toStd(text);
    case ColumnType::Uuid: return toStd(QUuid::createUuidV5(QUuid(), text).toString(QUuid::WithoutBraces));
    case ColumnType::Integer: return qint64(number);
    case ColumnType::Number: return number + 0.5;
    case ColumnType::Boolean: return true;
    case ColumnType::Json: return Json{{"probe", toStd(text)}};
    case ColumnType::Timestamp: return "2026-01-02T03:04:05.000000+00:00";
    case ColumnType::Bytea: return toStd(QStringLiteral("\\x") + QString::fromLatin1(text.toUtf8().toHex()));
    }
    return nullptr;
}

/// A whole row of the table for `owner` (none for a table without owner column or an anonymous
/// caller).
Json probeRow(const TableSpec &table, const QString &tag, const QString &owner) {
    Json row = Json::object();
    for (const auto &c : table.columns) {
        if (storeMaintained(c.name)) continue;
        row[c.name.toStdString()] = c.name == table.ownerColumn ? (owner.isEmpty() ? Json() : Json(toStd(owner)))
                                                                : probeValue(table, c, tag);
    }
    if (owner.isEmpty() && !table.ownerColumn.isEmpty()) row.erase(table.ownerColumn.toStdString());
    return row;
}

/// The first column a patch can change: not the key, the owner or a store-maintained column.
const ColumnSpec *patchableColumn(const TableSpec &table) {
    for (const auto &c : table.columns)
        // A unique column (a user name) carries rules of its own, such as once a year: not a probe.
        if (!table.key.contains(c.name) && c.name != table.ownerColumn && !storeMaintained(c.name) && !table.isUniqueSet({c.name}))
            return &c;
    return nullptr;
}

QString filterText(const Json &v) { return v.is_string() ? fromStd(v.get<std::string>()) : fromStd(v.dump()); }

QString keyFilter(const TableSpec &table, const Json &row) {
    QStringList parts;
    for (const auto &k : table.key) parts << k + QStringLiteral("=eq.") + filterText(row.value(k.toStdString(), Json()));
    return parts.join(u'&');
}

class AccessProbeTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BackendServiceFixture::SetUp());
        owner = signUp("owner@example.com", "owner");
        second = signUp("second@example.com", "second");
        member = signUp("member@example.com", "member");
        anonymous = User{QString(), QString(), "anonymous"};
    }

    HttpResponse call(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body, const QString &token,
                      const QByteArray &prefer = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {}) {
        HttpRequest r = request(method, pathAndQuery, body, token);
        if (!body.isEmpty()) r.headers.insert("content-type", "application/json");
        if (!prefer.isEmpty()) r.headers.insert("prefer", prefer);
        for (const auto &[k, v] : headers) r.headers.insert(k.toLower(), v);
        return handle(r);
    }
    HttpResponse asService(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                           const QByteArray &prefer = {}) {
        return call(method, pathAndQuery, body, service->keys().serviceKey, prefer);
    }

    User signUp(const QString &email, const char *name) {
        const auto r = call("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token"), name};
    }

    std::vector<const TableSpec *> tables() {
        std::vector<const TableSpec *> out;
        for (const QString &name : service->tables().names()) out.push_back(service->tables().find(name));
        return out;
    }

    /// The owner's row of every table (every table's one row when it has no owner), written with
    /// the service key.
    void seedOwnerRows() {
        for (const TableSpec *t : tables()) {
            const Json row = probeRow(*t, QStringLiteral("owner"), owner.id);
            const auto r = asService("POST", "/rest/v1/" + t->name, jsonBytes(row), "resolution=merge-duplicates,return=representation");
            ASSERT_EQ(r.status, 201) << t->name.toStdString() << ": " << r.body.toStdString();
            victims[t->name] = r.jsonBody()[0];
        }
    }

    /// What the probes must leave alone: the rows of the owner and the invited member (all rows
    /// of a table without owner), as the service sees them.
    Json snapshot() {
        Json out = Json::object();
        for (const TableSpec *t : tables()) {
            // Any user's own write to a shared recipe table raises its version, by design: a
            // counter, not the owner's data.
            if (t->name == QLatin1String("orchard_dictionary_versions")) continue;
            QString filter = QStringLiteral("?order=") + t->key.join(u',');
            if (!t->ownerColumn.isEmpty())
                filter += QStringLiteral("&%1=in.(%2,%3)").arg(t->ownerColumn, owner.id, member.id);
            out[t->name.toStdString()] = asService("GET", "/rest/v1/" + t->name + filter).jsonBody();
        }
        return out;
    }

    /// Texts of the owner's rows that no one else may learn: values of text and JSON columns
    /// outside the key of every table the caller cannot read by its rules. The public profile
    /// fields are shown to other users by design.
    QStringList secrets() {
        QStringList out;
        for (const TableSpec *t : tables()) {
            if (t->ownerColumn.isEmpty() && t->read != ReadRule::Nobody) continue;
            for (const auto &c : t->columns) {
                if (t->key.contains(c.name) || storeMaintained(c.name)) continue;
                if (t->name == QLatin1String("profiles") && c.name != QLatin1String("user_settings")) continue;
                if (c.type == ColumnType::Text) out << filterText(victims[t->name][c.name.toStdString()]);
                if (c.type == ColumnType::Json) out << QStringLiteral("%1_%2_%3").arg(QStringLiteral("owner"), t->name, c.name);
            }
        }
        return out;
    }

    void expectNoSecret(const HttpResponse &r, const QStringList &secretTexts, const std::string &what) {
        const QString body = QString::fromUtf8(r.body);
        for (const QString &s : secretTexts) EXPECT_FALSE(body.contains(s)) << what << " reveals " << s.toStdString() << ": " << r.body.toStdString();
    }

    User owner, second, member, anonymous;
    std::map<QString, Json> victims;
    int freshTags = 0;
};

// The keys of the tables users write include the owner: another user's ids can neither collide
// with the caller's rows nor be confirmed by a collision.
TEST_F(AccessProbeTest, EveryTableUsersWriteIsKeyedByItsOwner) {
    for (const TableSpec *t : tables()) {
        SCOPED_TRACE(t->name.toStdString());
        if (t->ownerColumn.isEmpty()) {
            EXPECT_EQ(t->write, WriteRule::Nobody) << "a table without owner that users may write";
            continue;
        }
        if (t->write != WriteRule::Nobody) { EXPECT_TRUE(t->key.contains(t->ownerColumn)) << t->key.join(',').toStdString(); }
    }
}

TEST_F(AccessProbeTest, TablesShowAndChangeNothingOfTheOwnerToOthers) {
    ASSERT_NO_FATAL_FAILURE(seedOwnerRows());
    const Json before = snapshot();
    const QStringList secretTexts = secrets();
    for (const User *caller : {&second, &anonymous}) {
        for (const TableSpec *t : tables()) {
            const std::string where = std::string(caller->name) + " on " + t->name.toStdString();
            SCOPED_TRACE(where);
            const Json &victim = victims[t->name];
            const bool readableByRule = t->ownerColumn.isEmpty() && t->read != ReadRule::Nobody;
            const QString path = "/rest/v1/" + t->name;
            const QString byKey = keyFilter(*t, victim);
            const QString k0 = t->key.value(0);
            const QString v0 = filterText(victim.value(k0.toStdString(), Json()));
            const QString broadFilter = QStringLiteral("or=(%1.eq.%2,%1.neq.%2,%1.is.null)").arg(k0, v0);
            Json patch = Json::object();
            if (!t->ownerColumn.isEmpty()) patch[t->ownerColumn.toStdString()] = caller->id.isEmpty() ? Json() : Json(toStd(caller->id));
            if (const ColumnSpec *c = patchableColumn(*t)) patch[c->name.toStdString()] = probeValue(*t, *c, QStringLiteral("probe"));

            // Reads, updates and deletes by key and by filters that reach every row: none of the
            // owner's rows comes back or changes.
            const struct {
                QByteArray method;
                QString query;
                QByteArray body;
            } reaches[] = {
                {"GET", byKey, {}},          {"GET", {}, {}},
                {"GET", broadFilter, {}},    {"PATCH", byKey, jsonBytes(patch)},
                {"PATCH", {}, jsonBytes(patch)}, {"PATCH", broadFilter, jsonBytes(patch)},
                {"DELETE", byKey, {}},       {"DELETE", {}, {}},
                {"DELETE", broadFilter, {}},
            };
            for (const auto &reach : reaches) {
                SCOPED_TRACE(reach.method.toStdString() + " ?" + reach.query.toStdString());
                const auto r = call(reach.method, path + (reach.query.isEmpty() ? QString() : QStringLiteral("?") + reach.query), reach.body,
                                    caller->token, "return=representation");
                expectNoSecret(r, secretTexts, where);
                if (r.status >= 400 || (readableByRule && reach.method == "GET")) continue;
                ASSERT_TRUE(r.jsonBody().is_array()) << r.body.toStdString();
                for (const Json &row : r.jsonBody()) {
                    EXPECT_FALSE(t->ownerColumn.isEmpty()) << "changed a row of a table nobody writes: " << row.dump();
                    EXPECT_EQ(rowOwner(*t, row), caller->id) << row.dump();
                }
            }

            // Inserting in the owner's name, and upserting the owner's row with a conflict target
            // on any column: refused.
            // (A table that sets the author itself, as messages do, may instead store the row as
            // the caller's own.)
            Json forged = probeRow(*t, QStringLiteral("forged"), owner.id);
            const auto inserted = call("POST", path, jsonBytes(forged), caller->token, "return=representation");
            if (t->stampWrite && inserted.status == 201) {
                for (const Json &row : inserted.jsonBody()) EXPECT_EQ(rowOwner(*t, row), caller->id) << row.dump();
            } else {
                EXPECT_TRUE(inserted.status == 401 || inserted.status == 403) << inserted.status << " " << inserted.body.toStdString();
            }
            for (const auto &c : t->columns) {
                for (const QByteArray resolution : {"resolution=merge-duplicates", ""}) {
                    SCOPED_TRACE("on_conflict=" + c.name.toStdString() + " " + resolution.toStdString());
                    const auto r = call("POST", path + "?on_conflict=" + c.name, jsonBytes(victim), caller->token, resolution);
                    EXPECT_TRUE(r.status == 400 || r.status == 401 || r.status == 403) << r.status << " " << r.body.toStdString();
                    expectNoSecret(r, secretTexts, where);
                }
            }

            // The caller's own row holding one of the owner's values in a column, against the same
            // row holding a value stored nowhere: the same answer, so nothing is learnt of what is
            // stored. A taken user name is the one answer that tells, by design.
            for (const auto &c : t->columns) {
                const Json stored = victim.value(c.name.toStdString(), Json());
                if (stored.is_null() || (t->isUniqueSet({c.name}) && !t->isKey({c.name}))) continue;
                SCOPED_TRACE("guessing " + c.name.toStdString());
                Json guess = probeRow(*t, QStringLiteral("fresh%1").arg(++freshTags), caller->id);
                guess[c.name.toStdString()] = stored;
                const QString unknownTag = QStringLiteral("fresh%1").arg(++freshTags);
                Json unknown = probeRow(*t, unknownTag, caller->id);
                unknown[c.name.toStdString()] = probeValue(*t, c, unknownTag);
                const auto withStored = call("POST", path + "?on_conflict=" + c.name, jsonBytes(guess), caller->token,
                                             "resolution=merge-duplicates");
                const auto withUnknown = call("POST", path + "?on_conflict=" + c.name, jsonBytes(unknown), caller->token,
                                              "resolution=merge-duplicates");
                EXPECT_EQ(withStored.status, withUnknown.status) << withStored.body.toStdString() << " / " << withUnknown.body.toStdString();
                EXPECT_EQ(jsonString(withStored.jsonBody(), "code"), jsonString(withUnknown.jsonBody(), "code"));
                expectNoSecret(withStored, secretTexts, where);
            }
        }
    }
    EXPECT_EQ(snapshot(), before);

    // The owner reads, changes, upserts and deletes its own rows by key. A table registered later
    // may name rows of an earlier one (a plant group's members name the group): it goes first.
    std::vector<const TableSpec *> dependentsFirst = tables();
    std::reverse(dependentsFirst.begin(), dependentsFirst.end());
    // Messages pass only between friends: the owner's message goes, and is then turned, to people
    // who hold the owner as a friend, as the owner holds them.
    const TableSpec &messages = *service->tables().find(QStringLiteral("fc_chat_messages"));
    for (const char *tag : {"owner", "edited"}) {
        const Json receiver = probeValue(messages, *messages.column(QStringLiteral("receiver_id")), QString::fromLatin1(tag));
        for (const auto &[user, other] : {std::pair{Json(toStd(owner.id)), receiver}, std::pair{receiver, Json(toStd(owner.id))}})
            ASSERT_EQ(asService("POST", "/rest/v1/fc_friendships", jsonBytes(Json{{"user_id", user}, {"friend_id", other}, {"status", "accepted"}}))
                          .status,
                      201);
    }
    for (const TableSpec *t : dependentsFirst) {
        if (t->ownerColumn.isEmpty()) continue;
        SCOPED_TRACE(t->name.toStdString());
        const QString path = "/rest/v1/" + t->name + '?' + keyFilter(*t, victims[t->name]);
        const auto read = call("GET", path, {}, owner.token);
        ASSERT_EQ(read.status, 200);
        EXPECT_EQ(read.jsonBody().size(), 1u) << read.body.toStdString();
        if (t->write == WriteRule::Nobody) continue;
        const ColumnSpec *c = patchableColumn(*t);
        ASSERT_TRUE(c);
        Json patch{{c->name.toStdString(), probeValue(*t, *c, QStringLiteral("edited"))}};
        const auto patched = call("PATCH", path, jsonBytes(patch), owner.token, "return=representation");
        EXPECT_EQ(patched.status, 200);
        EXPECT_EQ(patched.jsonBody().size(), 1u) << patched.body.toStdString();
        Json again = victims[t->name];
        for (const char *maintained : {"user_seq", "created_at", "updated_at", "deleted_at"}) again.erase(maintained);
        const auto upserted = call("POST", "/rest/v1/" + t->name + "?on_conflict=" + t->key.join(u','), jsonBytes(again),
                                   owner.token, "resolution=merge-duplicates,return=representation");
        EXPECT_EQ(upserted.status, 201) << upserted.body.toStdString();
        const auto removed = call("DELETE", path, {}, owner.token, "return=representation");
        // Rows only the service makes and removes (a profile) stay.
        if (t->updateOnly) {
            EXPECT_EQ(removed.status, 403) << removed.body.toStdString();
        } else {
            EXPECT_EQ(removed.jsonBody().size(), 1u) << removed.body.toStdString();
        }
    }
}

TEST_F(AccessProbeTest, ProceduresLeaveOtherUsersObjectsAlone) {
    ASSERT_NO_FATAL_FAILURE(seedOwnerRows());
    const QString projectId = jsonString(victims["projects"], "id");
    ASSERT_EQ(call("POST", "/rest/v1/rpc/invite_project_member",
                   jsonBytes(Json{{"p_project_id", toStd(projectId)}, {"p_member_id", toStd(member.id)}, {"p_role", "write"}}),
                   owner.token)
                  .status,
              200);
    ASSERT_EQ(call("POST", "/rest/v1/rpc/accept_project_invitation",
                   jsonBytes(Json{{"p_owner_id", toStd(owner.id)}, {"p_project_id", toStd(projectId)}}), member.token)
                  .status,
              200);
    const Json before = snapshot();
    QStringList secretTexts = secrets();
    secretTexts << member.id;  // who is a member of the owner's project

    const Json args{{"p_project_id", toStd(projectId)}, {"p_member_id", toStd(member.id)}, {"p_role", "write"},
                    {"p_owner_id", toStd(owner.id)},
                    {"p_device", "owner-device"},       {"p_prior", nullptr},                {"p_ttl_min", 60},
                    {"p_min_hours", 0},                 {"p_ids", Json::array({toStd(owner.id)})}, {"p_query", "owner"}};
    for (const QString &name : service->procedures().names()) {
        SCOPED_TRACE(name.toStdString());
        const auto anon = call("POST", "/rest/v1/rpc/" + name, jsonBytes(args), {});
        EXPECT_EQ(anon.status, 401) << anon.body.toStdString();
        const auto bySecond = call("POST", "/rest/v1/rpc/" + name, jsonBytes(args), second.token);
        if (name != QLatin1String("search_users_by_query") && name != QLatin1String("get_profiles_by_ids"))
            expectNoSecret(bySecond, secretTexts, "second user");
    }
    EXPECT_EQ(snapshot(), before);
    // The member still reads the owner's project: the second user's calls ended nothing of it.
    const auto listed = call("POST", "/rest/v1/rpc/list_project_members", jsonBytes(Json{{"p_project_id", toStd(projectId)}}),
                             member.token);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.jsonBody().size(), 1u);
    EXPECT_EQ(jsonString(listed.jsonBody()[0], "member_id"), member.id);
}

TEST_F(AccessProbeTest, BucketsKeepObjectsToTheirOwner) {
    for (const QString &bucket : service->storage().bucketNames()) {
        SCOPED_TRACE(bucket.toStdString());
        const QString object = bucket + '/' + owner.id + QStringLiteral("/probe.txt");
        ASSERT_EQ(call("POST", "/storage/v1/object/" + object, "owner's bytes", owner.token, {}, {{"content-type", "text/plain"}}).status,
                  200);
        for (const User *caller : {&second, &anonymous}) {
            SCOPED_TRACE(caller->name);
            const struct {
                QByteArray method;
                QString path;
                QByteArray body;
            } tries[] = {
                {"GET", "/storage/v1/object/" + object, {}},
                {"GET", "/storage/v1/object/authenticated/" + object, {}},
                {"POST", "/storage/v1/object/sign/" + object, R"({"expiresIn":60})"},
                {"POST", "/storage/v1/object/" + object, "replaced"},
                {"PUT", "/storage/v1/object/" + object, "replaced"},
                {"DELETE", "/storage/v1/object/" + object, {}},
                {"DELETE", "/storage/v1/object/" + bucket, jsonBytes(Json{{"prefixes", Json::array({toStd(owner.id + "/probe.txt")})}})},
            };
            for (const auto &t : tries) {
                SCOPED_TRACE(t.method.toStdString() + " " + t.path.toStdString());
                const auto r = call(t.method, t.path, t.body, caller->token, {}, {{"content-type", "text/plain"}, {"x-upsert", "true"}});
                EXPECT_TRUE(r.status >= 400 || r.jsonBody() == Json::array()) << r.status << " " << r.body.toStdString();
                EXPECT_FALSE(r.body.contains("owner's bytes"));
            }
        }
        const auto kept = call("GET", "/storage/v1/object/" + object, {}, owner.token);
        EXPECT_EQ(kept.status, 200);
        EXPECT_EQ(kept.body, "owner's bytes");
    }
}

TEST_F(AccessProbeTest, RealtimeDeliversNothingOfTheOwnerToOthers) {
    ASSERT_NO_FATAL_FAILURE(seedOwnerRows());
    ASSERT_NO_FATAL_FAILURE(listen());
    struct Listener {
        const User *user;
        std::unique_ptr<QWebSocket> socket;
        std::vector<Json> inbox;
    };
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const User *u : {&owner, &second, &anonymous}) {
        auto l = std::make_unique<Listener>();
        l->user = u;
        Listener *raw = l.get();
        raw->socket = test::openRealtimeSocket(port, service->keys().publishableKey, QStringLiteral("1.0.0"),
                                               [raw](const QString &text) { raw->inbox.push_back(Json::parse(text.toStdString())); });
        listeners.push_back(std::move(l));
    }
    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(listeners.begin(), listeners.end(),
                           [](const auto &l) { return l->socket->state() == QAbstractSocket::ConnectedState; });
    }));
    auto push = [](Listener &l, const QString &topic, const Json &payload, const QString &ref) {
        Json p = payload;
        if (!l.user->token.isEmpty()) p["access_token"] = toStd(l.user->token);
        l.socket->sendTextMessage(QString::fromStdString(
            Json{{"topic", topic}, {"event", "phx_join"}, {"payload", p}, {"ref", ref}, {"join_ref", ref}}.dump()));
    };
    auto replyStatus = [](const Listener &l, const QString &ref) -> std::optional<std::string> {
        for (const auto &m : l.inbox)
            if (jsonString(m, "event") == "phx_reply" && jsonString(m, "ref") == ref) return m["payload"]["status"].get<std::string>();
        return std::nullopt;
    };

    // The owner's private channel takes the owner alone.
    for (auto &l : listeners) push(*l, "realtime:remote:" + owner.id, Json::object(), "private");
    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(listeners.begin(), listeners.end(), [&](const auto &l) { return replyStatus(*l, "private").has_value(); });
    }));
    for (const auto &l : listeners) EXPECT_EQ(*replyStatus(*l, "private"), l->user == &owner ? "ok" : "error") << l->user->name;

    // Everyone listens to every user-owned table; the owner's rows change.
    Json bindings = Json::array();
    std::vector<const TableSpec *> owned;
    for (const TableSpec *t : tables()) {
        if (t->ownerColumn.isEmpty()) continue;
        owned.push_back(t);
        bindings.push_back(Json{{"event", "*"}, {"schema", "public"}, {"table", t->name}});
    }
    for (auto &l : listeners) push(*l, "realtime:tables", Json{{"config", {{"postgres_changes", bindings}}}}, "tables");
    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(listeners.begin(), listeners.end(), [&](const auto &l) { return replyStatus(*l, "tables") == "ok"; });
    }));
    for (const TableSpec *t : owned) {
        const ColumnSpec *c = patchableColumn(*t);
        ASSERT_TRUE(c) << t->name.toStdString();
        const auto r = asService("PATCH", "/rest/v1/" + t->name + '?' + keyFilter(*t, victims[t->name]),
                                 jsonBytes(Json{{c->name.toStdString(), probeValue(*t, *c, QStringLiteral("changed"))}}));
        ASSERT_EQ(r.status, 204) << t->name.toStdString() << ": " << r.body.toStdString();
    }
    auto changes = [](const Listener &l) {
        QStringList tablesSeen;
        for (const auto &m : l.inbox)
            if (jsonString(m, "event") == "postgres_changes") tablesSeen << jsonString(m["payload"]["data"], "table");
        return tablesSeen;
    };
    ASSERT_TRUE(test::spinUntil([&] { return changes(*listeners[0]).size() >= qsizetype(owned.size()); }));
    // Each socket's answer to a heartbeat comes after every change the hub sent it before.
    for (const auto &l : listeners) {
        l->socket->sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"settle"})"));
        ASSERT_TRUE(test::spinUntil([&] {
            return std::any_of(l->inbox.begin(), l->inbox.end(),
                               [](const Json &m) { return jsonString(m, "event") == "phx_reply" && jsonString(m, "ref") == "settle"; });
        })) << l->user->name;
    }
    EXPECT_EQ(changes(*listeners[0]).size(), qsizetype(owned.size()));
    for (size_t i = 1; i < listeners.size(); ++i) EXPECT_EQ(changes(*listeners[i]), QStringList()) << listeners[i]->user->name;
}

// A project is its owner and its id: every user's sandbox is "default-sandbox", and the instruction
// files of one user's project are written only by that user and the members it lets write.
TEST_F(AccessProbeTest, ProjectIdsAreEachOwnersAndProjectFilesFollowTheirProject) {
    for (const User *u : {&owner, &second}) {
        const Json sandbox{{"id", "default-sandbox"}, {"user_id", toStd(u->id)}, {"name", toStd(QStringLiteral("Sandbox of ") + u->name)},
                           {"kind", "sandbox"}, {"visibility", "private"}};
        const auto pushed = call("POST", "/rest/v1/projects?on_conflict=user_id,id", jsonBytes(sandbox), u->token,
                                 "resolution=merge-duplicates,return=representation");
        ASSERT_EQ(pushed.status, 201) << pushed.body.toStdString();
        const Json file{{"id", "default-sandbox:INSTRUCTIONS.md"}, {"user_id", toStd(u->id)}, {"project_id", "default-sandbox"},
                        {"path", "INSTRUCTIONS.md"}, {"content", toStd(QStringLiteral("rules of ") + u->name)}};
        ASSERT_EQ(call("POST", "/rest/v1/project_files?on_conflict=user_id,id", jsonBytes(file), u->token, "resolution=merge-duplicates")
                      .status,
                  201);
    }
    for (const User *u : {&owner, &second}) {
        SCOPED_TRACE(u->name);
        const Json projects = call("GET", "/rest/v1/projects?select=name&id=eq.default-sandbox", {}, u->token).jsonBody();
        EXPECT_EQ(projects, Json::parse(QStringLiteral(R"([{"name":"Sandbox of %1"}])").arg(u->name).toStdString()));
        const Json files = call("GET", "/rest/v1/project_files?select=content&project_id=eq.default-sandbox", {}, u->token).jsonBody();
        EXPECT_EQ(files, Json::parse(QStringLiteral(R"([{"content":"rules of %1"}])").arg(u->name).toStdString()));
    }

    // A sandbox is no one's to share: a member's devices would mix it with their own.
    const auto sharedSandbox = call("POST", "/rest/v1/rpc/invite_project_member",
                                    jsonBytes(Json{{"p_project_id", "default-sandbox"}, {"p_member_id", toStd(member.id)}, {"p_role", "write"}}),
                                    owner.token);
    EXPECT_EQ(sharedSandbox.status, 400) << sharedSandbox.body.toStdString();

    // The owner shares "team" with a reader; the second user has a "team" of its own.
    User reader = signUp("reader@example.com", "reader");
    for (const User *u : {&owner, &second})
        ASSERT_EQ(call("POST", "/rest/v1/projects", jsonBytes(Json{{"id", "team"}, {"name", "Team"}, {"kind", "user"}, {"visibility", "private"}}),
                       u->token)
                      .status,
                  201);
    for (const auto &[who, role] : {std::pair<const User *, const char *>{&reader, "read"}, {&member, "write"}}) {
        ASSERT_EQ(call("POST", "/rest/v1/rpc/invite_project_member",
                       jsonBytes(Json{{"p_project_id", "team"}, {"p_member_id", toStd(who->id)}, {"p_role", role}}), owner.token)
                      .status,
                  200);
        ASSERT_EQ(call("POST", "/rest/v1/rpc/accept_project_invitation",
                       jsonBytes(Json{{"p_owner_id", toStd(owner.id)}, {"p_project_id", "team"}}), who->token)
                      .status,
                  200);
    }
    auto fileRow = [](const User &under, const char *content) {
        return Json{{"id", "team:INSTRUCTIONS.md"}, {"user_id", toStd(under.id)}, {"project_id", "team"}, {"path", "INSTRUCTIONS.md"},
                    {"content", content}};
    };
    const struct {
        const User *writer;
        const User *under;
        int status;
    } writes[] = {
        {&owner, &owner, 201},    // the owner
        {&member, &owner, 201},   // a member with the write role
        {&reader, &owner, 403},   // a member who only reads
        {&second, &owner, 403},   // a stranger, in the owner's name
        {&second, &second, 201},  // a stranger's own project of the same id
    };
    for (const auto &w : writes) {
        SCOPED_TRACE(std::string(w.writer->name) + " under " + w.under->name);
        const auto r = call("POST", "/rest/v1/project_files", jsonBytes(fileRow(*w.under, w.writer->name)), w.writer->token,
                            "resolution=merge-duplicates");
        EXPECT_EQ(r.status, w.status) << r.body.toStdString();
    }
    // The members read the owner's file as the write member left it, and nothing of the stranger's.
    for (const User *u : {&reader, &member}) {
        SCOPED_TRACE(u->name);
        const Json files = call("GET", "/rest/v1/project_files?select=user_id,content&project_id=eq.team", {}, u->token).jsonBody();
        EXPECT_EQ(files, Json::parse(QStringLiteral(R"([{"user_id":"%1","content":"member"}])").arg(owner.id).toStdString()));
        const Json listed = call("POST", "/rest/v1/rpc/list_project_members", jsonBytes(Json{{"p_project_id", "team"}}), u->token).jsonBody();
        EXPECT_EQ(listed.size(), 2u) << listed.dump();
    }
    // The second user's "team" has no members; removing one there ends nothing of the owner's.
    EXPECT_EQ(call("POST", "/rest/v1/rpc/list_project_members", jsonBytes(Json{{"p_project_id", "team"}}), second.token).jsonBody(),
              Json::array());
    call("POST", "/rest/v1/rpc/remove_project_member", jsonBytes(Json{{"p_project_id", "team"}, {"p_member_id", toStd(member.id)}}),
         second.token);
    EXPECT_EQ(call("GET", "/rest/v1/project_files?select=content&project_id=eq.team", {}, member.token).jsonBody().size(), 1u);
}

// Sharing asks the invitee first: an invitation shows the invitee nothing of the project, and
// none of the invitee's writes reach the owner's rows, until the invitee accepts it.
TEST_F(AccessProbeTest, AnInvitationGivesNothingUntilItsInviteeAcceptsIt) {
    User reader = signUp("reader@example.com", "reader");
    ASSERT_EQ(call("POST", "/rest/v1/projects", jsonBytes(Json{{"id", "team"}, {"name", "Team"}, {"kind", "user"}, {"visibility", "private"}}),
                   owner.token)
                  .status,
              201);
    ASSERT_EQ(call("POST", "/rest/v1/project_files",
                   jsonBytes(Json{{"id", "team:INSTRUCTIONS.md"}, {"project_id", "team"}, {"path", "INSTRUCTIONS.md"}, {"content", "team rules"}}),
                   owner.token)
                  .status,
              201);
    const auto rpc = [this](const char *name, const Json &args, const User &who) {
        return call("POST", QStringLiteral("/rest/v1/rpc/") + QString::fromLatin1(name), jsonBytes(args), who.token);
    };
    const Json invitation{{"p_owner_id", toStd(owner.id)}, {"p_project_id", "team"}};
    const auto invite = [&](const User &who, const char *role) {
        return rpc("invite_project_member", Json{{"p_project_id", "team"}, {"p_member_id", toStd(who.id)}, {"p_role", role}}, owner).status;
    };
    // What of the owner's project the user reaches: its row, its files, the user's membership,
    // and whether a file written under the owner is taken.
    const auto reach = [&](const User &who) {
        const Json ownerFile{{"id", "team:rules/x.md"}, {"user_id", toStd(owner.id)}, {"project_id", "team"}, {"path", "rules/x.md"},
                             {"content", toStd(QStringLiteral("by ") + who.name)}};
        return QStringLiteral("projects %1, files %2, memberships %3, members %4, write %5")
            .arg(call("GET", "/rest/v1/projects?user_id=eq." + owner.id, {}, who.token).jsonBody().size())
            .arg(call("GET", "/rest/v1/project_files?user_id=eq." + owner.id, {}, who.token).jsonBody().size())
            .arg(call("GET", "/rest/v1/project_members", {}, who.token).jsonBody().size())
            .arg(rpc("list_project_members", Json{{"p_project_id", "team"}}, who).status)
            .arg(call("POST", "/rest/v1/project_files", jsonBytes(ownerFile), who.token, "resolution=merge-duplicates").status);
    };
    const QString nothing = QStringLiteral("projects 0, files 0, memberships 0, members 403, write 403");

    ASSERT_EQ(invite(member, "write"), 200);
    ASSERT_EQ(invite(reader, "read"), 200);
    EXPECT_EQ(reach(member), nothing);
    // The invitee sees the invitation through the procedure; the owner sees the waiting row.
    const Json waiting = rpc("list_project_invitations", Json::object(), member).jsonBody();
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
    EXPECT_EQ(jsonString(waiting[0], "owner_id"), owner.id);
    EXPECT_EQ(jsonString(waiting[0], "project_id"), "team");
    EXPECT_EQ(jsonString(waiting[0], "project_name"), "Team");
    EXPECT_EQ(jsonString(waiting[0], "role"), "write");
    EXPECT_EQ(call("GET", "/rest/v1/project_members?user_id=eq." + member.id, {}, owner.token).jsonBody().size(), 1u);
    EXPECT_EQ(rpc("list_project_members", Json{{"p_project_id", "team"}}, owner).jsonBody(), Json::array());
    // The owner's members dialog lists whom the invitations went to; nobody else learns it.
    const auto pendingOf = [&](const User &who) {
        QStringList out;
        const auto answer = rpc("list_pending_project_members", Json{{"p_project_id", "team"}}, who);
        if (answer.status != 200) return QStringLiteral("status %1").arg(answer.status);
        for (const Json &m : answer.jsonBody()) out << jsonString(m, "member_id") + u' ' + jsonString(m, "role");
        out.sort();
        return out.join(u',');
    };
    QStringList bothPending{member.id + QStringLiteral(" write"), reader.id + QStringLiteral(" read")};
    bothPending.sort();
    EXPECT_EQ(pendingOf(owner), bothPending.join(u','));
    EXPECT_EQ(pendingOf(member), QStringLiteral("status 403"));
    EXPECT_EQ(pendingOf(second), QStringLiteral("status 403"));
    // No one answers another user's invitation; leaving does not answer it either.
    EXPECT_EQ(rpc("list_project_invitations", Json::object(), second).jsonBody(), Json::array());
    EXPECT_EQ(rpc("accept_project_invitation", invitation, second).status, 404);
    rpc("leave_project", Json{{"p_project_id", "team"}, {"p_owner_id", toStd(owner.id)}}, member);
    EXPECT_EQ(rpc("list_project_invitations", Json::object(), member).jsonBody().size(), 1u);

    // Accepted: the member reaches the project, once.
    EXPECT_EQ(rpc("accept_project_invitation", invitation, member).status, 200);
    EXPECT_EQ(reach(member), QStringLiteral("projects 1, files 1, memberships 1, members 200, write 201"));
    EXPECT_EQ(rpc("list_project_invitations", Json::object(), member).jsonBody(), Json::array());
    EXPECT_EQ(rpc("accept_project_invitation", invitation, member).status, 404);
    EXPECT_EQ(pendingOf(owner), reader.id + QStringLiteral(" read")) << "an accepted invitation is a member, no longer pending";
    EXPECT_EQ(pendingOf(member), QStringLiteral("status 403")) << "a member does not see the owner's invitations";
    // Inviting a member again changes the role only.
    ASSERT_EQ(invite(member, "read"), 200);
    EXPECT_EQ(reach(member), QStringLiteral("projects 1, files 2, memberships 1, members 200, write 403"));

    // Declined: the invitation is gone and gave nothing; a new one asks again, a day later.
    EXPECT_EQ(rpc("decline_project_invitation", invitation, reader).status, 200);
    EXPECT_EQ(pendingOf(owner), QString()) << "a declined invitation is no longer pending";
    EXPECT_EQ(rpc("list_project_invitations", Json::object(), reader).jsonBody(), Json::array());
    EXPECT_EQ(reach(reader), nothing);
    EXPECT_EQ(rpc("accept_project_invitation", invitation, reader).status, 404);
    EXPECT_EQ(rpc("decline_project_invitation", invitation, reader).status, 404);
    EXPECT_EQ(invite(reader, "read"), 400);
    EXPECT_EQ(rpc("list_project_invitations", Json::object(), reader).jsonBody(), Json::array());
    const Json declined = asService("GET", "/rest/v1/project_members?user_id=eq." + reader.id).jsonBody().at(0);
    Json dayOld = declined;
    dayOld["declined_at"] = toStd(timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - 25 * 3600 * 1000LL));
    service->rows().write(*service->tables().find(QStringLiteral("project_members")), dayOld, std::optional<Json>(declined), false);
    ASSERT_EQ(invite(reader, "read"), 200);
    EXPECT_EQ(rpc("list_project_invitations", Json::object(), reader).jsonBody().size(), 1u);
    EXPECT_EQ(reach(reader), nothing);

    // A member the owner removed and invites again is asked again.
    rpc("remove_project_member", Json{{"p_project_id", "team"}, {"p_member_id", toStd(member.id)}}, owner);
    ASSERT_EQ(invite(member, "write"), 200);
    EXPECT_EQ(call("GET", "/rest/v1/project_files?user_id=eq." + owner.id, {}, member.token).jsonBody(), Json::array());
}

// An invitee may decline an owner for good; leaving names the owner, so a project of the same
// id that another owner shares stays joined; a member's write that meets an id of the owner's
// other projects is refused like any other write, telling nothing of what is there.
TEST_F(AccessProbeTest, AnInviteeRefusesAnOwnerAndLeavingAndWritingStayInTheirProject) {
    const auto rpc = [this](const char *name, const Json &args, const User &who) {
        return call("POST", QStringLiteral("/rest/v1/rpc/") + QString::fromLatin1(name), jsonBytes(args), who.token);
    };
    for (const User *u : {&owner, &second})
        for (const char *id : {"team", "plans"})
            ASSERT_EQ(call("POST", "/rest/v1/projects", jsonBytes(Json{{"id", id}, {"name", "P"}, {"kind", "user"}, {"visibility", "private"}}),
                           u->token)
                          .status,
                      201);
    // The owner's private project "secret" holds a file the member must learn nothing of.
    ASSERT_EQ(call("POST", "/rest/v1/projects", jsonBytes(Json{{"id", "secret"}, {"name", "S"}, {"kind", "user"}, {"visibility", "private"}}),
                   owner.token)
                  .status,
              201);
    ASSERT_EQ(call("POST", "/rest/v1/project_files",
                   jsonBytes(Json{{"id", "secret:INSTRUCTIONS.md"}, {"project_id", "secret"}, {"path", "INSTRUCTIONS.md"}, {"content", "hidden"}}),
                   owner.token)
                  .status,
              201);
    const auto invite = [&](const User &from, const char *project) {
        return rpc("invite_project_member", Json{{"p_project_id", project}, {"p_member_id", toStd(member.id)}, {"p_role", "write"}}, from).status;
    };
    const auto invitations = [&] { return rpc("list_project_invitations", Json::object(), member).jsonBody().size(); };
    // The member joins "team" of both owners.
    for (const User *u : {&owner, &second}) {
        ASSERT_EQ(invite(*u, "team"), 200);
        ASSERT_EQ(rpc("accept_project_invitation", Json{{"p_owner_id", toStd(u->id)}, {"p_project_id", "team"}}, member).status, 200);
    }

    // Writes under the owner in "team": an id of the owner's private project answers 403, as an
    // id of another user's would; an id of "team" itself is the member's to write.
    const struct {
        const char *what;
        const char *id;
        const char *prefer;
        int status;
    } writes[] = {
        {"an id of the private project, inserted", "secret:INSTRUCTIONS.md", "", 403},
        {"an id of the private project, merged", "secret:INSTRUCTIONS.md", "resolution=merge-duplicates", 403},
        {"an id of the private project, ignored", "secret:INSTRUCTIONS.md", "resolution=ignore-duplicates", 403},
        {"a new id of the shared project", "team:rules/a.md", "", 201},
        {"the same id again", "team:rules/a.md", "", 409},
    };
    for (const auto &w : writes) {
        SCOPED_TRACE(w.what);
        const Json row{{"id", w.id}, {"user_id", toStd(owner.id)}, {"project_id", "team"}, {"path", "rules/a.md"}, {"content", "by member"}};
        const auto r = call("POST", "/rest/v1/project_files", jsonBytes(row), member.token, w.prefer);
        EXPECT_EQ(r.status, w.status) << r.body.toStdString();
        EXPECT_FALSE(r.body.contains("secret")) << r.body.toStdString();
    }
    EXPECT_EQ(asService("GET", "/rest/v1/project_files?select=content&id=eq.secret:INSTRUCTIONS.md").jsonBody()[0]["content"], "hidden");

    // Leaving names the owner: the second user's "team" stays joined; without an owner nothing
    // is left.
    EXPECT_EQ(rpc("leave_project", Json{{"p_project_id", "team"}}, member).status, 400);
    EXPECT_EQ(rpc("leave_project", Json{{"p_project_id", "team"}, {"p_owner_id", toStd(owner.id)}}, member).status, 200);
    EXPECT_EQ(rpc("list_project_members", Json{{"p_project_id", "team"}}, owner).jsonBody(), Json::array());
    EXPECT_EQ(rpc("list_project_members", Json{{"p_project_id", "team"}}, second).jsonBody().size(), 1u);

    // Declined for good: the owner's other waiting invitation goes too, and none comes again,
    // to any project; the second owner still invites.
    ASSERT_EQ(invite(owner, "team"), 200);
    ASSERT_EQ(invite(owner, "plans"), 200);
    ASSERT_EQ(invitations(), 2u);
    EXPECT_EQ(rpc("decline_project_invitation", Json{{"p_owner_id", toStd(owner.id)}, {"p_project_id", "team"}, {"p_refuse_owner", "yes"}}, member)
                  .status,
              400);
    EXPECT_EQ(rpc("decline_project_invitation", Json{{"p_owner_id", toStd(owner.id)}, {"p_project_id", "team"}, {"p_refuse_owner", true}}, member)
                  .status,
              200);
    EXPECT_EQ(invitations(), 0u);
    for (const char *project : {"team", "plans", "secret"}) {
        SCOPED_TRACE(project);
        EXPECT_EQ(invite(owner, project), 403);
    }
    EXPECT_EQ(invitations(), 0u);
    EXPECT_EQ(invite(second, "plans"), 200);
    EXPECT_EQ(invitations(), 1u);
}

// A member who may write the owner's project files changes them in place and never moves one to
// another owner: the file left the owner's project without a trace (no tombstone for the owner's
// devices) and stayed the member's after the member was removed.
TEST_F(AccessProbeTest, AWriteMemberNeverMovesTheOwnersFileToAnotherOwner) {
    const auto rpc = [this](const char *name, const Json &args, const User &who) {
        return call("POST", QStringLiteral("/rest/v1/rpc/") + QString::fromLatin1(name), jsonBytes(args), who.token);
    };
    for (const User *u : {&owner, &member})
        ASSERT_EQ(call("POST", "/rest/v1/projects", jsonBytes(Json{{"id", "team"}, {"name", "T"}, {"kind", "user"}, {"visibility", "private"}}),
                       u->token)
                      .status,
                  201);
    ASSERT_EQ(rpc("invite_project_member", Json{{"p_project_id", "team"}, {"p_member_id", toStd(member.id)}, {"p_role", "write"}}, owner).status,
              200);
    ASSERT_EQ(rpc("accept_project_invitation", Json{{"p_owner_id", toStd(owner.id)}, {"p_project_id", "team"}}, member).status, 200);
    const Json file{{"id", "team:a.md"}, {"project_id", "team"}, {"path", "a.md"}, {"content", "owner's text"}};
    ASSERT_EQ(call("POST", "/rest/v1/project_files", jsonBytes(file), owner.token).status, 201);
    const QString ownersFile = QStringLiteral("/rest/v1/project_files?id=eq.team:a.md&user_id=eq.") + owner.id;

    const struct {
        const char *what;
        Json patch;
    } moves[] = {
        {"to the member", Json{{"user_id", toStd(member.id)}}},
        {"to the member, in another project", Json{{"user_id", toStd(member.id)}, {"project_id", "other"}, {"id", "other:a.md"}}},
        {"to a third user", Json{{"user_id", toStd(second.id)}}},
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.what);
        const auto r = call("PATCH", ownersFile, jsonBytes(m.patch), member.token, "return=representation");
        EXPECT_EQ(r.status, 403) << r.body.toStdString();
        const Json stored = asService("GET", "/rest/v1/project_files?select=user_id,content&id=eq.team:a.md").jsonBody();
        EXPECT_EQ(stored, Json::array({Json{{"user_id", toStd(owner.id)}, {"content", "owner's text"}}})) << stored.dump();
    }
    // The owner moves nothing either (every write of a user is in that user's name).
    EXPECT_EQ(call("PATCH", ownersFile, jsonBytes(Json{{"user_id", toStd(member.id)}}), owner.token).status, 403);
    // Changed in place, the file is the member's to write.
    const auto edited = call("PATCH", ownersFile, jsonBytes(Json{{"user_id", toStd(owner.id)}, {"content", "member's text"}}), member.token,
                             "return=representation");
    EXPECT_EQ(edited.status, 200) << edited.body.toStdString();
    EXPECT_EQ(asService("GET", "/rest/v1/project_files?select=content&id=eq.team:a.md").jsonBody(), Json::array({Json{{"content", "member's text"}}}));
}

// The sandbox ids ("default-sandbox", and the empty id that falls to the sandbox) name every
// user's own sandbox: no user project carries one, and none is shared, whatever its kind says.
TEST_F(AccessProbeTest, SandboxIdsAreRefusedByTheirId) {
    for (const char *id : {"default-sandbox", ""}) {
        SCOPED_TRACE(std::string("id \"") + id + "\"");
        const auto asUserProject = call("POST", "/rest/v1/projects",
                                        jsonBytes(Json{{"id", id}, {"name", "Mine"}, {"kind", "code"}, {"visibility", "private"}}), second.token);
        EXPECT_EQ(asUserProject.status, 400) << asUserProject.body.toStdString();
        EXPECT_EQ(jsonString(asUserProject.jsonBody(), "code"), "23514");
    }
    // The sandbox's own row is taken; a later change of its kind is not.
    ASSERT_EQ(call("POST", "/rest/v1/projects",
                   jsonBytes(Json{{"id", "default-sandbox"}, {"name", "Sandbox"}, {"kind", "sandbox"}, {"visibility", "private"}}),
                   second.token)
                  .status,
              201);
    EXPECT_EQ(call("PATCH", "/rest/v1/projects?id=eq.default-sandbox", R"({"kind":"user"})", second.token).status, 400);
    // A user project of that id stored before this rule is not shared either.
    service->rows().insertAsService(QStringLiteral("projects"), Json{{"id", "default-sandbox"}, {"user_id", toStd(owner.id)},
                                                                     {"name", "Team"}, {"kind", "user"}, {"visibility", "private"}});
    const auto invited = call("POST", "/rest/v1/rpc/invite_project_member",
                              jsonBytes(Json{{"p_project_id", "default-sandbox"}, {"p_member_id", toStd(member.id)}, {"p_role", "write"}}),
                              owner.token);
    EXPECT_EQ(invited.status, 400) << invited.body.toStdString();
    EXPECT_EQ(call("POST", "/rest/v1/rpc/list_project_invitations", "{}", member.token).jsonBody(), Json::array());
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
