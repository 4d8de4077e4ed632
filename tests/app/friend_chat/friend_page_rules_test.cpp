// What the friend pages show and write: contact groups and subtitles, request labels and
// greetings, the request form and what leaving it writes, the remark forms, the info values,
// bubble sizes, which message contents may be opened, the capped sticker download, and the
// search's debounce.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>

#include <QtTest/QTest>

#include "app/friend_chat/fc_chat_page.h"
#include "app/friend_chat/fc_page_rules.h"
#include "app/friend_chat/fc_pages.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A fixed instant instead of the real clock, so that ages such as 13 or 15 days come out the same
// on every run.
const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

// Builds a row owned by "me" whose mtime is the fixed instant. The defaults describe an accepted
// friend with an empty remark object and no alias; a test that depends on age overwrites mtime
// afterwards.
LocalFriendship friendship(const QString &friendId, const QString &status = "accepted", const QString &remark = "{}",
                           std::optional<QString> alias = std::nullopt) {
    LocalFriendship f;
    f.userId = "me";
    f.friendId = friendId;
    f.status = status;
    f.alias = alias;
    f.remarkInfo = remark;
    f.mtime = now;
    return f;
}

Json json(const char *text) { return Json::parse(text); }

}  // namespace

// Seven titles go in: one lands under A, two under B and four under #. "  alice" counts as A, so
// leading blanks do not decide the group, and "bob" is added before "Bea" to show that a group is
// sorted and does not keep insertion order.
TEST(FriendContacts, GroupsByInitialWithHashLastAndCaseBlindOrder) {
    QList<ContactRow> rows;
    for (const QString &title : {QStringLiteral("bob"), QStringLiteral("张三"), QStringLiteral("  alice"), QStringLiteral("Émile"),
                                 QStringLiteral("9lives"), QStringLiteral("Bea"), QStringLiteral("")})
        rows << ContactRow{friendship(title), title};
    const auto groups = groupContactsByLetter(rows);
    QStringList keys, bTitles;
    for (const auto &[letter, list] : groups) keys << letter;
    EXPECT_EQ(keys, (QStringList{"A", "B", "#"}));
    for (const ContactRow &r : groups[1].second) bTitles << r.title;
    EXPECT_EQ(bTitles, (QStringList{"Bea", "bob"}));
    EXPECT_EQ(groups[2].second.size(), 4) << "Chinese, accented, digit and empty names fall under #";
}

// The prefix comes from comparing the message's senderId with the user id passed in, and the rest
// from the message type or its text.
TEST(FriendContacts, SubtitlesAndBadge) {
    LocalFriendMessage m;
    m.senderId = "me";
    m.msgType = "image";
    EXPECT_EQ(friendRowSubtitle(m, QString("me")), QStringLiteral("我: [图片]"));
    m.senderId = "f";
    m.msgType = "text";
    // A text of blanks only would leave nothing after the prefix, so a general label takes its
    // place.
    m.content = "   ";
    EXPECT_EQ(friendRowSubtitle(m, QString("me")), QStringLiteral("对方: [消息]"));
    m.msgType = "rtc_call";
    EXPECT_EQ(friendRowSubtitle(m, QString("me")), QStringLiteral("对方: [通话]"));
    // With no last message the subtitle is empty, without even a prefix.
    EXPECT_EQ(friendRowSubtitle(std::nullopt, QString("me")), QString());
    // 99 is the highest count shown as a number; 150 becomes "99+", and 0 gives an empty text.
    EXPECT_EQ(unseenBadgeText(150), QStringLiteral("99+"));
    EXPECT_EQ(unseenBadgeText(99), QStringLiteral("99"));
    EXPECT_EQ(unseenBadgeText(0), QString());
}

// The filter is trimmed before matching, so "   " keeps the row just as an empty filter does and "
// ob " finds "Bob". "3f9a" occurs only in the id, and in another case.
TEST(FriendSidebar, FilterMatchesTitleSubtitleOrIdInAnyCase) {
    struct Case {
        const char *filter;
        bool kept;
    } cases[] = {{"", true}, {"   ", true}, {"BOB", true}, {" ob ", true}, {"[图片]", true}, {"3f9a", true}, {"carol", false}};
    for (const Case &c : cases)
        EXPECT_EQ(sidebarFriendMatches(c.filter, "Bob", "对方: [图片]", "user-3F9A"), c.kept) << c.filter;
}

