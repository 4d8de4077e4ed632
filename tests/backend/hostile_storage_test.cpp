// What an outside client can send to storage and to the HTTP layer: header values that would end
// their line, active content on public buckets, links signed for ever or for an object since
// replaced, names no file can have, and bodies too large or without a key. The backend (a real
// server on loopback) answers each safely, before it has read a refused body, and goes on serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QUrl>
#include <QUuid>
#include <QUrlQuery>

#include <SQLiteCpp/SQLiteCpp.h>

#include "connections/request_framing.h"
#include "support/backend_service_fixture.h"
#include "support/loopback_http.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using WireAnswer = test::HttpWireMessage;

/// The whole answers at the start of `bytes`, in order.
QList<WireAnswer> wholeAnswers(QByteArray bytes) {
    // `bytes` is a copy because takeHttpMessage removes each answer it returns from the front. The
    // caller's buffer stays whole, so exchange can pass the same growing buffer at every poll, and
    // an answer that is still incomplete is simply not in the list yet.
    QList<WireAnswer> out;
    while (std::optional<WireAnswer> answer = test::takeHttpMessage(bytes)) out << *answer;
    return out;
}

// Two ways to reach the server: send goes through Qt's HTTP client with key and token, while
// exchange writes raw bytes, for requests a client library would not produce and for answers that
// must be seen exactly as sent.
class HostileStorageTest : public test::BackendServiceFixture {
protected:
    // The order matters: the limits are set before the service starts, the port must be listening
    // before the sign-up, and the sign-up supplies the user id and token that all later paths and
    // headers are built from.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        // Small limits keep the boundary cases cheap: 262144 bytes for a JSON body and 1048576 for
        // an object. The cases in BodiesAreJudgedOnTheirHeadsBeforeTheyArrive are computed against
        // these two values.
        options.maxJsonBodyBytes = 256 * 1024;
        options.maxObjectBytes = 1024 * 1024;
        startService(options);
        test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}});
        // A fatal failure inside a helper returns only from that helper; this wrapper ends SetUp
        // as well, so no request is sent to a port that is not open.
        ASSERT_NO_FATAL_FAILURE(listen());
        // `token` is still empty here, so send leaves out the authorization header and the sign-up
        // carries the publishable key alone.
        const auto r = send("POST", "/auth/v1/signup", R"({"email":"store@example.com","password":"password-1"})",
                            {{"content-type", "application/json"}});
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        userId = jsonString(r.jsonBody()["user"], "id");
        token = jsonString(r.jsonBody(), "access_token");
    }

    /// One request over loopback with the publishable key and the user's token; `pathAndQuery` is sent as written.
    HttpResponse send(const QByteArray &method, const QByteArray &pathAndQuery, const QByteArray &body = {},
                      const QList<QPair<QByteArray, QByteArray>> &headers = {}) {
        // fromEncoded takes the escapes as they stand, so a name such as a%0D%0Ab goes out with
        // its escapes and is decoded by the server, not here.
        QNetworkRequest request(QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(port) + pathAndQuery));
        request.setRawHeader("apikey", service->keys().publishableKey.toLatin1());
        if (!token.isEmpty()) request.setRawHeader("authorization", "Bearer " + token.toLatin1());
        for (const auto &[k, v] : headers) request.setRawHeader(k, v);
        // The reply is owned by this call and deleted on return, so status, body and headers are
        // copied into `out` first.
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. If no answer comes in 20 seconds, the status attribute is unset and the caller
        // sees status 0.
        EXPECT_TRUE(test::spinUntil([&] { return reply->isFinished(); }, 20000)) << pathAndQuery.left(200).toStdString();
        HttpResponse out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        for (const auto &[k, v] : reply->rawHeaderPairs()) out.setHeader(k, v);
        return out;
    }

    /// Writes `request` as given on a new connection, then up to `zeros` zero bytes while no answer
    /// has come; returns the answers that came and how many of the zeros were sent.
    std::pair<QList<WireAnswer>, qint64> exchange(const QByteArray &request, qint64 zeros = 0, int answers = 1) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(test::spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(request);
        // Zeros are written in blocks of 64 KiB, at most one per poll, so an early answer is
        // noticed before much more is offered.
        const QByteArray block(64 * 1024, '\0');
        QByteArray received;
        qint64 sent = 0;
        // The result of the wait is dropped on purpose of the return value: after a timeout or a
        // close the caller gets whatever whole answers came and has to check their number.
        test::spinUntil(
            [&] {
                received += socket.readAll();
                // The state is checked after readAll, so an answer that arrived together with the
                // server's close is still counted.
                if (wholeAnswers(received).size() >= answers || socket.state() != QAbstractSocket::ConnectedState) return true;
                // Nothing more is queued while 256 KiB still wait in the socket. Without this
                // bound `sent` would grow with the local buffer and say little about how much the
                // server let through; it counts bytes given to the socket, not bytes the server
                // read.
                if (sent < zeros && socket.bytesToWrite() < 4 * block.size())
                    sent += socket.write(block.constData(), std::min<qint64>(block.size(), zeros - sent));
                return false;
            },
            20000);
        return {wholeAnswers(received), sent};
    }

    /// A GET of a public object over a raw connection: the answer exactly as written.
    WireAnswer publicObject(const QByteArray &path) {
        // Neither key nor token is sent, so this also shows that a public object can be read
        // without them.
        const auto [answers, sent] = exchange("GET /storage/v1/object/public/tree-photos/" + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(answers.size(), 1);
        // value(0) gives a default-constructed answer when the list is empty, so a missing answer
        // fails the checks instead of reading out of range.
        return answers.value(0);
    }

    // Every line ends in CR LF, so the result can be pasted between other header lines; the blank
    // line that closes the head is left to the caller.
    QByteArray withKey() const {
        return "apikey: " + service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + token.toLatin1() + "\r\n";
    }

    /// A normal request still gets its normal answer.
    void expectServing() {
        const auto r = send("GET", "/rest/v1/notes?select=id");
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
    }

    /// The claims of a signed link's token.
    static Json linkClaims(const QByteArray &signedPath) {
        // A JWT is header.payload.signature, so section 1 is the payload, in base64url. The
        // signature is not checked here; a token that cannot be parsed gives a null Json.
        const QString jwt = QUrlQuery(QUrl(QString::fromLatin1(signedPath)).query()).queryItemValue(QStringLiteral("token"));
        return parseJson(QByteArray::fromBase64(jwt.section(u'.', 1, 1).toLatin1(), QByteArray::Base64UrlEncoding)).value_or(Json());
    }

    // Shared by all calls to send in one test, so Qt may reuse a connection between them; exchange
    // opens a new one each time.
    QNetworkAccessManager network;
    QString userId;
    QString token;
};

