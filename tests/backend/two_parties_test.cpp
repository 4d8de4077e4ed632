// Two parties at once, over real connections: a second user who writes the head of a request
// by hand (names in any case, a field sent twice, values at and past their limits) and the two
// devices of one user writing the same row while the backend program is killed and started again.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <optional>

#include "store/backend_keys.h"
#include "support/backend_service_fixture.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// The answer to `request` sent as written on a fresh connection; none when the connection ended
/// without a whole answer.
std::optional<test::HttpWireMessage> exchange(quint16 port, const QByteArray &request) {
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!test::spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000)) return std::nullopt;
    socket.write(request);
    std::optional<test::HttpWireMessage> answer;
    test::spinUntil([&] { return (answer = test::takeHttpMessage(received)).has_value() || closed; }, 20000);
    return answer;
}

class HeaderLimitsTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BackendServiceFixture::SetUp());
        test::registerNotes(*service, {{QStringLiteral("title"), ColumnType::Text}});
        ASSERT_NO_FATAL_FAILURE(listen());
        owner = signUp("owner@example.com");
        second = signUp("second@example.com");
        ASSERT_EQ(http("POST", "/rest/v1/notes", jsonBytes(Json{{"title", "owners-secret"}}), owner.token).status, 201);
        ASSERT_EQ(http("POST", "/rest/v1/notes", jsonBytes(Json{{"title", "seconds-own"}}), second.token).status, 201);
    }

    struct Account {
        QString token, refreshToken;
    };
    Account signUp(const char *email) {
        const auto r = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {jsonString(r.jsonBody(), "access_token"), jsonString(r.jsonBody(), "refresh_token")};
    }

    Account owner, second;
};