// In the expected values the first field asks for the switch to the AI tab and the second names
// the friend to select. A default-built value means that nothing has to change.
TEST(FriendSidebar, FallsBackToTheAiTabOrTheFirstFriend) {
    const QStringList byName{"alice-id", "bob-id"};
    using C = SidebarFriendsCorrection;
    EXPECT_EQ(sidebarFriendsCorrection("friends", false, "bob-id", byName), (C{true, std::nullopt}));
    // With no friend selected, the first id of the list is taken; a selection that is in the list
    // stays, as the next check shows.
    EXPECT_EQ(sidebarFriendsCorrection("friends", true, "", byName), (C{false, QString("alice-id")}));
    EXPECT_EQ(sidebarFriendsCorrection("friends", true, "bob-id", byName), C{});
    // An empty list offers no friend to select, so the selection is left alone and no tab switch
    // is asked for.
    EXPECT_EQ(sidebarFriendsCorrection("friends", true, "", {}), C{});
    // The same false flag that forces a switch on the friends tab has no effect when the AI tab is
    // already shown.
    EXPECT_EQ(sidebarFriendsCorrection("ai", false, "", byName), C{});
}

// The ages of 15 and 13 days lie on either side of the point where a received request counts as
// expired. Age is not the only cause: the blocked row carries the current mtime and still gets the
// expired label.
TEST(FriendRequests, StatusLabelsAndGreetings) {
    LocalFriendship old = friendship("a", "pending_received");
    old.mtime = now.addDays(-15);
    LocalFriendship fresh = friendship("b", "pending_received");
    fresh.mtime = now.addDays(-13);
    EXPECT_EQ(friendRequestStatusLabel(old, now), QStringLiteral("已过期"));
    EXPECT_EQ(friendRequestStatusLabel(fresh, now), QStringLiteral("未添加"));
    EXPECT_EQ(friendRequestStatusLabel(friendship("c"), now), QStringLiteral("已添加"));
    EXPECT_EQ(friendRequestStatusLabel(friendship("d", "blocked"), now), QStringLiteral("已过期"));

    // "新的朋友" lists received requests and friends, newest first; never a sent request or a
    // deleted contact.
    LocalFriendship friendC = friendship("c"), deleted = friendship("d", "blocked"), sent = friendship("e", "pending_sent");
    // The blocked and the sent row get the newest times, so they would head the list if they were
    // not filtered out. The others are 1, 13 and 15 days old, which gives the order c, b, a; the
    // expired request stays listed.
    friendC.mtime = now.addDays(-1);
    deleted.mtime = sent.mtime = now;
    QStringList listed;
    for (const LocalFriendship &f : newFriendsPageRows({old, deleted, friendC, sent, fresh})) listed << f.friendId;
    EXPECT_EQ(listed, (QStringList{"c", "b", "a"}));

    // The greeting is looked for under several keys, and a blank value does not end the search: "
    // " in requestMessage lets "hello" through. A number is turned into text, and a remark that is
    // not JSON or holds only blanks gives the default sentence.
    const struct { const char *remark; QString message; } cases[] = {
        {"not json", "请求添加你为好友"},
        {R"({"requestMessage":"  ","verifyMessage":""})", "请求添加你为好友"},
        {R"({"verify_message":"hi there"})", "hi there"},
        {R"({"requestMessage":" ","hello":"hello!"})", "hello!"},
        {R"({"content":42})", "42"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remark);
        EXPECT_EQ(resolveFriendRequestMessage(friendship("x", "pending_received", c.remark)), c.message);
    }
    EXPECT_EQ(resolveFriendRequestMessage(std::nullopt), QStringLiteral("请求添加你为好友"));
}