// The boundary is fixed as B and must match the content-type header the test sends. `partType` is
// pasted into a header line of the part and `cacheControl` into a part's body, both unescaped, so
// line breaks in them reach the server's form parser as given.
QByteArray multipart(const QByteArray &cacheControl, const QByteArray &partType, const QByteArray &data) {
    return "--B\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n" + cacheControl +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"\"; filename=\"f\"\r\nContent-Type: " + partType + "\r\n\r\n" +
           data + "\r\n--B--\r\n";
}

TEST_F(HostileStorageTest, UploadedHeaderValuesAreCheckedAndActiveContentIsNeverShownInPlace) {
    // Four escaped bytes and eleven characters make the 15. The space after \xE0 also ends that
    // escape, which would otherwise take in any hex digit that followed.
    const QByteArray jpeg("\xFF\xD8\xFF\xE0 jpeg bytes", 15);
    const QByteArray page = "<html><body><script>alert(document.cookie)</script></body></html>";
    const QByteArray drawing = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
    // Each row is one upload and what a public read of it must return. Refused rows leave the
    // served values empty, as the loop stops before using them. The type decides how an object is
    // served, not its bytes: text/html comes back as application/octet-stream, while the same page
    // declared as image/jpeg keeps that type and relies on nosniff.
    const struct {
        const char *name;
        bool asForm;
        QByteArray type;
        // Sent as a header for a plain upload and as a form field for a form. In a form the value
        // is bare seconds: 3600 is served as max-age=3600.
        QByteArray cacheControl;
        QByteArray data;
        int status;
        QByteArray servedType;
        QByteArray servedCacheControl;
    } cases[] = {
        {"the app's own photo upload", false, "image/jpeg", "max-age=3600", jpeg, 200, "image/jpeg", "max-age=3600"},
        {"directives the storage knows", false, "image/jpeg", "Public, max-age=60,immutable", jpeg, 200, "image/jpeg",
         "public, max-age=60, immutable"},
        {"no cache control", false, "image/jpeg", "", jpeg, 200, "image/jpeg", "no-cache"},
        {"a form with its cache field", true, "image/jpeg", "3600", jpeg, 200, "image/jpeg", "max-age=3600"},
        {"plain text with its charset", false, "text/plain; charset=utf-8", "no-store", "hello", 200, "text/plain; charset=utf-8",
         "no-store"},
        {"a cache field that starts a header", true, "image/jpeg", "60\r\nSet-Cookie: stolen=1", jpeg, 400, {}, {}},
        {"a part type that starts a header", true, "image/jpeg\rSet-Cookie: stolen=1", "60", jpeg, 400, {}, {}},
        {"a directive the storage does not know", false, "image/jpeg", "max-age=60; evil", jpeg, 400, {}, {}},
        {"max-age without seconds", false, "image/jpeg", "max-age=", jpeg, 400, {}, {}},
        {"a page on a public bucket", false, "text/html", "", page, 200, "application/octet-stream", "no-cache"},
        {"a page in a form", true, "text/html; charset=utf-8", "60", page, 200, "application/octet-stream", "max-age=60"},
        {"a drawing with a script", false, "image/svg+xml", "", drawing, 200, "application/octet-stream", "no-cache"},
        {"a page declared as a photo", false, "image/jpeg", "", page, 200, "image/jpeg", "no-cache"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for every case, so no upload meets an existing object and no read can
        // return the bytes of an earlier case.
        const QByteArray path = userId.toLatin1() + "/case" + QByteArray::number(n++);
        // For a form, the request's type only names the boundary; the type under test travels on
        // the file part, put there by multipart().
        QList<QPair<QByteArray, QByteArray>> headers{{"content-type", c.asForm ? "multipart/form-data; boundary=B" : c.type}};
        // An empty value sends no header at all, which is the case that must be served as
        // no-cache.
        if (!c.asForm && !c.cacheControl.isEmpty()) headers.append({"cache-control", c.cacheControl});
        const auto uploaded = send("POST", "/storage/v1/object/tree-photos/" + path,
                                   c.asForm ? multipart(c.cacheControl, c.type, c.data) : c.data, headers);
        EXPECT_EQ(uploaded.status, c.status) << uploaded.body.toStdString();
        // Checked before the status is looked at, so refusals must carry the header too.
        EXPECT_EQ(uploaded.headerValue("x-content-type-options"), "nosniff");
        if (c.status != 200) continue;
        const WireAnswer served = publicObject(path);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, c.data);
        EXPECT_EQ(served.header("content-type"), c.servedType);
        EXPECT_EQ(served.header("cache-control"), c.servedCacheControl);
        EXPECT_EQ(served.header("x-content-type-options"), "nosniff");
        // A line break let through in either value would show up here as a header of its own.
        EXPECT_FALSE(served.hasHeader("set-cookie"));
    }

    // Objects stored before the checks keep whatever they were given: served safely all the same.
    const QString data = dir.filePath(QStringLiteral("data"));
    // These rows are written straight to disk and database, past the upload checks, so only the
    // serving side can act on them. A stored type with a line break falls back to
    // application/octet-stream, and a cache control with one to no-cache; intact html and svg keep
    // their type but go out as attachments.
    const struct {
        const char *name;
        const char *type;
        const char *cacheControl;
        QByteArray servedType;
        QByteArray servedCacheControl;
        bool attachment;
    } stored[] = {
        {"legacy-page", "text/html", "max-age=1\r\nSet-Cookie: stolen=1", "text/html", "no-cache", true},
        {"legacy-drawing", "image/svg+xml", "max-age=5", "image/svg+xml", "max-age=5", true},
        {"legacy-split", "image/png\r\nSet-Cookie: stolen=1", "no-cache", "application/octet-stream", "no-cache", false},
        {"legacy-photo", "image/png", "max-age=9", "image/png", "max-age=9", false},
    };
    {
        // A second connection to the database of the running service. The enclosing block closes
        // it before the objects are requested, so the inserted rows are committed and no handle is
        // left open.
        SQLite::Database db(QDir(data).filePath(QStringLiteral("backend.db")).toStdString(), SQLite::OPEN_READWRITE);
        for (const auto &s : stored) {
            const QString path = userId + '/' + QLatin1String(s.name);
            QFile file(QDir(data).filePath(QStringLiteral("storage/tree-photos/") + path));
            // Opening for writing creates the file but not its folder, so this counts on the
            // user's folder under tree-photos being there by now.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(page);
            file.close();
            SQLite::Statement w(db, "INSERT INTO objects(bucket, path, id, owner, content_type, cache_control, size, created_at, updated_at) "
                                    "VALUES('tree-photos', ?, ?, ?, ?, ?, ?, 'then', 'then')");
            w.bind(1, path.toStdString());
            w.bind(2, QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
            w.bind(3, userId.toStdString());
            w.bind(4, s.type);
            w.bind(5, s.cacheControl);
            // The recorded size has to match the file just written, as an object is described by
            // its row and its file together.
            w.bind(6, static_cast<int64_t>(page.size()));
            w.exec();
        }
    }
    for (const auto &s : stored) {
        SCOPED_TRACE(s.name);
        const WireAnswer served = publicObject(userId.toLatin1() + '/' + s.name);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.header("content-type"), s.servedType);
        EXPECT_EQ(served.header("cache-control"), s.servedCacheControl);
        // An empty string stands for a header that is absent, so the photo and the fallback type
        // must be served without a disposition.
        EXPECT_EQ(served.header("content-disposition"), s.attachment ? "attachment" : "");
        EXPECT_EQ(served.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(served.hasHeader("set-cookie"));
    }
    EXPECT_EQ(publicObject(userId.toLatin1() + "/missing").header("x-content-type-options"), "nosniff");
    expectServing();
}

TEST_F(HostileStorageTest, SignedLinksLiveAWeekAtMostAndOnlyForTheObjectTheyWereSignedFor) {
    const QByteArray object = "friend-attachments/" + userId.toLatin1() + "/voice.m4a";
    auto upload = [&](const QByteArray &bytes, bool upsert) {
        // x-upsert decides whether an existing object may be replaced: false for the first upload
        // and for the one after the delete, true for the replacement.
        return send("POST", "/storage/v1/object/" + object, bytes, {{"content-type", "audio/mp4"}, {"x-upsert", upsert ? "true" : "false"}});
    };
    // Seconds are a double so that values beyond any 64-bit integer, such as 1e300, can be asked
    // for.
    auto sign = [&](double seconds) {
        const auto r = send("POST", "/storage/v1/object/sign/" + object, jsonBytes(Json{{"expiresIn", seconds}}),
                            {{"content-type", "application/json"}});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return jsonString(r.jsonBody(), "signedURL").toLatin1();
    };
    // A link is followed without the key, as a browser or an image view does.
    auto follow = [&](const QByteArray &link) {
        // The signed path starts with /object/sign, so only the /storage/v1 prefix is added.
        const auto [answers, sent] = exchange("GET /storage/v1" + link + " HTTP/1.1\r\nHost: t\r\n\r\n");
        return answers.value(0);
    };
    ASSERT_EQ(upload("first", false).status, 200);

    // 60 seconds is granted as asked. 1209600 is 14 days and is cut to 604800, which is 7 days;
    // the two huge values must end at the same cap rather than overflow.
    const struct {
        double asked;
        qint64 lifetime;
    } lifetimes[] = {{60, 60}, {1209600, 604800}, {1e12, 604800}, {1e300, 604800}};
    for (const auto &l : lifetimes) {
        SCOPED_TRACE(l.asked);
        const QByteArray link = sign(l.asked);
        const Json claims = linkClaims(link);
        // The difference of the two claims is compared, so the result does not depend on the clock
        // at the time of signing.
        EXPECT_EQ(jsonInt(claims, "exp") - jsonInt(claims, "iat"), l.lifetime);
        const WireAnswer got = follow(link);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "first");
    }

    // Replaced, removed, uploaded again: every link signed before answers 400, a new link works.
    const QByteArray beforeReplace = sign(600);
    ASSERT_EQ(upload("second", true).status, 200);
    EXPECT_EQ(follow(beforeReplace).status, 400);
    const QByteArray afterReplace = sign(600);
    EXPECT_EQ(follow(afterReplace).body, "second");
    ASSERT_EQ(send("DELETE", "/storage/v1/object/" + object).status, 200);
    EXPECT_EQ(follow(afterReplace).status, 400);
    ASSERT_EQ(upload("third", false).status, 200);
    // An object exists at the same path again, yet both old links stay refused: a link belongs to
    // one upload, not to a path.
    EXPECT_EQ(follow(beforeReplace).status, 400);
    EXPECT_EQ(follow(afterReplace).status, 400);
    EXPECT_EQ(follow(sign(600)).body, "third");

    // Links signed before links named a version: good for as long as the app's own links were.
    auto unversioned = [&](qint64 lifetime) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return "/object/sign/" + object + "?token=" +
               signJwt(Json{{"url", toStd(QString::fromLatin1(object))}, {"iat", now}, {"exp", now + lifetime}}, service->keys().jwtSecret)
                   .toLatin1();
    };
    EXPECT_EQ(follow(unversioned(1209600)).status, 200);
    EXPECT_EQ(follow(unversioned(qint64(1e12))).status, 400);
    expectServing();
}

