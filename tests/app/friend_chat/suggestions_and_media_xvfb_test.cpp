// The window as the application composes it, on a virtual X display against the local backend
// whose signed storage links live only a few seconds. After the second finished turn the
// scripted model suggests the next prompt: the empty composer shows it as its placeholder and
// Enter on the empty input sends it. A friend's photo whose link has run out still shows in the
// conversation; the friends item of the tab bar marks the unread conversation while the AI tab
// is open, the friends tab opens the first friend by name (ignoring case), shows "点击开始聊天"
// for a friend without messages, filters by name, last message or id, and says "无匹配结果";
// the top bar shows the profile photo; a shortcut's command is counted in the user's analytics.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include <iostream>

#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/harness_display_fixture.h"
#include "support/scripted_model_server.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

constexpr int kLinkSeconds = 4;

/// The backend of this suite grants storage links of a few seconds only.
class ShortLinkBackend : public tl::test::BackendSuite {
protected:
    static void SetUpTestSuite() {
        qputenv("TOLVANE_BACKEND_MAX_SIGNED_LINK_SECS", QByteArray::number(kLinkSeconds));
        startBackend(false);
        qunsetenv("TOLVANE_BACKEND_MAX_SIGNED_LINK_SECS");
    }
};

/// A user of the backend, signed in on a client of its own.
struct Person {
    std::unique_ptr<tl::BackendClient> client;
    QString id, name, email;
};

class SuggestionsAndMediaTest : public tl::test::HarnessDisplayFixture<ShortLinkBackend> {
protected:
    SuggestionsAndMediaTest() : HarnessDisplayFixture(860) {}
    QString password = QStringLiteral("pw-media-123");
    QString tag = QString::number(QCoreApplication::applicationPid());

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "the application's log:\n" << notes().toStdString() << "\n";
            x.screenshot("suggestions-and-media-failure.png");
        }
        HarnessDisplayFixture::TearDown();
    }

    /// Signed up with the name in lower case as the user name, and the name as it is shown.
    Person person(const QString &name) {
        Person p;
        p.name = name;
        p.email = name.toLower() + QStringLiteral("@example.test");
        p.client = std::make_unique<tl::BackendClient>(config, QString());
        const auto made = runTask(p.client->signUpWithMetadata(p.email, password, tl::Json{{"username", tl::toStd(name.toLower())}}));
        EXPECT_TRUE(made.user.has_value());
        p.id = made.user ? made.user->id : QString();
        if (!made.session) runTask(p.client->signInWithPassword(p.email, password));
        runTask(p.client->from("profiles").update(tl::Json{{"display_name", tl::toStd(name)}}).eq("id", tl::toStd(p.id)).execute());
        return p;
    }
    void befriend(Person &a, Person &b) {
        runTask(a.client->from("fc_friendships")
                    .upsert(tl::Json{{"user_id", tl::toStd(a.id)}, {"friend_id", tl::toStd(b.id)}, {"status", "pending_sent"}},
                            "user_id,friend_id")
                    .execute());
        runTask(b.client->from("fc_friendships")
                    .upsert(tl::Json{{"user_id", tl::toStd(b.id)}, {"friend_id", tl::toStd(a.id)}, {"status", "accepted"}},
                            "user_id,friend_id")
                    .execute());
    }
    /// What the sender's app sends: the photo in the attachments bucket, the message with its link.
    QString sendPhoto(Person &from, const Person &to, const QImage &photo) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "JPEG", 95);
        const QString path = from.id + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".jpg";
        runTask(from.client->uploadObject("friend-attachments", path, jpeg, "image/jpeg", "3600", false));
        const QString link = runTask(from.client->createSignedUrl("friend-attachments", path, 1209600));
        const tl::Json payload{{"object_path", tl::toStd(path)}, {"width", photo.width()}, {"height", photo.height()}, {"size", jpeg.size()}};
        runTask(from.client->from("fc_chat_messages")
                    .insert(tl::Json{{"sender_id", tl::toStd(from.id)}, {"receiver_id", tl::toStd(to.id)}, {"msg_type", "image"},
                                     {"content", tl::toStd(link)}, {"payload", payload}})
                    .execute());
        return link;
    }
    void launchAs(const Person &p, QStringList more = {}) {
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), QStringList{"--app-data", dir.path(), "--size", "1280x760", "--backend-url",
                                                                      config.url, "--backend-key", config.publishableKey, "--email",
                                                                      p.email, "--password", password, "--sync"} + more));
        ASSERT_TRUE(x.waitReady());
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    /// How many pixels of the window are close to the colour.
    int pixelsLike(QColor colour) {
        const QString shot = x.screenshot("media-probe.png");
        const QImage image(shot);
        int n = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int xx = 0; xx < image.width(); xx += 2) {
                const QColor c = image.pixelColor(xx, y);
                n += std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
                     std::abs(c.blue() - colour.blue()) < 40;
            }
        return n;
    }
    QJsonObject composer() { return QJsonDocument::fromJson(ask("composer").toUtf8()).object(); }
    QStringList rowTexts(const QString &kind) {
        QStringList out;
        for (const QJsonValue &v : QJsonDocument::fromJson(ask("chat").toUtf8()).object().value("rows").toArray())
            if (v.toObject().value("kind").toString() == kind) out << v.toObject().value("text").toString();
        return out;
    }
    bool idle() { return !QJsonDocument::fromJson(ask("chat").toUtf8()).object().value("busy").toBool(); }
    void typeAndSend(const QString &text) {
        ASSERT_NO_FATAL_FAILURE(click("composer"));
        if (!text.isEmpty()) x.xdotool({"type", "--delay", "20", text});
        spin(200);
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
};