// The greeting is taken from the stored requestMessage, then the usual greeting, then the prefill,
// then the built-in opening. The useAsUsualGreeting flag is set when the usual greeting was the
// one filled in.
TEST(FriendRequestForm, LoadsTheStoredGreetingBeforeTheUsualOneAndThePrefill) {
    EXPECT_EQ(initialFriendRequestForm(std::nullopt, "", "").greeting, QStringLiteral("你好，我是"));
    EXPECT_FALSE(initialFriendRequestForm(std::nullopt, "", "").useAsUsualGreeting);
    const FriendRequestForm usual = initialFriendRequestForm(std::nullopt, "常用", "预填");
    EXPECT_EQ(usual.greeting, QStringLiteral("常用"));
    EXPECT_TRUE(usual.useAsUsualGreeting);
    EXPECT_EQ(initialFriendRequestForm(friendship("f", "pending_sent", R"({"requestMessage":"存的"})"), "常用", "预填").greeting,
              QStringLiteral("存的"));
    // An empty requestMessage is present: verifyMessage does not stand in for it.
    EXPECT_EQ(initialFriendRequestForm(friendship("f", "pending_sent", R"({"requestMessage":"","verifyMessage":"v"})"), "", "预填").greeting,
              QStringLiteral("预填"));
    // Each of these 60 emoji takes two UTF-16 units, so the string's size() is 120. The limit
    // counts code points: 50 emoji remain, where a cut at 50 units would keep only 25.
    const QString sixty = QString::fromUcs4(std::u32string(60, U'😀').data(), 60);
    const auto long60 = friendship("f", "pending_sent", QStringLiteral(R"({"requestMessage":"%1"})").arg(sixty));
    EXPECT_EQ(codePointCount(initialFriendRequestForm(long60, "", "").greeting), 50);
    // Blank entries are dropped before the limit of five applies. If the limit came first, the
    // blank would use up a place and only "1" to "4" would be left.
    const auto photos = friendship("f", "pending_sent", R"({"photos":["1"," ","2","3","4","5","6"]})");
    EXPECT_EQ(initialFriendRequestForm(photos, "", "").photos, (QStringList{"1", "2", "3", "4", "5"}));

    // The hint appears once three or fewer characters remain of 50: 47 typed gives 3, while 46
    // would leave 4 and gives nothing. A full field gives 0, which is a value and not the absence
    // of a hint.
    EXPECT_EQ(greetingRemainingHint(QString(47, u'字')), 3);
    EXPECT_EQ(greetingRemainingHint(QString(46, u'字')), std::nullopt);
    EXPECT_EQ(greetingRemainingHint(QString(50, u'字')), 0);
    // The greeting is written under both requestMessage and verifyMessage, and the memo is
    // trimmed. Comparing the dumped text also fixes the order of the keys.
    const Json info = buildRequestRemarkInfo("hi", " memo ", {"p"});
    EXPECT_EQ(info.dump(), R"({"requestMessage":"hi","verifyMessage":"hi","memo":"memo","photos":["p"]})");
}

TEST(FriendRequestForm, LeavingUnchangedWritesNothingAndAChangeKeepsTheOtherRemarkKeys) {
    const auto row = friendship("f", "pending_received", R"({"requestMessage":"你好","phone":"123","wechatId":"wx","memo":"m"})",
                                QString("老王"));
    // The form as loaded is the baseline: requestRemarkOnExit compares the edited form with it to
    // decide whether there is anything to write.
    const FriendRequestForm loaded = initialFriendRequestForm(row, "常用", "");
    EXPECT_EQ(requestRemarkOnExit(row, loaded, loaded), std::nullopt) << "an untouched visit must not move the row's mtime";
    EXPECT_EQ(requestRemarkOnExit(std::nullopt, loaded, loaded), std::nullopt);

    FriendRequestForm edited = loaded;
    edited.memo = "新备忘";
    const auto write = requestRemarkOnExit(row, loaded, edited);
    ASSERT_TRUE(write);
    // Only the memo was edited, yet the write also carries the alias, because an empty alias in a
    // write stands for a cleared one.
    EXPECT_EQ(write->alias, QString("老王"));
    // The memo is replaced in its place and the keys the form does not show, phone and wechatId,
    // survive. No verifyMessage is added, since the greeting was not touched.
    EXPECT_EQ(write->remark.dump(), R"({"requestMessage":"你好","phone":"123","wechatId":"wx","memo":"新备忘"})");

    FriendRequestForm renamed = loaded;
    // An alias of blanks counts as a change from "老王" and is written as no alias at all; the
    // remark then equals the stored one.
    renamed.alias = "  ";
    const auto cleared = requestRemarkOnExit(row, loaded, renamed);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->alias, std::nullopt);
    EXPECT_EQ(cleared->remark, jsonObjectOrEmpty(row.remarkInfo));
}