TEST_F(HostileStorageTest, ObjectNamesNoFileCanHaveAre400s) {
    const QByteArray folder = userId.toLatin1() + '/';
    // The limit is 200 bytes for one path segment, counted after percent-decoding and not in
    // characters: 198 + 2 + 1 is 201 and refused, 67 characters of 3 bytes are 201 and refused, 66
    // of them are 198 and accepted.
    const QByteArray longest = QByteArray(200, 'a');
    const struct {
        const char *name;
        QByteArray segment;  // percent-encoded
        int upload;
    } names[] = {
        {"300 characters", QByteArray(300, 'a'), 400},
        {"201 bytes", QByteArray(198, 'a') + "%C3%A9" + 'a', 400},
        {"67 three-byte characters", QByteArray("%E4%B8%AD").repeated(67), 400},
        {"a line break", "a%0D%0Ab", 400},
        {"a control character", "a%01b", 400},
        {"a tab", "a%09b", 400},
        {"a delete", "a%7Fb", 400},
        {"200 bytes", longest, 200},
        {"66 three-byte characters", QByteArray("%E4%B8%AD").repeated(66), 200},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.name);
        const QByteArray object = "tree-photos/" + folder + c.segment;
        const auto uploaded = send("POST", "/storage/v1/object/" + object, "bytes", {{"content-type", "image/jpeg"}});
        EXPECT_EQ(uploaded.status, c.upload) << uploaded.body.toStdString();
        // A read or a signing request with an impossible name must answer 400 as the upload does,
        // not 404 as if the object were merely missing.
        const int read = c.upload == 200 ? 200 : 400;
        EXPECT_EQ(send("GET", "/storage/v1/object/" + object).status, read);
        EXPECT_EQ(send("GET", "/storage/v1/object/public/" + object).status, read);
        EXPECT_EQ(send("POST", "/storage/v1/object/sign/" + object, R"({"expiresIn":60})", {{"content-type", "application/json"}}).status,
                  read);
        // For an accepted name the path is already a file, so it cannot also be a folder: 409. For
        // a refused name the bad segment is reported first, as 400.
        EXPECT_EQ(send("POST", "/storage/v1/object/" + object + "/inner", "bytes", {{"content-type", "image/jpeg"}}).status,
                  c.upload == 200 ? 409 : 400);
    }
    expectServing();
}