TEST_F(SuggestionsAndMediaTest, TheSuggestedPromptIsThePlaceholderAndAnEmptyEnterSendsIt) {
    tl::test::ScriptedModelServer models;
    ASSERT_TRUE(models.start());
    models.answerAfterTurnRequests();
    models.suggestNextPrompt(QStringLiteral("run the tests now"));
    Person me = person("suggest" + tag);
    ASSERT_NO_FATAL_FAILURE(launchAs(me));
    ASSERT_EQ(ask("custommodel " + models.baseUrl()), "OK");

    // The first answer is too early for a suggestion; after the second one it shows.
    for (const QString &prompt : {QStringLiteral("first question"), QStringLiteral("second question")}) {
        tl::test::ScriptedTurn reply;
        reply.textChunks = {"answer to " + prompt};
        models.enqueue(reply);
        ASSERT_NO_FATAL_FAILURE(typeAndSend(prompt));
        ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains("answer to " + prompt) && idle(); }, 30000)) << ask("chat").toStdString();
    }
    ASSERT_TRUE(spinUntil([&] { return composer().value("placeholder").toString() == "run the tests now"; }, 15000))
        << ask("composer").toStdString();
    EXPECT_EQ(ask("visibletext run the tests now"), "YES");
    EXPECT_FALSE(x.screenshot("prompt-suggestion.png").isEmpty());

    // Enter on the empty input sends it.
    models.enqueue(tl::test::ScriptedTurn::okText());
    ASSERT_NO_FATAL_FAILURE(typeAndSend(QString()));
    EXPECT_TRUE(spinUntil([&] { return rowTexts("userBubble").contains("run the tests now"); }, 15000)) << ask("chat").toStdString();
}

TEST_F(SuggestionsAndMediaTest, ARunOutPhotoLinkStillShowsAndTheFriendsTabFallsBack) {
    Person me = person("alice" + tag);
    Person bob = person("bob" + tag);
    Person carol = person("Carol" + tag);  // sorts before bob only when case counts
    befriend(me, bob);
    befriend(me, carol);
    QImage photo(120, 90, QImage::Format_RGB32);
    photo.fill(QColor(230, 20, 200));
    const QString link = sendPhoto(bob, me, photo);
    // The user's own profile photo, in the public avatars bucket.
    QImage face(64, 64, QImage::Format_RGB32);
    face.fill(QColor(20, 200, 230));
    QByteArray png;
    QBuffer pngBuffer(&png);
    pngBuffer.open(QIODevice::WriteOnly);
    face.save(&pngBuffer, "PNG");
    runTask(me.client->uploadObject("avatars", me.id + "/face.png", png, "image/png"));
    const QString avatar = me.client->publicUrl("avatars", me.id + "/face.png");
    runTask(me.client->from("profiles").update(tl::Json{{"avatar_url", tl::toStd(avatar)}}).eq("id", tl::toStd(me.id)).execute());

    ASSERT_NO_FATAL_FAILURE(launchAs(me, {"--friends"}));
    ASSERT_EQ(ask("sidebar open"), "OK");
    // The AI tab is open; the friends item marks the unread conversation; the avatar shows the photo.
    ASSERT_TRUE(spinUntil([&] { return shown("sidebarTabDot_friends"); }, 30000)) << "the unread friend conversation is marked";
    EXPECT_FALSE(shown("sidebarTabDot_features"));
    EXPECT_TRUE(spinUntil([&] { return pixelsLike(QColor(20, 200, 230)) > 100; }, 15000)) << "the top bar shows the profile photo";

    // Once the photo's link has run out, the friends tab opens bob's conversation by itself.
    spin((kLinkSeconds + 1) * 1000);
    {
        QNetworkAccessManager http;
        std::unique_ptr<QNetworkReply> reply(http.get(QNetworkRequest(QUrl(link))));
        ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        ASSERT_NE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200) << "the photo's link has run out";
    }
    ASSERT_NO_FATAL_FAILURE(click("sidebarTab_friends"));
    ASSERT_TRUE(spinUntil([&] { return shown("photoBubble"); }, 20000)) << "the first friend by name is opened";
    EXPECT_TRUE(spinUntil([&] { return pixelsLike(QColor(230, 20, 200)) > 1000; }, 15000)) << "the photo shows";
    EXPECT_FALSE(shown("cachedPhotoError"));

    // The rows: the last message, or the invitation to start for a friend without messages.
    EXPECT_EQ(ask("visibletext 对方: [图片]"), "YES");
    EXPECT_EQ(ask("visibletext 点击开始聊天"), "YES");
    auto filter = [&](const QString &text) {
        ASSERT_TRUE(x.typeInto("sidebarFriendFilter", text));
        spin(400);
    };
    filter(bob.id.left(13));  // a part of the id only
    EXPECT_TRUE(shown("sidebarFriend_" + bob.id));
    EXPECT_FALSE(shown("sidebarFriend_" + carol.id));
    filter("开始");  // a part of the subtitle
    EXPECT_TRUE(shown("sidebarFriend_" + carol.id));
    EXPECT_FALSE(shown("sidebarFriend_" + bob.id));
    filter("nobody-is-called-this");
    EXPECT_TRUE(waitText("sidebarFriendsEmpty", "无匹配结果"));
    filter(QString());

    // The menus' commands are counted: the settings shortcut.
    x.xdotool({"key", "--clearmodifiers", "ctrl+comma"});
    EXPECT_TRUE(spinUntil([&] {
        const tl::Json rows = runTask(me.client->from("analytics_events").select().eq("event_name", "d_app_command").execute());
        for (const auto &row : rows)
            if (row["metadata"].value("command", std::string()) == "app.settings" && row["metadata"].value("source", std::string()) == "menu")
                return true;
        return false;
    }, 15000));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