// The stored phone may be a comma-separated text or an array. Both load as a list without blank
// entries, and an array's null is dropped as well.
TEST(FriendRemarkForm, PhonesLoadAndSaveAsTrimmedCommaText) {
    EXPECT_EQ(loadRemarkEditForm(friendship("f", "accepted", R"({"phone":"123, ,456"})")).phones, (QStringList{"123", "456"}));
    EXPECT_EQ(loadRemarkEditForm(friendship("f", "accepted", R"({"phone":["123","",null]})")).phones, QStringList{"123"});
    // The alias is a field of the row and not part of the remark, so it still loads when the
    // remark cannot be parsed.
    const RemarkEditForm notJson = loadRemarkEditForm(friendship("f", "accepted", "oops", QString("别名")));
    EXPECT_EQ(notJson.alias, QStringLiteral("别名"));
    EXPECT_TRUE(notJson.phones.isEmpty());

    // The saved object is built from the form alone: requestMessage, which the form does not hold,
    // is absent from it, and a memo that was never set is written as an empty text.
    RemarkEditForm form = loadRemarkEditForm(friendship("f", "accepted", R"({"requestMessage":"r","wechatId":"wx","photos":["a","b"]})"));
    form.phones = {"123", "  ", " 456 "};
    EXPECT_EQ(buildEditedRemarkInfo(form).dump(), R"({"phone":"123,456","wechatId":"wx","memo":"","photos":["a","b"]})");
    // Removing all numbers writes an empty text under "phone"; the key itself stays.
    form.phones.clear();
    EXPECT_EQ(buildEditedRemarkInfo(form)["phone"], "");
}

// The values come from two optional sources, the friendship row and the remote profile; with
// neither, the fields checked here are empty texts.
TEST(FriendInfo, ValuesOfTheRemarkAndTheProfile) {
    const FriendInfoValues none = friendInfoValues(std::nullopt, std::nullopt);
    EXPECT_TRUE(none.alias.isEmpty() && none.phone.isEmpty() && none.addedAt.isEmpty() && none.photos.isEmpty());

    LocalFriendship row = friendship("f", "accepted", R"({"phone":["1","2"],"photos":["a","b","c"]})", QString(" 老王 "));
    // Noon on the 9th falls in March 2025 in every time zone, so the expected month does not
    // depend on the machine's local zone.
    row.mtime = QDateTime(QDate(2025, 3, 9), QTime(12, 0), QTimeZone::utc());
    // A row name of blanks does not count as present, so the signature falls back to the profile's
    // display name, trimmed.
    row.profileDisplayName = "  ";
    RemoteUserRow profile;
    profile.id = "f";
    profile.displayName = " 远端 ";
    const FriendInfoValues v = friendInfoValues(row, profile);
    EXPECT_EQ(v.alias, QStringLiteral("老王"));
    // A phone stored as an array is shown here in list form, unlike the remark form, which splits
    // it into separate entries.
    EXPECT_EQ(v.phone, QStringLiteral("[1, 2]"));
    EXPECT_EQ(v.photos, QStringLiteral("已添加 3 张照片"));
    EXPECT_EQ(v.signature, QStringLiteral("远端"));
    EXPECT_EQ(v.addedAt, QStringLiteral("2025年 3月"));
    // An empty photo list shows nothing instead of a count of zero.
    EXPECT_TRUE(friendInfoValues(friendship("f", "accepted", R"({"photos":[]})"), std::nullopt).photos.isEmpty());
}