TEST_F(HostileStorageTest, BodiesAreJudgedOnTheirHeadsBeforeTheyArrive) {
    // 314572800 bytes, above both limits set in SetUp, so the declared length alone is enough to
    // refuse it.
    const qint64 huge = 300LL * 1024 * 1024;
    const QByteArray key = withKey();
    const QByteArray storage = "/storage/v1/object/tree-photos/" + userId.toLatin1() + "/big.jpg";
    // Builds a head only: the length is declared but no body follows. `headers` must be empty or
    // end in CR LF, or it would run into Content-Length.
    auto post = [](const QByteArray &path, const QByteArray &headers, qint64 length) {
        return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + headers +
               "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };
    // Ends after the first chunk's size line, which is in hex: "10" announces 16 bytes, and
    // "900000" announces 9437184, above the JSON limit of 262144.
    auto chunked = [](const QByteArray &path, const QByteArray &headers, const QByteArray &firstChunkSize) {
        return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + headers +
               "Transfer-Encoding: chunked\r\n\r\n" + firstChunkSize + "\r\n";
    };
    // Size is judged before the key: 300 MB without a key is a 413, while 100 bytes without one is
    // a 401. The JSON key that names the error depends on the part of the service the path belongs
    // to, and a head that passes its size limit without a blank line gets 431.
    const struct {
        const char *name;
        QByteArray head;
        qint64 body;  // bytes offered after the head while no answer has come
        int status;
        const char *errorKey;  // where the answer names its error
    } cases[] = {
        {"300 MB without a key", post("/rest/v1/notes", {}, huge), huge, 413, "code"},
        {"300 MB with the key", post("/rest/v1/notes", key, huge), huge, 413, "code"},
        {"300 MB to storage with the key", post(storage, key, huge), huge, 413, "error"},
        {"an object one byte over", post(storage, key, 1024 * 1024 + 1), 1024 * 1024 + 1, 413, "error"},
        {"a small body without a key", post("/rest/v1/notes", {}, 100), 0, 401, "code"},
        {"a small body with a guessed key", post("/rest/v1/notes", "apikey: guessed\r\n", 100), 0, 401, "code"},
        {"a body with a forged token", post("/rest/v1/notes", "apikey: " + service->keys().publishableKey.toLatin1() +
                                                                  "\r\nAuthorization: Bearer a.b.c\r\n", 100),
         0, 401, "code"},
        {"an upload without a key", post(storage, {}, 100), 0, 401, "error"},
        {"a sign-up without a key", post("/auth/v1/signup", {}, 100), 0, 401, "error_code"},
        {"a function call without a key", post("/functions/v1/llm-proxy", {}, 100), 0, 401, "code"},
        {"chunks without a key", chunked("/rest/v1/notes", {}, "10"), 0, 401, "code"},
        {"a chunk over the limit", chunked("/rest/v1/notes", key, "900000"), huge, 413, "code"},
        {"a head that never ends", "POST /rest/v1/notes HTTP/1.1\r\nX-Long: " + QByteArray(70 * 1024, 'a'), 0, 431, "message"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [answers, sent] = exchange(c.head, c.body);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].status, c.status) << answers[0].body.toStdString();
        EXPECT_TRUE(parseJson(answers[0].body).value_or(Json()).contains(c.errorKey)) << answers[0].body.toStdString();
        // The unread body would otherwise be taken for the next request on the connection, so a
        // refusal has to end it.
        EXPECT_EQ(answers[0].header("connection"), "close");
        // Answered on the head: far less than the body was sent, and none of it was needed.
        EXPECT_LT(sent, std::max<qint64>(c.body, 1));
    }

    // On one connection, requests before a refused one are answered in order, bodies and chunks included.
    const QByteArray note = R"({"n":1})";
    // Three whole requests sent in one write: a note with Content-Length 7, the same 7 bytes as
    // one chunk closed by a zero chunk, and a read. The last request, added below, declares a huge
    // body and has no key.
    const QByteArray before = post("/rest/v1/notes", key + "Prefer: return=minimal\r\n", note.size()) + note +
                              chunked("/rest/v1/notes", key + "Prefer: return=minimal\r\n", QByteArray::number(note.size(), 16)) +
                              note + "\r\n0\r\n\r\n" + "GET /rest/v1/notes?select=n HTTP/1.1\r\nHost: t\r\n" + key + "\r\n";
    const auto [inOrder, sent] = exchange(before + post("/rest/v1/notes", {}, huge), huge, 4);
    ASSERT_EQ(inOrder.size(), 4);
    EXPECT_EQ(inOrder[0].status, 201);
    EXPECT_EQ(inOrder[1].status, 201);
    EXPECT_EQ(inOrder[2].status, 200);
    // Both rows are visible to the read, which shows that the two inserts were finished before it
    // was answered.
    EXPECT_EQ(parseJson(inOrder[2].body).value_or(Json()), Json::parse(R"([{"n":1},{"n":1}])"));
    EXPECT_EQ(inOrder[3].status, 413);
    EXPECT_LT(sent, huge);
    expectServing();
}

