/*
 * Drives the backend with input of the wrong kind, too deep, too large, repeated at once or
 * randomly mutated, and checks both the answer and that ordinary work still succeeds afterwards.
 * Every test starts from a fixture that registers a notes table and then listens. Requests travel
 * over loopback through http, over a web socket through Socket, or in process through direct and
 * atOnce, which skip the network. A Socket gathers what arrives in an inbox, where a reply is
 * found by the ref its frame carried. Limits are tried on both sides where it matters, so that a
 * limit grown too strict fails as well as one that is missing.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>

#include <random>
#include <set>

#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

// Works on bytes alone, so the text can be far deeper than a JSON library would build. nested(2,
// "7") gives [[7]], and with no inner text nested(2) gives [[]], which is still valid JSON.
QByteArray nested(int depth, const QByteArray &inner = {}) { return QByteArray(depth, '[') + inner + QByteArray(depth, ']'); }

/// An "or" filter whose groups nest `depth` levels: "(or(or(...(n.eq.1)...)))".
QString nestedOr(int depth) {
    // The outer bracket counts as the first level, since the query key "or" already opens that
    // group; this is why "or(" repeats depth - 1 times against depth closing brackets. A depth of
    // 1 gives (n.eq.1) and a depth of 3 gives (or(or(n.eq.1))). The depth must be at least 1.
    return QStringLiteral("(") + QStringLiteral("or(").repeated(depth - 1) + QStringLiteral("n.eq.1") +
           QStringLiteral(")").repeated(depth);
}

/// A synced table of each user's own rows, keyed by its owner and an `id` of type `idType`.
void registerOwnRows(BackendService &service, const QString &name, ColumnType idType, std::vector<ColumnSpec> columns) {
    TableSpec t;
    t.name = name;
    // Both columns have defaults, so a client may leave them out: a row sent as {} gets a new id
    // and belongs to its caller. The batch case of the number test relies on this.
    t.columns = {{QStringLiteral("id"), idType, ColumnDefault::NewUuid, false},
                 {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false}};
    t.columns.insert(t.columns.end(), columns.begin(), columns.end());
    // The owner is part of the key, so two users can each hold a row of the same id.
    t.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    t.ownerColumn = QStringLiteral("user_id");
    t.synced = true;
    service.tables().add(std::move(t));
}

/// A reply frame of either protocol, read the same way.
struct Reply {
    QString ref;
    QString status;
    QString reason;
};

// What any client holding the publishable key can send: frames, filters and bodies of the
// wrong kind, too deep or too large. The backend (a real server on loopback) answers each with
// an error and goes on serving.
class HostileInputTest : public test::BackendServiceFixture {
protected:
    // ASSERT macros return from the function they stand in and no further. The wrapper ends this
    // SetUp too when the base one or listen() fails, so that no later step uses a service that did
    // not start.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BackendServiceFixture::SetUp());
        // The notes table is registered before listening, so it is there from the first request
        // on. Its two columns serve different ends: n for filters and numbers, doc for JSON of
        // whatever shape and depth.
        test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}, {QStringLiteral("doc"), ColumnType::Json}});
        ASSERT_NO_FATAL_FAILURE(listen());
    }

    /// The same request handled in process: fast enough for thousands of fuzzed requests.
    HttpResponse direct(const QByteArray &method, const QString &path, const QByteArray &rawQuery, const QByteArray &body,
                        const QString &token) {
        HttpRequest r = request(method, path, body, token);
        // The query is parsed here from raw bytes instead of being passed as part of the path, so
        // stray separators, brackets or backslashes left by a mutation reach the parser just as
        // they are.
        r.query = parseQueryString(rawQuery);
        r.headers.insert("content-type", "application/json");
        return handle(r);
    }

    // Returns the new user's id and access token, in that order. A failed sign-up is reported with
    // EXPECT because ASSERT cannot be used in a function that returns a value; the test then runs
    // on with whatever the answer held. Each call within a test needs an e-mail of its own.
    std::pair<QString, QString> signUp(const QString &email) {
        const auto r = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token")};
    }

    /// A normal request still gets its normal answer.
    void expectServing(const QString &token) {
        const auto r = http("GET", "/rest/v1/notes?select=id,n", {}, token);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_TRUE(r.jsonBody().is_array());
    }

    // One client connection and all it has received. The inbox is never emptied, which is harmless
    // to lookups because every ref made by send is new. The receiving callback keeps a pointer to
    // the inbox, so a Socket must not be moved or copied once it is connected; openSocket
    // therefore hands it out on the heap.
    struct Socket {
        std::unique_ptr<QWebSocket> socket;
        std::vector<Json> inbox;
        // Chooses the frame form for both sending and reading: false for objects with named
        // members, true for arrays of five elements. It has to match the protocol version the
        // socket was opened with.
        bool arrays = false;
        int nextRef = 1;

        void sendRaw(const QByteArray &text) { socket->sendTextMessage(QString::fromUtf8(text)); }
        /// Sends a frame of the socket's protocol with `payload` written as given; returns its ref.
        QString send(const QByteArray &topic, const QByteArray &event, const QByteArray &payload) {
            // Refs of their own, apart from any a fuzzed frame may carry.
            const QByteArray ref = "t" + QByteArray::number(nextRef++);
            // The payload is spliced in without quoting, so a test can put a bare 5 or broken text
            // there. The array form carries the ref twice, as join ref and as message ref: the
            // first heartbeat reads ["t1","t1","phoenix","heartbeat",{}].
            if (arrays) sendRaw("[\"" + ref + "\",\"" + ref + "\",\"" + topic + "\",\"" + event + "\"," + payload + "]");
            else sendRaw("{\"topic\":\"" + topic + "\",\"event\":\"" + event + "\",\"payload\":" + payload + ",\"ref\":\"" + ref + "\"}");
            return QString::fromLatin1(ref);
        }
        // Scans the inbox from the oldest message and returns the first phx_reply with this ref.
        // Broadcasts, change events and replies to other frames are passed over, so a test need
        // not care what else arrives in between.
        std::optional<Reply> replyTo(const QString &ref) const {
            for (const auto &m : inbox) {
                // The size test comes before the indexing: an array message that is not five
                // elements long yields null for both event and ref, matches nothing, and is never
                // read at index 3 or 4.
                const Json event = arrays ? (m.is_array() && m.size() == 5 ? m[3] : Json()) : m.value("event", Json());
                const Json r = arrays ? (m.is_array() && m.size() == 5 ? m[1] : Json()) : m.value("ref", Json());
                if (event != "phx_reply" || r != ref.toStdString()) continue;
                const Json &payload = arrays ? m[4] : m["payload"];
                return Reply{ref, jsonString(payload, "status"), jsonString(payload["response"], "reason")};
            }
            return std::nullopt;
        }
        // An empty result means that no reply came within the wait, which is different from a
        // reply with status "error". The inbox is searched again after the wait, so a reply that
        // made the wait end is the one returned.
        std::optional<Reply> awaitReply(const QString &ref) const {
            test::spinUntil([&] { return replyTo(ref).has_value(); }, 10000);
            return replyTo(ref);
        }
    };

    std::unique_ptr<Socket> openSocket(bool arrays) {
        auto s = std::make_unique<Socket>();
        s->arrays = arrays;
        // The callback takes the address of the inbox inside the heap object. Returning the
        // unique_ptr moves the pointer and not the Socket, so the address stays valid for as long
        // as the caller keeps the result.
        auto *inbox = &s->inbox;
        // A message that does not parse is kept as a null entry rather than dropped, so the inbox
        // has one entry for each message received.
        s->socket = connectRealtime(arrays ? "2.0.0" : "1.0.0",
                                    [inbox](const QString &text) { inbox->push_back(parseJson(text).value_or(Json())); });
        return s;
    }

    /// The hub still answers: a heartbeat and a well-formed join both succeed.
    void expectHubServing(Socket &s) {
        // Looks at the connection first: if the hub had answered bad input by closing it, the
        // sends below would merely time out and hide the cause.
        ASSERT_EQ(s.socket->state(), QAbstractSocket::ConnectedState);
        // A heartbeat needs no joined channel, so it shows that the connection itself is being
        // read. The join after it goes further, through the config parsing and the subscription to
        // a table.
        const auto beat = s.awaitReply(s.send("phoenix", "heartbeat", "{}"));
        ASSERT_TRUE(beat);
        EXPECT_EQ(beat->status, "ok");
        const auto joined = s.awaitReply(s.send("realtime:fine", "phx_join",
                                                R"({"config":{"broadcast":{"self":true},"presence":{"key":"k"},)"
                                                R"("postgres_changes":[{"event":"*","schema":"public","table":"notes"}]}})"));
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->status, "ok") << joined->reason.toStdString();
    }

};

TEST_F(HostileInputTest, RealtimeFramesOfTheWrongKindAreRefusedAndTheHubGoesOn) {
    // Each payload has one value of the wrong kind, from the payload itself down to members deep
    // inside config. The reasons are compared word for word, so changing a message in the hub
    // means changing it here.
    const struct {
        const char *payload;
        const char *reason;
    } joins[] = {
        {"5", "payload must be an object"},
        {R"("x")", "payload must be an object"},
        {R"({"config":5})", "config must be an object"},
        {R"({"config":{"broadcast":5}})", "config.broadcast must be an object"},
        {R"({"config":{"broadcast":{"self":"yes"}}})", "config.broadcast.self must be a boolean"},
        {R"({"config":{"presence":5}})", "config.presence must be an object"},
        {R"({"config":{"presence":{"key":[1]}}})", "config.presence.key must be a string"},
        {R"({"config":{"postgres_changes":5}})", "config.postgres_changes must be an array"},
        {R"({"config":{"postgres_changes":[5]}})", "every postgres_changes entry must be an object"},
        {R"({"config":{"postgres_changes":[{"table":5}]}})", "postgres_changes.table must be a string"},
        {R"({"access_token":{"a":1}})", "access_token must be a string"},
    };
    for (const bool arrays : {false, true}) {
        SCOPED_TRACE(arrays ? "protocol 2.0.0" : "protocol 1.0.0");
        auto s = openSocket(arrays);
        for (const auto &c : joins) {
            SCOPED_TRACE(c.payload);
            // All refused joins use the same topic. Each reply is still matched to its own
            // attempt, because send gives every frame a new ref.
            const auto reply = s->awaitReply(s->send("realtime:x", "phx_join", c.payload));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, "error");
            EXPECT_EQ(reply->reason, c.reason);
        }
        // Other events of a joined channel read their payload too.
        ASSERT_EQ(s->awaitReply(s->send("realtime:p", "phx_join", "{}"))->status, "ok");
        // A presence is a device's few words: one of 20 KB is refused.
        const QByteArray large = R"({"event":"track","payload":{"name":")" + QByteArray(20 * 1024, 'n') + "\"}}";
        // The fourth case is accepted on purpose: what a device tracks may be any JSON value, even
        // a bare 5. What must hold is that the outer payload is an object, that event is a string
        // and that the whole is small.
        const struct {
            QByteArray payload;
            const char *status;
        } presences[] = {{"5", "error"}, {"[]", "error"}, {R"({"event":5})", "error"}, {R"({"event":"track","payload":5})", "ok"},
                         {large, "error"}, {R"({"event":"track","payload":{"name":"laptop"}})", "ok"}};
        for (const auto &c : presences) {
            // Cut to 60 bytes so that a failure does not print the whole 20 KB payload.
            SCOPED_TRACE(c.payload.left(60).toStdString());
            const auto reply = s->awaitReply(s->send("realtime:p", "presence", c.payload));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
        }
        // A frame nested 100,000 deep is refused unread; the connection stays.
        s->sendRaw(arrays ? "[\"d\",\"d\",\"realtime:x\",\"phx_join\"," + nested(100000) + "]"
                          : "{\"topic\":\"realtime:x\",\"event\":\"phx_join\",\"payload\":" + nested(100000) + ",\"ref\":\"d\"}");
        // Runs before the check on "d" for a reason: its heartbeat and join are sent after the
        // deep frame on the same connection, so by the time both are answered the deep frame has
        // had its turn.
        expectHubServing(*s);
        // No reply is expected at all, not even an error: the ref lies inside the frame that was
        // refused unread, so there is nothing to address an answer to. The name "d" cannot clash
        // with the refs made by send, which are "t" and a number.
        EXPECT_FALSE(s->replyTo(QStringLiteral("d")));
    }
}

// Every access token carries its user's metadata, and a request's head holds 64 KB: a sign-up
// with more metadata than a head can carry is refused, rather than made into an account whose
// every request is then refused for the size of its token.
TEST_F(HostileInputTest, SignUpMetadataStaysSmallEnoughForItsTokensToBeSent) {
    // The sizes 16,000 and 17,000 enclose the limit closely from both sides; the larger ones show
    // that refusal continues well beyond it. The limit may move between those two without touching
    // this table.
    const struct {
        const char *what;
        qsizetype bytes;  // of the one text in the metadata
        int status;
    } cases[] = {
        {"a user name", 0, 200},
        {"16,000 bytes", 16000, 200},
        {"17,000 bytes", 17000, 400},
        {"60,000 bytes", 60000, 400},
        {"a megabyte", 1 << 20, 400},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case signs up under its own address, meta-1, meta-2 and so on, so an account made
        // by one case cannot make the next one fail as a duplicate.
        const QString email = QStringLiteral("meta-%1@example.com").arg(++n);
        Json data{{"username", QStringLiteral("meta_%1").arg(n).toStdString()}};
        if (c.bytes > 0) data["note"] = std::string(size_t(c.bytes), 'm');
        const auto r = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", toStd(email)}, {"password", "password-1"}, {"data", data}}));
        ASSERT_EQ(r.status, c.status) << r.body.left(300).toStdString();
        if (c.status == 200) {
            // The token just issued is sent back over loopback in a real request head. This is
            // what shows that 16,000 bytes of metadata still fit; handling the request in process
            // would not put the head to the test.
            expectServing(jsonString(r.jsonBody(), "access_token"));
        } else {
            EXPECT_EQ(jsonString(r.jsonBody(), "error_code"), "validation_failed");
            // No account was made: the e-mail signs up once the metadata is small.
            const auto again = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", toStd(email)}, {"password", "password-1"}}));
            EXPECT_EQ(again.status, 200) << again.body.toStdString();
        }
    }
}

// The same over-deep value is sent as a whole body, inside a sign-up and inside an update, since
// each is answered by different code: the table API reports PGRST102 in "code", the auth API
// bad_json in "error_code".
TEST_F(HostileInputTest, BodiesNestedTooDeepAreRefusedAndTheNextRequestServed) {
    const auto [userId, token] = signUp("deep@example.com");
    const QByteArray deep = nested(100000);

    const auto insert = http("POST", "/rest/v1/notes", deep, token);
    EXPECT_EQ(insert.status, 400);
    EXPECT_EQ(insert.jsonBody()["code"], "PGRST102");
    const auto signup = http("POST", "/auth/v1/signup", R"({"email":"d2@example.com","password":"password-1","data":)" + deep + "}");
    EXPECT_EQ(signup.status, 400);
    EXPECT_EQ(signup.jsonBody()["error_code"], "bad_json");
    // No row has n = 1 yet, as the insert above was refused. The update gets 400 all the same, so
    // the body is judged whether or not the filter matches something.
    EXPECT_EQ(http("PATCH", "/rest/v1/notes?n=eq.1", "{\"doc\":" + deep + "}", token).status, 400);
    expectServing(token);

    // Deep but within the limit: stored and read back whole.
    const QByteArray fine = "{\"n\":1,\"doc\":" + nested(200, "7") + "}";
    const auto stored = http("POST", "/rest/v1/notes", fine, token);
    ASSERT_EQ(stored.status, 201) << stored.body.left(300).toStdString();
    const auto read = http("GET", "/rest/v1/notes?select=doc&n=eq.1", {}, token);
    ASSERT_EQ(read.status, 200);
    // Compared as text, so a lost or added level shows even though both values would still be
    // valid JSON.
    EXPECT_EQ(jsonBytes(read.jsonBody()[0]["doc"]), nested(200, "7"));
}

TEST_F(HostileInputTest, FiltersPastTheLimitsGetA400AndTheNextRequestIsServed) {
    const auto [userId, token] = signUp("filters@example.com");
    QStringList manyConditions;
    // The loop includes its upper bound and so makes kMaxFilterConditions + 1 conditions, one too
    // many. The case meant to pass drops the first with mid(1) and lands exactly on the limit.
    for (int i = 0; i <= kMaxFilterConditions; ++i) manyConditions << QStringLiteral("n.eq.%1").arg(i);
    // Nesting and condition count are each tried at the limit and one past it. The long "in" list
    // repeats two characters kMaxQueryValueChars / 2 times, which with the text around it comes
    // out a few characters over the limit; the long select is twice the limit.
    const struct {
        const char *name;
        QString key;
        QString value;
        int status;
    } cases[] = {
        {"8,000 nested groups", "or", nestedOr(8000), 400},
        {"one level past the nesting limit", "or", nestedOr(kMaxFilterDepth + 1), 400},
        {"at the nesting limit", "or", nestedOr(kMaxFilterDepth), 200},
        {"too many conditions", "or", "(" + manyConditions.join(',') + ")", 400},
        {"as many conditions as allowed", "or", "(" + manyConditions.mid(1).join(',') + ")", 200},
        {"a value past the size limit", "n", "in.(" + QStringLiteral("1,").repeated(kMaxQueryValueChars / 2) + "1)", 400},
        {"a long select", "select", QStringLiteral("n,").repeated(kMaxQueryValueChars), 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Brackets, commas and dots are left unescaped because they are the filter's own syntax,
        // and escaping them would make the long queries longer still. Everything else outside the
        // unreserved characters is percent-encoded.
        const QByteArray query = c.key.toUtf8() + '=' + QUrl::toPercentEncoding(c.value, "(),.");
        const auto r = http("GET", "/rest/v1/notes?" + query, {}, token);
        EXPECT_EQ(r.status, c.status) << r.body.left(300).toStdString();
        if (c.status == 400) {
            EXPECT_EQ(r.jsonBody()["code"], "PGRST100");
        }
        // Checked after every case and not once at the end, so a failure names the filter that
        // caused it.
        expectServing(token);
    }
}

// A number past what its column holds is refused, never stored as another number: the write
// answered 201 while the row then held a number of the other sign.
TEST_F(HostileInputTest, NumbersPastTheirColumnAreRefusedOrKeptAsWritten) {
    // Has one column of each number type, because the same text must be refused by one and kept by
    // the other: 9223372036854775808 is one past the largest signed 64-bit integer, yet is a fine
    // floating-point number.
    registerOwnRows(*service, QStringLiteral("measures"), ColumnType::Uuid,
                    {{QStringLiteral("n"), ColumnType::Integer}, {QStringLiteral("x"), ColumnType::Number}});
    const auto [userId, token] = signUp("numbers@example.com");
    // The integer cases sit at both ends of the signed 64-bit range and one step beyond. Wrapping
    // would show here: 9223372036854775808 would become -9223372036854775808, and
    // 18446744073709551615 would become -1. "3.0" is accepted for n because its value is whole.
    const struct {
        const char *column;
        const char *written;
        int status;
        double stored;  // what reads back, when written
    } cases[] = {
        {"n", "9223372036854775807", 201, 9223372036854775807.0},
        {"n", "-9223372036854775808", 201, -9223372036854775808.0},
        {"n", "3.0", 201, 3},
        {"n", "9223372036854775808", 400, 0},
        {"n", "18446744073709551615", 400, 0},
        {"n", "-9223372036854775809", 400, 0},
        {"n", "1e19", 400, 0},
        {"n", "-1e19", 400, 0},
        {"x", "9223372036854775808", 201, 9223372036854775808.0},
        {"x", "18446744073709551615", 201, 18446744073709551615.0},
        {"x", "-9223372036854775809", 201, -9223372036854775809.0},
    };
    // One row alone and rows in a batch take different ways into the store; an update a third.
    for (const char *way : {"insert", "batch", "update"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(way) + " " + c.column + " = " + c.written);
            const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
            // The number is spliced in as text. Building it through a C++ value would round or
            // wrap it before it was sent, and the test would then check its own conversion instead
            // of the backend's.
            const QByteArray cell = '"' + QByteArray(c.column) + "\":" + c.written;
            HttpResponse r;
            if (QByteArray(way) == "update") {
                // The row is first made with its id alone, leaving n and x null, so that a refused
                // update can be told from one that stored something.
                ASSERT_EQ(http("POST", "/rest/v1/measures", "{\"id\":\"" + id + "\"}", token).status, 201);
                r = http("PATCH", "/rest/v1/measures?id=eq." + id, "{" + cell + "}", token);
                // The table's 201 is the answer to an insert. For an update it stands for success
                // in general, so any status from 200 to 299 is taken.
                if (c.status == 201) {
                    EXPECT_EQ(r.status / 100, 2) << r.body.toStdString();
                } else {
                    EXPECT_EQ(r.status, c.status) << r.body.toStdString();
                }
            } else {
                const QByteArray row = "{\"id\":\"" + id + "\"," + cell + "}";
                // The empty second row makes the body a true batch of two. It gets an id of its
                // own by default, so the read by id below still finds just the row under test.
                r = http("POST", "/rest/v1/measures", QByteArray(way) == "batch" ? "[" + row + ",{}]" : row, token);
                EXPECT_EQ(r.status, c.status) << r.body.toStdString();
            }
            if (c.status == 400) {
                EXPECT_EQ(jsonString(r.jsonBody(), "code"), "22003") << r.body.toStdString();
            }
            const auto read = http("GET", "/rest/v1/measures?select=n,x&id=eq." + id, {}, token);
            ASSERT_EQ(read.status, 200);
            const Json rows = read.jsonBody();
            // A refused insert leaves no row and the loop has nothing to check; a refused update
            // leaves the row with its null. The same loop covers both.
            if (c.status != 201) {
                // Nothing written, or the row as it was before.
                for (const Json &row : rows) EXPECT_TRUE(row[c.column].is_null()) << read.body.toStdString();
                continue;
            }
            ASSERT_EQ(rows.size(), 1u) << read.body.toStdString();
            const Json value = rows[0][c.column];
            ASSERT_TRUE(value.is_number()) << read.body.toStdString();
            EXPECT_EQ(value.get<double>(), c.stored) << read.body.toStdString();
            if (QByteArray(c.column) == "n") {
                // The comparison as double above is too coarse for n: 9223372036854775807 has no
                // exact double and rounds to 9223372036854775808, so a value off by one would
                // pass. The digits are therefore compared too, with "3.0" expected back as 3.
                EXPECT_EQ(value.dump(), std::string(c.written) == "3.0" ? "3" : c.written);
            }
        }
    }
}

// A value compared by a filter of its own is the value as sent: clients send ids and paths
// there unquoted, so blanks around it or quotes of its own are part of it. Only inside a list or
// an either-or filter does a client quote a value. A delete by "k " removed the row "k".
TEST_F(HostileInputTest, AFilterValueIsComparedAsItIsSent) {
    registerOwnRows(*service, QStringLiteral("paths"), ColumnType::Text, {});
    const auto [userId, token] = signUp("paths@example.com");
    // The ids are near neighbours on purpose: trimming blanks or stripping quotes would turn
    // several of them into plain k. The last two hold the comma and the brackets that filters use
    // as syntax.
    const QStringList ids{QStringLiteral("k"), QStringLiteral(" k"), QStringLiteral("k "), QStringLiteral("\"k\""),
                          QStringLiteral("\"k"), QStringLiteral("a,b"), QStringLiteral("(p)")};
    // Sorted here so that comparing two snapshots does not depend on the order in which rows are
    // returned.
    auto stored = [&] {
        QStringList out;
        for (const Json &row : http("GET", "/rest/v1/paths?select=id", {}, token).jsonBody()) out << jsonString(row, "id");
        out.sort();
        return out;
    };
    // All rows are stored before the first filter runs. With its neighbours present, a filter that
    // matches too much returns or deletes a row that can be seen to be wrong.
    for (const QString &id : ids) ASSERT_EQ(http("POST", "/rest/v1/paths", jsonBytes(Json{{"id", toStd(id)}}), token).status, 201);
    // Backslashes are doubled before quotes are escaped; the other way round would double the
    // backslashes just added for the quotes. The id "k with its one leading quote becomes "\"k".
    auto quoted = [](QString v) { return u'"' + v.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\"")) + u'"'; };
    for (const QString &id : ids) {
        SCOPED_TRACE(id.toStdString());
        const QByteArray eq = "id=eq." + QUrl::toPercentEncoding(id);
        // Read alone, in a list and in an either-or filter: that one row.
        for (const QByteArray &query : {eq, "id=in.(" + QUrl::toPercentEncoding(quoted(id)) + ')',
                                        "or=(id.eq." + QUrl::toPercentEncoding(quoted(id)) + ')'}) {
            const auto read = http("GET", "/rest/v1/paths?select=id&" + query, {}, token);
            ASSERT_EQ(read.status, 200) << query.toStdString() << " " << read.body.toStdString();
            EXPECT_EQ(read.jsonBody(), Json::array({Json{{"id", toStd(id)}}})) << query.toStdString();
        }
        // Changed and removed alone: that one row, no other.
        const auto patched = http("PATCH", "/rest/v1/paths?" + eq, jsonBytes(Json{{"user_id", toStd(userId)}}), token);
        EXPECT_EQ(patched.status / 100, 2) << patched.body.toStdString();
        // Taken after the update and before the delete, so the comparison below concerns the
        // delete alone. The list shrinks by one id each round until nothing is left.
        QStringList left = stored();
        const auto removed = http("DELETE", "/rest/v1/paths?" + eq, {}, token);
        EXPECT_EQ(removed.status / 100, 2) << removed.body.toStdString();
        left.removeOne(id);
        // Compares the whole remaining list, which catches both failures at once: the row still
        // being there, and a neighbour having gone with it.
        EXPECT_EQ(stored().join(u'|').toStdString(), left.join(u'|').toStdString());
    }
}

// Stores a/b, which makes a a folder and b an object. Writing a would turn the folder into an
// object, and writing a/b/c would turn the object into a folder, so both must be refused as
// conflicts.
TEST_F(HostileInputTest, AnObjectNameCannotAlsoBeAFolder) {
    const auto [userId, token] = signUp("files@example.com");
    const QByteArray base = "/storage/v1/object/friend-attachments/" + userId.toLatin1();
    ASSERT_EQ(http("POST", base + "/a/b", "inner", token, "text/plain").status, 200);
    for (const QByteArray &clash : {base + "/a", base + "/a/b/c"}) {
        SCOPED_TRACE(clash.toStdString());
        // Both ways of uploading are tried, so that neither can get past the conflict the other
        // reports.
        for (const QByteArray method : {"POST", "PUT"}) {
            const auto r = http(method, clash, "outer", token, "text/plain");
            EXPECT_EQ(r.status, 409) << r.body.toStdString();
            // The status is repeated in the body as the string "409", not as a number, and the
            // comparison would fail if its kind changed.
            EXPECT_EQ(r.jsonBody()["statusCode"], "409");
            EXPECT_EQ(r.jsonBody()["error"], "Conflict");
        }
    }
    // Shows that the four refused uploads changed nothing: the first object still holds its own
    // text.
    const auto kept = http("GET", base + "/a/b", {}, token);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "inner");
}

/// Mutations of well-formed inputs: text edits that break the syntax or the kinds, values
/// swapped for values of another kind, and wrapping in many brackets.
class Mutator {
public:
    // With one seed and the same standard library a run repeats exactly, so a failure can be
    // reproduced. The generator's numbers are fixed by the standard but how the distribution uses
    // them is not, so another library may give other inputs. Adding or removing a pick shifts
    // everything drawn after it.
    explicit Mutator(std::uint32_t seed) : _rng(seed) {}

    // Returns a number from 0 to n - 1, each equally likely. n must be at least 1, since a range
    // from 0 to -1 is not allowed; callers check for empty text or containers first.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }

    // Makes one to four edits on its own copy: replace a byte, insert one, remove up to three,
    // repeat a short stretch, or cut off the rest. Nothing keeps the result valid as JSON or as a
    // filter.
    QByteArray text(QByteArray s) {
        static const QByteArray alphabet = "[]{}\",:.()0123456789-tfnul\\ eqornotin*";
        const int edits = 1 + pick(4);
        for (int i = 0; i < edits; ++i) {
            // An earlier cut can leave the text empty, so the position falls back to 0 instead of
            // asking pick for a number out of none.
            const int at = s.isEmpty() ? 0 : pick(int(s.size()));
            switch (pick(5)) {
            case 0: if (!s.isEmpty()) s[at] = alphabet[pick(int(alphabet.size()))]; break;
            case 1: s.insert(at, alphabet[pick(int(alphabet.size()))]); break;
            case 2: s.remove(at, 1 + pick(3)); break;
            // Takes up to 8 bytes and repeats them up to 50 times, so one such edit adds at most
            // 400 bytes. This is how runs of brackets or commas arise in the middle of otherwise
            // normal text.
            case 3: s.insert(at, s.mid(at, 1 + pick(8)).repeated(1 + pick(50))); break;
            default: s.truncate(at); break;
            }
        }
        return s;
    }

    Json kindSwap(Json value) {
        // Walk to a random member and replace it with a value of some other kind.
        Json *at = &value;
        // Goes one level down with a chance of two in three and stops early at a plain value or an
        // empty container. About one time in three the root itself is replaced, so wrong kinds
        // turn up at all depths.
        while ((at->is_object() || at->is_array()) && !at->empty() && pick(3) != 0) {
            auto it = at->begin();
            // Uses std::advance because the iterator may be that of an object, whose members are
            // not reached by arithmetic on the iterator.
            std::advance(it, pick(int(at->size())));
            at = &*it;
        }
        *at = anyValue();
        return value;
    }

    Json anyValue() {
        switch (pick(9)) {
        case 0: return 5;
        case 1: return "yes";
        case 2: return nullptr;
        case 3: return true;
        case 4: return Json::array({1, "a"});
        case 5: return Json{{"a", Json::object()}};
        case 6: return -1.5;
        // Makes 1 to 300 nested arrays, and falls back to null should the parser refuse that
        // depth.
        case 7: return parseJson(nested(1 + pick(300))).value_or(Json());
        default: return Json::array();
        }
    }

    QByteArray wrap(const QByteArray &s) {
        // Half the time 1 to 400 levels, around the depths that may still be accepted, and
        // otherwise 20,000 to 99,999, where recursion without a limit could exhaust the stack.
        const int depth = pick(2) ? 1 + pick(400) : 20000 + pick(80000);
        return QByteArray(depth, '[') + s + QByteArray(depth, ']');
    }

    // One quarter each goes to text edits and to wrapping, and half to swapping kinds. The last
    // yields valid JSON, so it gets past the parser to the code that reads the members. A seed
    // that does not parse is taken as an empty object.
    QByteArray mutate(const QByteArray &seed) {
        switch (pick(4)) {
        case 0: return text(seed);
        case 1: return wrap(seed);
        default: return jsonBytes(kindSwap(parseJson(seed).value_or(Json::object())));
        }
    }

private:
    std::mt19937 _rng;
};

// Devices write what they pull below their own folders by these names: the backend keeps to
// plain names (and relative paths of them), stamps the file times itself, and gives a project's
// memory file a project. Each row is written over loopback as an older or hostile client would.
TEST_F(HostileInputTest, NamesThatDevicesTurnIntoFilesArePlainAndFileTimesAreTheBackends) {
    const auto [userId, token] = signUp("names@example.com");
    auto project = [](const std::string &id) { return Json{{"id", id}, {"name", "P"}, {"kind", "user"}, {"visibility", "private"}}; };
    // The id is built from the project and the path, as in notes-1:rules/style.md, so a bad path
    // or project id appears in two columns of the same row.
    auto projectFile = [](const std::string &projectId, const std::string &path) {
        return Json{{"id", projectId + ":" + path}, {"project_id", projectId}, {"path", path}, {"content", "x"}};
    };
    // Sends a time far in the future, so a row that kept the client's time can be recognised when
    // it is read back below.
    auto note = [](const std::string &projectId, const std::string &slug) {
        return Json{{"project_id", projectId}, {"slug", slug}, {"content", "x"}, {"mtime", "2099-01-01T00:00:00.000Z"}};
    };
    auto agentFile = [](const std::string &scope, const std::string &projectId, const std::string &agent, const std::string &file) {
        return Json{{"scope", scope}, {"project_id", projectId}, {"agent_type", agent}, {"file_name", file}, {"content", "x"},
                    {"mtime", "2099-01-01T00:00:00.000Z"}};
    };
    // The length is given because a string built from the literal alone would end at the NUL and
    // be just "a", a perfectly plain name.
    const std::string nul("a\0b", 3);
    // The order matters: the first case creates the project notes-1, which the later files and
    // notes name. Accepted rows stand among the refused ones for each table, so a rule that
    // refused everything would fail too.
    const struct {
        const char *what;
        const char *table;
        Json row;
        int status;
    } cases[] = {
        {"a project id", "projects", project("notes-1"), 201},
        {"a project id of \"..\"", "projects", project(".."), 400},
        {"a project id with a slash", "projects", project("a/b"), 400},
        {"a project id with a NUL", "projects", project(nul), 400},
        {"a project id of 5,000 characters", "projects", project(std::string(5000, 'p')), 400},
        // Ids a common file system takes for another name: each would be a second folder of one.
        {"a sandbox id after a space", "projects", project(" default-sandbox"), 400},
        {"a sandbox id in capitals", "projects", project("Default-Sandbox"), 400},
        {"the sandbox in capitals, as a sandbox", "projects", Json{{"id", "DEFAULT-SANDBOX"}, {"name", "S"}, {"kind", "sandbox"}, {"visibility", "private"}}, 400},
        {"the sandbox", "projects", Json{{"id", "default-sandbox"}, {"name", "S"}, {"kind", "sandbox"}, {"visibility", "private"}}, 201},
        {"\"..\" between spaces", "projects", project(" .. "), 400},
        {"\"..\" and a space", "projects", project(".. "), 400},
        {"three dots", "projects", project("..."), 400},
        {"a trailing dot", "projects", project("notes."), 400},
        {"a device name", "projects", project("con"), 400},
        {"a device name in capitals with an extension", "projects", project("COM1.txt"), 400},
        {"a device name with a superscript digit", "projects", project("lpt\u00B9"), 400},
        {"a division slash", "projects", project("..\u2215x"), 400},
        {"a fullwidth solidus", "projects", project("a\uFF0Fb"), 400},
        {"an id with dots inside", "projects", project("v1.2-notes"), 201},
        {"a project file of a device-named project", "project_files", projectFile("nul", "INSTRUCTIONS.md"), 400},
        {"a project file", "project_files", projectFile("notes-1", "rules/style.md"), 201},
        {"a project file leaving its folder", "project_files", projectFile("notes-1", "../../.bashrc"), 400},
        {"a project file at an absolute path", "project_files", projectFile("notes-1", "/etc/passwd"), 400},
        {"a project file with an empty segment", "project_files", projectFile("notes-1", "rules//a.md"), 400},
        {"a project file with a backslash", "project_files", projectFile("notes-1", "rules\\..\\a.md"), 400},
        {"a project file of a project id \"..\"", "project_files", projectFile("..", "INSTRUCTIONS.md"), 400},
        {"a memory note", "cc_user_memories", note("notes-1", "coffee"), 201},
        {"a memory note named \"..\"", "cc_user_memories", note("notes-1", ".."), 400},
        {"a memory note with a colon", "cc_user_memories", note("notes-1", "c:x"), 400},
        {"a memory note of project \"a/b\"", "cc_user_memories", note("a/b", "coffee"), 400},
        {"a user's agent memory file", "cc_agent_memory_files", agentFile("user", "__global__", "reviewer", "MEMORY.md"), 201},
        {"a project's agent memory file", "cc_agent_memory_files", agentFile("project", "notes-1", "reviewer", "MEMORY.md"), 201},
        {"a project's agent memory file without project", "cc_agent_memory_files", agentFile("project", "", "reviewer", "b.md"), 400},
        {"an agent memory file of an unknown scope", "cc_agent_memory_files", agentFile("world", "notes-1", "reviewer", "c.md"), 400},
        {"an agent type of \"..\"", "cc_agent_memory_files", agentFile("project", "notes-1", "..", "d.md"), 400},
        {"an agent memory file \"a/b\"", "cc_agent_memory_files", agentFile("project", "notes-1", "reviewer", "a/b"), 400},
        {"an agent memory file with a NUL", "cc_agent_memory_files", agentFile("project", "notes-1", "reviewer", nul), 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = http("POST", "/rest/v1/" + QByteArray(c.table), jsonBytes(c.row), token);
        EXPECT_EQ(r.status, c.status) << r.body.left(300).toStdString();
        // The code is checked along with the status, so a row refused for another reason, such as
        // a malformed body, does not pass for one refused by its name.
        if (c.status == 400) { EXPECT_EQ(jsonString(r.jsonBody(), "code"), "23514") << r.body.left(300).toStdString(); }
    }
    // The rows taken carry the backend's time, not 2099; the user's pulls read them all.
    for (const char *table : {"cc_user_memories", "cc_agent_memory_files"}) {
        SCOPED_TRACE(table);
        const auto r = http("GET", "/rest/v1/" + QByteArray(table) + "?select=mtime&order=user_seq", {}, token);
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        // Without this an empty result would skip the loop and the times would go unchecked.
        ASSERT_FALSE(r.jsonBody().empty());
        // The times are compared as text, which follows their order in time as long as both sides
        // are written in the same format. The extra 60,000 ms allow for a minute of difference and
        // are still far from 2099.
        for (const Json &row : r.jsonBody()) EXPECT_LT(jsonString(row, "mtime"), timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() + 60000)) << row.dump();
    }
    expectServing(token);
}

// What a member of one project writes never tells which file ids the owner's other, private
// projects hold: an id of another project is refused alike whether it exists or not.
TEST_F(HostileInputTest, AMemberLearnsNothingOfTheOwnersPrivateProjects) {
    const auto [ownerId, ownerToken] = signUp("owner@example.com");
    const auto [writerId, writerToken] = signUp("writer@example.com");
    auto rpc = [this](const QByteArray &name, const Json &args, const QString &token) {
        return http("POST", "/rest/v1/rpc/" + name, jsonBytes(args), token);
    };
    for (const char *id : {"shared-1", "private-1"})
        ASSERT_EQ(http("POST", "/rest/v1/projects", jsonBytes(Json{{"id", id}, {"name", "P"}, {"kind", "user"}, {"visibility", "private"}}),
                       ownerToken).status, 201);
    // The content "x" differs from the "mine" that the writer sends later, so an overwritten row
    // can be told from an untouched one.
    const Json secret{{"id", "private-1:secret.md"}, {"project_id", "private-1"}, {"path", "secret.md"}, {"content", "x"}};
    ASSERT_EQ(http("POST", "/rest/v1/project_files", jsonBytes(secret), ownerToken).status, 201);
    // The invitation comes first and the acceptance second, each sent with the token of the person
    // it concerns: the owner invites and the writer accepts.
    ASSERT_LT(rpc("invite_project_member", Json{{"p_project_id", "shared-1"}, {"p_member_id", toStd(writerId)}, {"p_role", "write"}},
                  ownerToken).status, 300);
    ASSERT_LT(rpc("accept_project_invitation", Json{{"p_owner_id", toStd(ownerId)}, {"p_project_id", "shared-1"}}, writerToken).status, 300);

    auto writeAs = [&](const std::string &id, const std::string &path) {
        // The row names the owner and the shared project, where the writer may write, while the id
        // can point at another project. With on_conflict on user_id and id, an id that exists
        // takes the path of an update, which is where a difference could show.
        const Json row{{"user_id", toStd(ownerId)}, {"id", id}, {"project_id", "shared-1"}, {"path", path}, {"content", "mine"}};
        return http("POST", "/rest/v1/project_files?on_conflict=user_id,id", jsonBytes(row), writerToken,
                    "application/json");
    };
    const auto existing = writeAs("private-1:secret.md", "secret.md");
    const auto fresh = writeAs("private-1:fresh.md", "fresh.md");
    // The two answers are compared with each other and not with a fixed status. What matters is
    // that an id that exists and one that does not cannot be told apart.
    EXPECT_EQ(existing.status, fresh.status) << existing.body.toStdString() << " / " << fresh.body.toStdString();
    EXPECT_EQ(jsonString(existing.jsonBody(), "code"), jsonString(fresh.jsonBody(), "code"));
    // A matching id in the shared project is accepted, which shows that the attempts above did not
    // fail merely because the writer lacked the right to write.
    EXPECT_EQ(writeAs("shared-1:notes.md", "notes.md").status, 201);
    const auto kept = http("GET", "/rest/v1/project_files?id=eq.private-1:secret.md&select=content", {}, ownerToken);
    EXPECT_EQ(kept.jsonBody(), Json::array({Json{{"content", "x"}}})) << kept.body.toStdString();
    expectServing(writerToken);
}

// Requests repeated at once by a hostile client count once: thirty identical friend requests
// reach the receiver as one row changed once (one notification), and twenty adoptions of one
// bundle for one tree make one adoption and one copy of each recipe.
TEST_F(HostileInputTest, RepeatsSentAtOnceReachTheirTargetOnce) {
    const auto [strangerId, strangerToken] = signUp("stranger@example.com");
    const auto [receiverId, receiverToken] = signUp("receiver@example.com");
    // Starts all the requests before awaiting the first, so they overlap inside the service. QCoro
    // tasks begin to run when they are created, and the loop that awaits them merely collects the
    // answers in order.
    auto atOnce = [this](int times, const QString &path, const Json &body, const QString &token) {
        std::vector<QCoro::Task<HttpResponse>> calls;
        for (int i = 0; i < times; ++i) {
            HttpRequest r = request("POST", path, jsonBytes(body), token);
            r.headers.insert("content-type", "application/json");
            // Asks for an existing row to be merged, so that a repeat counts as an ordinary update
            // and not as a duplicate-key error.
            r.headers.insert("prefer", "resolution=merge-duplicates");
            calls.push_back(service->handle(r));
        }
        // The tasks are passed as an argument and not captured: a coroutine keeps its parameters
        // in its own frame, while captures live in the lambda object, a temporary that may be gone
        // when the coroutine resumes.
        return test::runTask([](std::vector<QCoro::Task<HttpResponse>> all) -> QCoro::Task<std::vector<HttpResponse>> {
            std::vector<HttpResponse> out;
            for (auto &call : all) out.push_back(co_await std::move(call));
            co_return out;
        }(std::move(calls)));
    };

    int receiverChanges = 0;
    // Counts changes to the receiver's side of the friendship, not the sender's. It is connected
    // before the requests are sent, so the first change is counted too. The id is copied under a
    // new name because a structured binding cannot be captured directly in every C++ standard.
    QObject::connect(&service->rows(), &RowStore::rowsChanged, &service->rows(), [&, receiver = receiverId](const std::vector<RowChange> &changes) {
        for (const RowChange &c : changes)
            if (c.table == QLatin1String("fc_friendships") && jsonString(c.record, "user_id") == receiver) ++receiverChanges;
    });
    const Json friendRequest{{"friend_id", toStd(receiverId)}, {"status", "pending_sent"}, {"remark_info", {{"requestMessage", "hi"}}}};
    for (const HttpResponse &r : atOnce(30, "/rest/v1/fc_friendships", friendRequest, strangerToken)) EXPECT_LT(r.status, 300) << r.body.toStdString();
    const auto received = http("GET", "/rest/v1/fc_friendships?select=friend_id,status", {}, receiverToken);
    // The sender wrote pending_sent to a row of their own; the receiver must see one mirrored row
    // with the sender as friend and pending_received as status.
    EXPECT_EQ(received.jsonBody(), Json::array({Json{{"friend_id", toStd(strangerId)}, {"status", "pending_received"}}})) << received.body.toStdString();
    // The single row read above would also be there after thirty rewrites, so the changes are
    // counted separately.
    EXPECT_EQ(receiverChanges, 1);

    // The recipe, the bundle that refers to it and the tree are put straight into the store. The
    // receiver is the author and the stranger owns the tree, so the adoption crosses from one user
    // to another and has something to copy.
    service->rows().insertAsService("orchard_soil_recipes", Json{{"id", "rcp"}, {"author_id", toStd(receiverId)}, {"title", "酸性配土"},
                                                                 {"is_published", true}});
    service->rows().insertAsService("orchard_protocol_bundles", Json{{"id", "bnd"}, {"author_id", toStd(receiverId)}, {"title", "蓝莓方案"},
                                                                     {"is_published", true}, {"soil_recipe_id", "rcp"}, {"version", 1}});
    service->rows().insertAsService("orchard_trees", Json{{"id", "t1"}, {"user_id", toStd(strangerId)}});
    // Holds the distinct answers. All twenty calls must return the same adoption, so a second id
    // would make the size 2.
    std::set<Json> adoptionIds;
    for (const HttpResponse &r : atOnce(20, "/rest/v1/rpc/adopt_protocol_bundle", Json{{"p_bundle_id", "bnd"}, {"p_tree_id", "t1"}}, strangerToken)) {
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        adoptionIds.insert(r.jsonBody());
    }
    EXPECT_EQ(adoptionIds.size(), 1u);
    // Looks for recipes written by the adopter that name the original as parent. Two entries would
    // mean that two of the overlapping calls each made a copy.
    const auto copies = http("GET", "/rest/v1/orchard_soil_recipes?author_id=eq." + strangerId.toUtf8() + "&select=parent_id", {}, strangerToken);
    EXPECT_EQ(copies.jsonBody(), Json::array({Json{{"parent_id", "rcp"}}})) << copies.body.toStdString();
    const auto adoptions = http("GET", "/rest/v1/orchard_tree_protocol_bundle_adoptions?select=bundle_id", {}, strangerToken);
    EXPECT_EQ(adoptions.jsonBody().size(), 1u) << adoptions.body.toStdString();
    expectServing(strangerToken);
}

// The answers to the mutated input are not examined, since a mutation can happen to be valid. The
// test passes if the process survives and both sockets and the table API still work at the end.
TEST_F(HostileInputTest, FuzzedFramesFiltersAndBodiesLeaveTheBackendAlive) {
    const auto [userId, token] = signUp("fuzz@example.com");
    Mutator m(20261217);

    // Frames, over both protocols.
    const QByteArray frames[] = {
        R"({"topic":"realtime:f","event":"phx_join","payload":{"config":{"broadcast":{"self":true,"ack":false},"presence":{"key":"k"},"postgres_changes":[{"event":"INSERT","schema":"public","table":"notes","filter":"n=eq.1"}]},"access_token":"x"},"ref":"1","join_ref":"1"})",
        R"({"topic":"realtime:f","event":"presence","payload":{"type":"presence","event":"track","payload":{"online":true}},"ref":"2"})",
        R"({"topic":"realtime:f","event":"broadcast","payload":{"type":"broadcast","event":"e","payload":{"a":[1,2]}},"ref":"3"})",
        R"({"topic":"realtime:f","event":"access_token","payload":{"access_token":"t"},"ref":"4"})",
        R"({"topic":"realtime:f","event":"phx_leave","payload":{},"ref":"5"})",
        R"J(["1","6","realtime:f","phx_join",{"config":{"postgres_changes":[{"event":"*","table":"notes","filter":"n=in.(1,2)"}]}}])J",
        R"(["1","7","realtime:f","presence",{"event":"untrack"}])",
    };
    // The sockets join with the user's token first, as the app's do: a socket that never does is
    // closed once the join limit has passed, and the hub goes on answering while this test runs
    // the bodies below, longer than that limit on a slow build.
    auto objects = openSocket(false);
    auto arrays = openSocket(true);
    for (Socket *s : {objects.get(), arrays.get()}) {
        const auto joined = s->awaitReply(s->send("realtime:own", "phx_join", R"({"access_token":")" + token.toUtf8() + R"("})"));
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->status, "ok") << joined->reason.toStdString();
    }
    for (int i = 0; i < 2500; ++i) {
        // The socket and the frame are drawn separately, so object frames also reach the array
        // protocol and the other way round.
        Socket &s = m.pick(2) ? *objects : *arrays;
        s.sendRaw(m.mutate(frames[m.pick(int(std::size(frames)))]));
        // Pauses to let events run every 250 frames, the first included, so that the frames are
        // not all queued up before some are handled.
        if (i % 250 == 0) test::spin(1);
    }

    // Filters and bodies, in process.
    const QByteArray queries[] = {
        "select=id,n&n=gte.1&order=n.desc.nullslast&limit=5&offset=1",
        "or=(n.eq.1,and(n.gt.2,n.lt.9),not.and(n.is.null,doc.is.null))&select=n",
        "n=in.(1,2,3)&doc=is.null",
    };
    const QByteArray bodies[] = {
        R"([{"n":1,"doc":{"a":[1,{"b":null}]}},{"n":2}])",
        R"({"n":"3","doc":"text"})",
    };
    const QByteArray authBodies[] = {
        R"({"refresh_token":"r"})",
        R"({"type":"magiclink","token_hash":"h"})",
        R"({"email":"x@example.com","password":"password-1","data":{"name":"n"}})",
    };
    for (int i = 0; i < 2500; ++i) {
        switch (m.pick(4)) {
        // Queries are not JSON, so they get text edits alone; the bodies in the other branches go
        // through mutate and can also be wrapped or have kinds swapped.
        case 0: direct("GET", "/rest/v1/notes", m.text(queries[m.pick(int(std::size(queries)))]), {}, token); break;
        case 1: direct("POST", "/rest/v1/notes", "", m.mutate(bodies[m.pick(int(std::size(bodies)))]), token); break;
        // The filter stays fixed and valid so that the request reaches the handling of the body.
        // It uses the seed that is a single object, the form an update takes.
        case 2: direct("PATCH", "/rest/v1/notes", "n=eq.1", m.mutate(bodies[1]), token); break;
        default: {
            // One index picks both the body and the path, so authBodies and the list of paths must
            // stay in the same order: refresh, verify, sign-up.
            const int which = m.pick(int(std::size(authBodies)));
            const char *path[] = {"/auth/v1/token", "/auth/v1/verify", "/auth/v1/signup"};
            direct("POST", path[which], "grant_type=refresh_token", m.mutate(authBodies[which]), {});
        }
        }
    }

    // These are the same two connections that carried the mutated frames, not new ones, so this
    // also shows that none of those frames made the hub close them.
    expectHubServing(*objects);
    expectHubServing(*arrays);
    expectServing(token);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