// Stickers are scaled so that the longer side is 120, up as well as down: 300 by 100 becomes 120
// by 40, and 50 by 50 grows to 120 by 120. Without a stored size a square of 100 is used.
TEST(FriendBubbles, StickerPhotoAndVoiceSizes) {
    EXPECT_EQ(stickerDisplaySize(json(R"({"width":300,"height":100})")), QSize(120, 40));
    EXPECT_EQ(stickerDisplaySize(json(R"({"width":50,"height":50})")), QSize(120, 120));
    EXPECT_EQ(stickerDisplaySize(json("{}")), QSize(100, 100));
    // Scaling 4000 by 1000 to a width of 200 would give a height of 50; the height is held at 100,
    // so a very wide photo does not become a thin strip.
    EXPECT_EQ(photoDisplaySize(json(R"({"width":4000,"height":1000})")), QSize(200, 100));
    EXPECT_EQ(photoDisplaySize(json("{}")), QSize(200, 200));
    for (const auto &[seconds, width] : {std::pair{2, 120}, {30, 190}, {60, 260}}) EXPECT_EQ(voiceBubbleWidth(seconds), width);
    // The duration may arrive as a number or as text. Fractions are cut off, not rounded (4.9
    // gives 4), and text that is no number counts as 0.
    EXPECT_EQ(voiceDurationSeconds(json(R"({"duration":"30"})")), 30);
    EXPECT_EQ(voiceDurationSeconds(json(R"({"duration":4.9})")), 4);
    EXPECT_EQ(voiceDurationSeconds(json(R"({"duration":"x"})")), 0);
    // The sticker mark is accepted as a number or as numeric text with blanks around it; a word
    // such as "yes" does not count.
    EXPECT_TRUE(isStickerPayload(json(R"({"sticker":" 1 "})")));
    EXPECT_TRUE(isStickerPayload(json(R"({"sticker":2})")));
    EXPECT_FALSE(isStickerPayload(json(R"({"sticker":"yes"})")));
    // The content type wins over the name, so "x.png" sent as image/jpeg is stored as jpg. Without
    // a type the address's extension is used in lower case, and without either it is jpg.
    EXPECT_EQ(stickerFileExtension("image/jpeg", "x.png"), QStringLiteral("jpg"));
    EXPECT_EQ(stickerFileExtension("", "https://h/a.JPEG"), QStringLiteral("jpeg"));
    EXPECT_EQ(stickerFileExtension("", "https://h/a"), QStringLiteral("jpg"));
}

// A local path is opened only when the user is the sender and userSeq is negative; the same path
// with userSeq 5 gives none, and so does a friend's row at -1. A link must match the backend in
// scheme, host and port and lie under its storage path, which is why port 8080 and /rest/v1/ are
// refused.
TEST(FriendMedia, LocalPathsOnlyForOwnUnsentRowsAndLinksOnlyOnTheBackendsStorage) {
    const QUrl hosted("https://proj.example.co"), local("http://127.0.0.1:54321");
    auto message = [](const QString &from, qint64 seq, const QString &content) {
        LocalFriendMessage m;
        m.senderId = from;
        m.userSeq = seq;
        m.content = content;
        return m;
    };
    // A file: address is expected back as a plain path, while an accepted link keeps its query,
    // since the token in it is part of what has to be requested.
    const struct { LocalFriendMessage m; QUrl backend; FriendMediaSource::Kind kind; QString where; } cases[] = {
        {message("me", -1, "/home/me/a.jpg"), hosted, FriendMediaSource::localFile, "/home/me/a.jpg"},
        {message("me", -2, "file:///home/me/a.jpg"), hosted, FriendMediaSource::localFile, "/home/me/a.jpg"},
        {message("me", 5, "/home/me/a.jpg"), hosted, FriendMediaSource::none, ""},
        {message("friend", -1, "/etc/passwd"), hosted, FriendMediaSource::none, ""},
        {message("friend", 3, "file:///home/me/.ssh/id_rsa"), hosted, FriendMediaSource::none, ""},
        {message("friend", 3, "https://proj.example.co/storage/v1/object/sign/friend-attachments/a.jpg?token=t"), hosted,
         FriendMediaSource::remoteUrl, "https://proj.example.co/storage/v1/object/sign/friend-attachments/a.jpg?token=t"},
        {message("friend", 3, "http://proj.example.co/storage/v1/object/sign/a.jpg"), hosted, FriendMediaSource::none, ""},
        {message("friend", 3, "https://evil.example/storage/v1/a.jpg"), hosted, FriendMediaSource::none, ""},
        {message("friend", 3, "https://proj.example.co/rest/v1/profiles"), hosted, FriendMediaSource::none, ""},
        {message("friend", 3, "http://127.0.0.1:54321/storage/v1/object/sign/a.jpg"), local, FriendMediaSource::remoteUrl,
         "http://127.0.0.1:54321/storage/v1/object/sign/a.jpg"},
        {message("friend", 3, "http://127.0.0.1:8080/storage/v1/a.jpg"), local, FriendMediaSource::none, ""},
        {message("friend", 3, "ftp://proj.example.co/storage/a.jpg"), hosted, FriendMediaSource::none, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.m.senderId.toStdString() + " " + c.m.content.toStdString());
        const FriendMediaSource s = friendMediaSource(c.m, "me", c.backend);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.location, c.where);
    }
}