TEST(RequestFraming, EachHeadIsJudgedOnceWhereverTheBytesAreCut) {
    // One stream with the forms a head and body can take: no body, a length, chunks with an
    // extension and a trailer, and bare LF line ends. /e has two chunks of 6, whose total of 12
    // passes the limit of 10, so /never must not be reached.
    const QByteArray stream = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
                              "POST /b?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                              "\r\n"  // a blank line some clients send after a body
                              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n"
                              "PUT /d HTTP/1.1\nContent-Length: 3\n\nxyz"
                              "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n"
                              "GET /never HTTP/1.1\r\n\r\n";
    // Where each request ends: a connection may pause the framing there (when it has no room for
    // more answers) and give it the rest later.
    const std::set<qsizetype> requestEnds = {stream.indexOf("POST /b"), stream.indexOf("hello") + 5, stream.indexOf("PUT /d"),
                                             stream.indexOf("POST /e")};
    for (const bool pausing : {false, true})
    for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(7), stream.size()}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece << (pausing ? ", pausing after each request" : ""));
        // The sink's end callback has to call pause on the framing that is being built with it, so
        // it goes through this pointer, which is set before any bytes are followed.
        RequestFraming *self = nullptr;
        QStringList judged;
        QStringList handedOn;  // each request as the sink saw it: its path, its body, whether it ended
        RequestFraming framing(
            [&judged](const HttpRequest &head, qint64 length) -> std::optional<HttpResponse> {
                // A chunked body has no length at its head and is reported as -1. It is judged
                // again only when its running total passes the limit: /c with 5 bytes appears
                // once, /e appears first with -1 and then with 12.
                judged << QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(head.method), head.path).arg(length);
                if (length > 10) return HttpResponse::json(413, Json::object());
                return std::nullopt;
            },
            [](const HttpRequest &) { return qint64(10); },
            RequestFraming::Sink{[&](const HttpRequest &head) { handedOn << head.path + ' '; },
                                 [&](QByteArrayView piece) { handedOn.last() += QString::fromLatin1(piece.toByteArray()); },
                                 [&] {
                                     handedOn.last() += QStringLiteral(" end");
                                     if (pausing) self->pause();
                                 }});
        self = &framing;
        std::optional<HttpResponse> refusal;
        std::set<qsizetype> cuts;  // where a pause left bytes untaken
        for (qsizetype at = 0; at < stream.size() && !refusal;) {
            const QByteArrayView bytes = QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at));
            refusal = framing.follow(bytes);
            // Advances by what was taken and not by the size of the piece, so bytes left over by a
            // pause are offered again in the next round.
            at += framing.taken();
            if (framing.taken() < bytes.size()) cuts.insert(at);
        }
        // A subset is enough for small pieces, since a piece that ends exactly where a request
        // ends leaves nothing untaken. std::includes needs sorted ranges, which the two sets
        // provide.
        EXPECT_TRUE(std::includes(requestEnds.begin(), requestEnds.end(), cuts.begin(), cuts.end()));
        // With the whole stream in one piece every pause leaves a remainder, so all four ends must
        // appear; without pausing there must be none.
        if (piece == stream.size()) { EXPECT_EQ(cuts, pausing ? requestEnds : std::set<qsizetype>()); }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, 413);
        EXPECT_EQ(judged, QStringList({"GET /a 0", "POST /b 5", "POST /c -1", "PUT /d 3", "POST /e -1", "POST /e 12"}));
        EXPECT_EQ(framing.head().path, "/e");
        // Counted from zero: /a, /b, /c and /d are 0 to 3.
        EXPECT_EQ(framing.refusedRequest(), 4);
        // An offset into the whole stream, so it must come out the same however many calls the
        // bytes were spread over.
        EXPECT_EQ(framing.refusedAt(), stream.indexOf("POST /e"));
        EXPECT_EQ(framing.refusedBodyEnd(), -1);
        // Bodies are handed on decoded, and a refused request never ends.
        EXPECT_EQ(handedOn, QStringList({"/a  end", "/b hello end", "/c abcde end", "/d xyz end", "/e abcdef"}));
        // After a refusal further bytes are not judged, so not even a well-formed request gives a
        // second answer.
        EXPECT_FALSE(framing.follow("GET /more HTTP/1.1\r\n\r\n"));
    }

    // A head the server could read otherwise than this is refused rather than followed.
    for (const QByteArray &head : {QByteArray("POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n"),
                                  QByteArray("POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), QByteArray("garbage\r\n\r\n"),
                                  QByteArray("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
        SCOPED_TRACE(head.toStdString());
        // The judge accepts everything and the limit of 100 is above both declared lengths, so the
        // 400 can come only from the framing itself.
        RequestFraming framing([](const HttpRequest &, qint64) { return std::optional<HttpResponse>(); },
                               [](const HttpRequest &) { return qint64(100); });
        const auto refusal = framing.follow(head);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, 400);
    }
}

TEST(RequestFraming, TargetsAreReadAsAUrlParserReadsThem) {
    // Plain targets are split without a URL parser; every other one goes through it. Either way
    // the path and query are what the parser makes of them.
    const QByteArray targets[] = {
        "/rest/v1/notes?select=*&id=eq.row-1", "/a?", "/a?b", "/a?x=1&x=2&y", "/a:b@c;d,e!$'()*+~", "/a?q=a+b&r=(x.eq.1,y.gt.2)",
        "/a?next=/b?c", "/a.b/c.d", "/a%20b?x=%41&y=%2B", "//host/p?x=1", "/a/./b", "/a/../b", "/.hidden", "/a?x=%zz",
        "/\xc3\xa4?\xc3\xa4=\xc3\xa4", "/a#frag?x=1", "/a\\b?c=\"d\"", "/a?x=<y>&z={1}|^`", "*",
    };
    for (const QByteArray &target : targets) {
        SCOPED_TRACE(target.toStdString());
        std::optional<HttpRequest> seen;
        // Only the head is of interest, so the body and end callbacks are left empty; a GET
        // without a body fits the limit of 0.
        RequestFraming framing([](const HttpRequest &, qint64) { return std::optional<HttpResponse>(); },
                               [](const HttpRequest &) { return qint64(0); },
                               RequestFraming::Sink{[&seen](const HttpRequest &head) { seen = head; }, {}, {}});
        EXPECT_FALSE(framing.follow("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        ASSERT_TRUE(seen);
        // The expected values come from QUrl and not from a table. For //host/p?x=1 it reads host
        // as the authority, leaving /p as the path; for /a#frag?x=1 everything after # is
        // fragment, so there is no query.
        const QUrl url = QUrl::fromEncoded(target);
        EXPECT_EQ(seen->path, url.path());
        // The query is compared from its encoded form, so an escaped separator or %2B is still an
        // escape when parseQueryString splits it.
        EXPECT_EQ(seen->query, parseQueryString(url.query(QUrl::FullyEncoded).toLatin1()));
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