// The second user's read of a table, with the head written by hand: however its fields are spelt,
// repeated, folded or stretched, it is answered as one caller (the second user, or nobody) and
// never shows the owner's row; a head past its limit is refused whole, and the server goes on.
TEST_F(HeaderLimitsTest, HandWrittenHeadsNeverLendTheOwnersRows) {
    const QByteArray key = service->keys().publishableKey.toLatin1();
    const QByteArray mine = second.token.toLatin1();
    // The owner's token with its signature changed: what a guess at it looks like.
    QByteArray forged = owner.token.toLatin1();
    forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
    QByteArray manyFields;
    for (int i = 0; i < 4000; ++i) manyFields += "x-" + QByteArray::number(i) + ": v\r\n";
    const struct {
        const char *what;
        QByteArray fields;
        int status;
        bool seesOwnRow;
        bool mayBeRefused = false;  // a field sent twice with two values may also be refused whole
    } cases[] = {
        {"names and scheme in lower case", "apikey: " + key + "\r\nauthorization: bearer " + mine + "\r\n", 200, true},
        {"names and scheme in upper case", "APIKEY: " + key + "\r\nAUTHORIZATION: BEARER " + mine + "\r\n", 200, true},
        {"the caller's token twice", "apikey: " + key + "\r\nAuthorization: Bearer " + mine + "\r\nAuthorization: Bearer " + mine + "\r\n",
         200, true},
        // A field sent twice is read as one of its lines, by every part of the server alike.
        {"a forged token before the caller's", "apikey: " + key + "\r\nAuthorization: Bearer " + forged + "\r\nAuthorization: Bearer " + mine + "\r\n",
         200, true, true},
        {"the caller's token before a forged one", "apikey: " + key + "\r\nAuthorization: Bearer " + mine + "\r\nAuthorization: Bearer " + forged + "\r\n",
         401, false, true},
        {"two tokens on one line", "apikey: " + key + "\r\nAuthorization: Bearer " + mine + ", Bearer " + forged + "\r\n", 401, false},
        {"a folded token", "apikey: " + key + "\r\nAuthorization: Bearer " + mine + "\r\n " + forged + "\r\n", 401, false},
        {"a refresh token as the bearer", "apikey: " + key + "\r\nAuthorization: Bearer " + second.refreshToken.toLatin1() + "\r\n", 401, false},
        {"bytes past ASCII in the token", "apikey: " + key + "\r\nAuthorization: Bearer \xff\xfe" + mine + "\r\n", 401, false},
        {"a token of 60 KB", "apikey: " + key + "\r\nAuthorization: Bearer " + QByteArray(60000, 'a') + "\r\n", 401, false},
        {"a wrong key in the header beside a right one in the query", "apikey: wrong\r\nAuthorization: Bearer " + mine + "\r\n", 401, false},
        {"no token", "apikey: " + key + "\r\n", 200, false},
        {"thousands of small fields", "apikey: " + key + "\r\nAuthorization: Bearer " + mine + "\r\n" + manyFields, 200, true},
        {"a head past its limit", "apikey: " + key + "\r\nAuthorization: Bearer " + mine + "\r\nx-pad: " + QByteArray(70000, 'p') + "\r\n",
         431, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray query = QByteArrayView(c.what).startsWith("a wrong key") ? "&apikey=" + key : QByteArray();
        const auto answer = exchange(port, "GET /rest/v1/notes?select=title" + query + " HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n");
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->body.contains("owners-secret")) << answer->body.toStdString();
        if (c.mayBeRefused && answer->status == 400) continue;
        EXPECT_EQ(answer->status, c.status) << answer->body.toStdString();
        EXPECT_EQ(answer->body.contains("seconds-own"), c.seesOwnRow) << answer->body.toStdString();
    }
    // A write with a forged token beside the caller's is the caller's or nobody's, never the owner's.
    const QByteArray body = jsonBytes(Json{{"title", "planted"}});
    const auto write = exchange(port, "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\napikey: " + key + "\r\nAuthorization: Bearer " + forged +
                                          "\r\nAUTHORIZATION: Bearer " + mine + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(write);
    EXPECT_TRUE(write->status == 201 || write->status == 400 || write->status == 401) << write->body.toStdString();
    const auto ownerSees = http("GET", "/rest/v1/notes?select=title", {}, owner.token);
    EXPECT_EQ(ownerSees.status, 200);
    EXPECT_EQ(ownerSees.jsonBody(), Json::array({Json{{"title", "owners-secret"}}}));
}

// Every function, reached with a token that is no signed-in user's (forged, expired, a refresh
// token, the owner's with one letter changed), with and without the publishable key beside it,
// is refused before it runs: the owner's account is still there afterwards.
TEST_F(HeaderLimitsTest, FunctionsRefuseEveryTokenThatIsNoSignedInUsers) {
    const QByteArray secret = service->keys().jwtSecret;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto claims = verifyJwt(owner.token, secret, now);
    ASSERT_TRUE(claims);
    Json expiredClaims = *claims;
    expiredClaims["exp"] = now - 5;
    Json serviceClaims = *claims;
    serviceClaims["role"] = "service_role";
    QString changed = owner.token;
    changed[changed.size() - 2] = changed[changed.size() - 2] == u'A' ? u'B' : u'A';
    const struct {
        const char *what;
        QString token;
    } tokens[] = {
        {"expired", signJwt(expiredClaims, secret)},
        {"signed with another secret", signJwt(*claims, QByteArray(32, 'k'))},
        {"a service role signed with another secret", signJwt(serviceClaims, QByteArray(32, 'k'))},
        {"a refresh token", owner.refreshToken},
        {"one letter changed", changed},
    };
    QStringList names = service->functions().names();
    names.sort();
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        for (const auto &t : tokens) {
            for (const bool withKey : {true, false}) {
                SCOPED_TRACE(name.toStdString() + ", " + t.what + (withKey ? ", with the key" : ", without the key"));
                const QByteArray body = jsonBytes(Json{{"action", "create"}});
                QByteArray head = "POST /functions/v1/" + name.toLatin1() + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
                if (withKey) head += "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n";
                head += "Authorization: Bearer " + t.token.toLatin1() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
                const auto answer = exchange(port, head + body);
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer->status, 401) << answer->body.toStdString();
            }
        }
    }
    const auto ownerSees = http("GET", "/rest/v1/notes?select=title", {}, owner.token);
    EXPECT_EQ(ownerSees.status, 200);
    EXPECT_EQ(ownerSees.jsonBody(), Json::array({Json{{"title", "owners-secret"}}}));
}