TEST(FriendSearchQuery, KeystrokesWithinTheWaitMakeOneSearchOfTheFinalText) {
    FriendSearch search;
    QStringList calls;
    search.setSearch([&calls](QString q) -> QCoro::Task<QList<RemoteUserRow>> {
        calls << q;
        RemoteUserRow r;
        r.id = "u1";
        r.username = q;
        co_return QList<RemoteUserRow>{r};
    });
    // A loaded machine may stall between two keystrokes for longer than the wait; the wait then
    // rightly ends early, so only a run whose keystrokes all came in time must make one search.
    QElapsedTimer clock;
    clock.start();
    qint64 lastKey = 0, longestGap = 0;
    // The last text ends in a blank, yet both the recorded call and the result are expected as
    // "alice": the query is trimmed before it is searched.
    for (const char *typed : {"a", "al", "ali", "alic", "alice "}) {
        // The gap is measured before the new text is set, because a wait started by the previous
        // keystroke could have ended during exactly that time.
        longestGap = std::max(longestGap, clock.elapsed() - lastKey);
        lastKey = clock.elapsed();
        search.setQuery(typed);
        // qWait keeps the event loop running, so the debounce timer really can fire between
        // keystrokes if it is not restarted.
        QTest::qWait(60);
    }
    const auto shownName = [&] {
        return search.results().isEmpty() ? QString() : search.results().first().toMap().value("username").toString();
    };
    // Waits for the final name, not just for any result, since an early search on a slow machine
    // may have filled the list already. The limit is five seconds after the last keystroke.
    while (shownName() != "alice" && clock.elapsed() < lastKey + 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.last(), QStringLiteral("alice"));
    // The 20 ms margin allows for a timer that fires a little early. When the gaps were longer,
    // extra searches for partial texts are accepted and only the last call is checked.
    if (longestGap < FriendSearch::debounceMs - 20) {
        EXPECT_EQ(calls, QStringList{"alice"});
    }
    ASSERT_EQ(search.results().size(), 1);
    EXPECT_EQ(shownName(), QStringLiteral("alice"));
    // A coarse timer may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), lastKey + FriendSearch::debounceMs * 95 / 100 - 5);

    // Blanks clear the results without a call.
    const qsizetype before = calls.size();
    // The list is not expected to be empty at once, so the loop below runs events until it is; the
    // count of calls must still be the earlier one afterwards.
    search.setQuery("   ");
    QElapsedTimer waited;
    waited.start();
    while (!search.results().isEmpty() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(search.results().isEmpty());
    EXPECT_EQ(calls.size(), before);
}

namespace {
/// A loopback HTTP server: "/big" answers more bytes than the cap, "/missing" 404, "/small"
/// a short body, and "/silent" never answers.
struct StickerHost {
    QTcpServer server;
    // Connections for a silent path are kept here unanswered: the client stays connected and has
    // to end the wait by its own timeout.
    QList<QTcpSocket *> held;
    StickerHost() {
        // No port is given, so the system picks a free one; url() reads it back from the server.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            tl::test::readHttpRequests(s, [this, s](const tl::test::HttpWireMessage &request) {
                const QByteArray &path = request.target;
                // Content-Length states the true size of the body, so a client can know from the
                // header alone that "/big" is too large. The endless-body test covers the count of
                // arriving bytes.
                auto answer = [s](const QByteArray &status, const QByteArray &body) {
                    s->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
                };
                // 64 KiB is four times the 16 KiB cap that the downloads from this host are given.
                if (path == "/big") answer("200 OK", QByteArray(64 * 1024, 'x'));
                else if (path == "/missing") answer("404 Not Found", "no");
                else if (path == "/small") answer("200 OK", "GIF89a");
                else held << s;  // silent
            });
        });
    }
    QUrl url(const char *path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path)); }
};

// Turns the outcome into a text that can be compared: "OK" for a finished download, otherwise the
// message of the exception.
QString downloadError(QNetworkAccessManager &network, const QUrl &url, int timeoutMs = 5000) {
    try {
        // The outer limit of 8 seconds is longer than the default download timeout of 5, so the
        // download's own failure is reported first.
        tl::test::runTask(downloadCapped(network, url, 16 * 1024, timeoutMs), std::chrono::seconds(8));
        return QStringLiteral("OK");
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}
}  // namespace

TEST(FriendStickerDownload, ABodyOverTheCapAStatusAndASilentHostFail) {
    StickerHost host;
    QNetworkAccessManager network;
    EXPECT_EQ(tl::test::runTask(downloadCapped(network, host.url("/small"), 16 * 1024, 5000), std::chrono::seconds(8)), QByteArray("GIF89a"));
    EXPECT_EQ(downloadError(network, host.url("/big")), QStringLiteral("贴图过大"));
    EXPECT_EQ(downloadError(network, host.url("/missing")), QStringLiteral("下载失败(404)"));
    QElapsedTimer clock;
    clock.start();
    // Only failure is required here, because the wording of a timeout is not fixed by the test.
    EXPECT_NE(downloadError(network, host.url("/silent"), 500), QStringLiteral("OK"));
    // The bound lies below the default timeout of 5000 ms, so passing shows that the 500 ms given
    // to the call were used.
    EXPECT_LT(clock.elapsed(), 4000) << "a host that never answers is given up on";
}

TEST(FriendStickerDownload, AnEndlessBodyStopsAtTheCap) {
    // The cap is checked as the bytes arrive, not at the progress signal's pace: a fast host
    // would have sent far past it in between.
    constexpr qint64 cap = 1024 * 1024;
    // The bound passed in is 256 times the cap, or 256 MiB, so a download that failed to stop
    // would stand out clearly in the server's count. Each case gets its own server and network
    // manager, so no count or connection carries over.
    for (const auto &c : tl::test::CountingLoopbackServer::pastABound(256 * cap, "image/gif")) {
        SCOPED_TRACE(c.what);
        tl::test::CountingLoopbackServer server(c.body);
        ASSERT_TRUE(server.listening());
        QNetworkAccessManager network;
        // Stays "OK" if the download finishes without throwing, which then fails the comparison
        // with the expected message.
        QString error = QStringLiteral("OK");
        try {
            tl::test::runTask(downloadCapped(network, QUrl(server.url("/sticker.gif")), cap, 5000), std::chrono::seconds(60));
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(error, QStringLiteral("贴图过大"));
        // The count is taken on the server's side, since an error alone would not show that the
        // transfer stopped early. inFlightBytes() is the allowance for what the server had already
        // sent beyond the cap when the client stopped.
        EXPECT_LT(server.bytesSent(), cap + tl::test::CountingLoopbackServer::inFlightBytes());
    }
}

}  // namespace TL_UNITY_ID