/// The backend program on a data folder, killed and started again on the same port.
class BackendProgram {
public:
    explicit BackendProgram(QString data) : _data(std::move(data)) {}
    ~BackendProgram() {
        _process.terminate();
        _process.waitForFinished(20000);
    }
    void start() {
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(test::backendExe(), {QStringLiteral("--data-dir"), _data, QStringLiteral("--port"), QString::number(_port)});
        ASSERT_TRUE(_process.waitForStarted(10000));
        ASSERT_TRUE(test::spinUntil([&] { return _process.canReadLine() || _process.state() == QProcess::NotRunning; }, 20000));
        _port = quint16(jsonInt(parseJson(_process.readLine()).value_or(Json()), "port"));
        ASSERT_NE(_port, 0);
    }
    void kill() {
        _process.kill();
        ASSERT_TRUE(_process.waitForFinished(10000));
    }
    quint16 port() const { return _port; }

private:
    QString _data;
    QProcess _process;
    quint16 _port = 0;
};

/// One device of the user: its own session, and the row as it last pulled it.
struct Device {
    QString token;
    qint64 cursor = 0;
    Json row;
};

// Two devices of one user write the same row at once, many times, and the backend is killed
// midway and started again. Sequence numbers keep growing across the restart; of two conditional
// writes made on the same version one is kept and the other told it lost; and after each pulls
// what was written since its cursor, both hold the same row: the write the backend numbered last.
TEST(TwoDevicesOfOneUser, WritingOneRowAcrossARestartBothEndWithTheWriteNumberedLast) {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QByteArray apikey = BackendService::openDataFolder(data).publishableKey.toLatin1();
    BackendProgram program(data);
    ASSERT_NO_FATAL_FAILURE(program.start());
    QNetworkAccessManager net;
    auto send = [&](const QByteArray &method, const QString &path, const Json &body, const QString &token, const QByteArray &prefer = {}) {
        QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(program.port()).arg(path)));
        r.setRawHeader("apikey", apikey);
        r.setRawHeader("content-type", "application/json");
        if (!prefer.isEmpty()) r.setRawHeader("prefer", prefer);
        if (!token.isEmpty()) r.setRawHeader("authorization", "Bearer " + token.toLatin1());
        return net.sendCustomRequest(r, method, body.is_null() ? QByteArray() : jsonBytes(body));
    };
    auto answer = [](QNetworkReply *r) {
        EXPECT_TRUE(test::awaitReply(r, 20000));
        r->deleteLater();
        return std::pair(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), parseJson(r->readAll()).value_or(Json()));
    };
    const Json account{{"email", "one@example.com"}, {"password", "password-1"}};
    ASSERT_EQ(answer(send("POST", QStringLiteral("/auth/v1/signup"), account, {})).first, 200);
    Device devices[2];
    for (Device &d : devices) {
        const auto [status, session] = answer(send("POST", QStringLiteral("/auth/v1/token?grant_type=password"), account, {}));
        ASSERT_EQ(status, 200);
        d.token = jsonString(session, "access_token");
    }
    const QString table = QStringLiteral("/rest/v1/cc_chat_sessions");
    const QByteArray upsert = "resolution=merge-duplicates,return=representation";
    auto title = [](size_t device, int n) { return QStringLiteral("device %1 write %2").arg(device).arg(n).toStdString(); };

    // Both devices write the row in turn, all at once; the program is killed once some are answered.
    struct Write {
        QNetworkReply *reply;
        std::string title;
    };
    std::vector<Write> writes;
    for (int n = 0; n < 60; ++n) {
        const size_t d = size_t(n % 2);
        writes.push_back({send("POST", table, Json{{"session_id", "shared"}, {"title", title(d, n)}}, devices[d].token, upsert), title(d, n)});
    }
    ASSERT_TRUE(test::spinUntil([&] { return std::count_if(writes.begin(), writes.end(), [](const Write &w) { return w.reply->isFinished(); }) >= 15; },
                                20000));
    ASSERT_NO_FATAL_FAILURE(program.kill());
    qint64 highestAnswered = 0;
    for (const Write &w : writes) {
        const auto [status, rows] = answer(w.reply);
        if (status != 201) continue;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(jsonString(rows[0], "title").toStdString(), w.title);
        highestAnswered = std::max(highestAnswered, jsonInt(rows[0], "user_seq"));
    }
    ASSERT_GT(highestAnswered, 0);
    ASSERT_NO_FATAL_FAILURE(program.start());

    // Each device pulls what was written since its cursor.
    auto pull = [&](Device &d) {
        const auto [status, rows] = answer(send("GET", table + QStringLiteral("?select=*&order=user_seq&user_seq=gt.") + QString::number(d.cursor),
                                                Json(), d.token));
        ASSERT_EQ(status, 200);
        for (const Json &row : rows) {
            d.cursor = std::max(d.cursor, jsonInt(row, "user_seq"));
            d.row = row;
        }
    };
    for (Device &d : devices) ASSERT_NO_FATAL_FAILURE(pull(d));
    ASSERT_EQ(devices[0].row, devices[1].row);
    EXPECT_GE(devices[0].cursor, highestAnswered);

    // Both write on the version they hold, at once: one is kept, the other matches nothing, pulls
    // and writes again on the version it now holds.
    QNetworkReply *conditional[2];
    for (size_t d = 0; d < 2; ++d)
        conditional[d] = send("PATCH", table + QStringLiteral("?session_id=eq.shared&user_seq=eq.") + QString::number(devices[d].cursor),
                              Json{{"title", title(d, 100)}}, devices[d].token, "return=representation");
    std::optional<size_t> loser;
    qint64 keptSeq = 0;
    for (size_t d = 0; d < 2; ++d) {
        const auto [status, rows] = answer(conditional[d]);
        ASSERT_EQ(status, 200);
        if (rows.empty()) {
            EXPECT_FALSE(loser) << "both conditional writes lost";
            loser = d;
            continue;
        }
        keptSeq = jsonInt(rows[0], "user_seq");
        EXPECT_GT(keptSeq, highestAnswered) << "a number taken after the restart repeats one answered before it";
    }
    ASSERT_TRUE(loser) << "both conditional writes on one version were kept";
    Device &late = devices[*loser];
    ASSERT_NO_FATAL_FAILURE(pull(late));
    EXPECT_EQ(late.cursor, keptSeq);
    EXPECT_EQ(jsonString(late.row, "title").toStdString(), title(1 - *loser, 100));
    const auto [retryStatus, retried] =
        answer(send("PATCH", table + QStringLiteral("?session_id=eq.shared&user_seq=eq.") + QString::number(late.cursor),
                    Json{{"title", title(*loser, 101)}}, late.token, "return=representation"));
    ASSERT_EQ(retryStatus, 200);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_GT(jsonInt(retried[0], "user_seq"), keptSeq);

    for (Device &d : devices) ASSERT_NO_FATAL_FAILURE(pull(d));
    EXPECT_EQ(devices[0].row, devices[1].row);
    EXPECT_EQ(jsonString(devices[0].row, "title").toStdString(), title(*loser, 101));
    EXPECT_EQ(devices[0].cursor, jsonInt(retried[0], "user_seq"));

    // Both overwrite it unconditionally at once: the row holds the one the backend numbered last.
    QNetworkReply *overwrites[2];
    for (size_t d = 0; d < 2; ++d)
        overwrites[d] = send("POST", table, Json{{"session_id", "shared"}, {"title", title(d, 200)}}, devices[d].token, upsert);
    std::pair<qint64, std::string> last{0, {}};
    for (size_t d = 0; d < 2; ++d) {
        const auto [status, rows] = answer(overwrites[d]);
        ASSERT_EQ(status, 201);
        ASSERT_EQ(rows.size(), 1u);
        last = std::max(last, std::pair(jsonInt(rows[0], "user_seq"), title(d, 200)));
    }
    for (Device &d : devices) ASSERT_NO_FATAL_FAILURE(pull(d));
    EXPECT_EQ(devices[0].row, devices[1].row);
    EXPECT_EQ(devices[0].cursor, last.first);
    EXPECT_EQ(jsonString(devices[0].row, "title").toStdString(), last.second);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
