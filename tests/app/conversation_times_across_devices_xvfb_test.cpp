// One user's two devices on virtual X displays, one with its clock an hour ahead (through the
// system's time-faking library), both signed in to one local backend through a relay the test can
// cut: the conversation lists order by when each conversation's latest version reached the
// backend, and of two renames the one that reached it last names the conversation everywhere,
// whatever the two clocks say. Every copy ends with the same conversations.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>

#include "services/supabase/backend_client.h"
#include "services/sync/data/session_remote_data_source.h"
#include "support/harness_device.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/two_devices_suite.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct Device : tl::test::HarnessDevice {
    /// The ids of the conversations the list shows, top first.
    QStringList order() {
        QStringList ids;
        for (const QJsonValue &v : conversations()) ids << v.toObject().value("id").toString();
        return ids;
    }
};

class ConversationTimesTest : public tl::test::TwoDevicesSuite<Device> {
protected:
    Device &ahead = a;  // a clock an hour ahead of the backend's
    Device &right = b;  // and a right one
    std::unique_ptr<tl::test::TcpRelay> relay;
    tl::test::ScriptedModelServer models;

    void SetUp() override {
        if (!QFileInfo::exists(Device::fakeTimeLibrary())) TL_PEER_MISSING() << "libfaketime";
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
        relay = std::make_unique<tl::test::TcpRelay>(QUrl(config.url));
        ahead.args = {"--installation-id", "installation-ahead"};
        right.args = {"--installation-id", "installation-right"};
        ASSERT_NO_FATAL_FAILURE(setUpDevices({660, 760, QStringLiteral("times"), [this](Device &) { return relay->url(); }, true}));
    }
    std::optional<tl::RemoteSessionRow> stored(const QString &id) {
        return tl::test::runTask(tl::SupabaseSessionRemoteDataSource(*reader).fetch(id, uid));
    }
    /// The ids of the user's conversations on the backend.
    QStringList storedIds() {
        QStringList ids;
        for (const tl::RemoteSessionRow &row : tl::test::runTask(tl::SupabaseSessionRemoteDataSource(*reader).pullSinceSeq(0, uid)))
            if (!row.deleted) ids << row.sessionId;
        ids.sort();
        return ids;
    }
    /// A new conversation with one answered question, on the device's own model.
    QString converse(Device &d, const QString &prompt, const QString &answer) {
        EXPECT_EQ(d.ask("newchat"), "OK");
        spin(300);
        d.askAndWait(models, prompt, answer);
        return d.askObject("chat").value("conversation").toString();
    }
};

}  // namespace

TEST_F(ConversationTimesTest, TheListAndTitlesFollowTheBackendsTimesNotADeviceClockAnHourAhead) {
    ASSERT_TRUE(ahead.launchWithClockOff(3600)) << logs(ahead);
    ASSERT_TRUE(right.launchWithClockOff(0)) << logs(right);
    for (Device *d : {&ahead, &right}) {
        ASSERT_TRUE(spinUntil([&] { return d->askObject("state").value("userEmail").toString() == email; }, 20000)) << logs(*d);
        EXPECT_EQ(d->ask("custommodel " + models.baseUrl()), "OK") << logs(*d);
    }

    // The device an hour ahead starts a conversation; the other starts one after it.
    const QString first = converse(ahead, "asked ahead", "先问的回答");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_TRUE(spinUntil([&] { return stored(first).has_value() && right.lists(first); }, 20000)) << logs(right);
    spin(1500);  // the automatic title asks the model next (and finds no scripted turn)
    const QString later = converse(right, "asked later", "后问的回答");
    ASSERT_FALSE(later.isEmpty());
    ASSERT_NE(first, later);
    ASSERT_TRUE(spinUntil([&] { return stored(later).has_value() && ahead.lists(later); }, 20000)) << logs(ahead);
    // The later conversation is above the first on both lists, and stays there.
    for (Device *d : {&ahead, &right}) {
        EXPECT_TRUE(spinUntil([&] { return d->order().indexOf(later) == 0 && d->order().indexOf(first) == 1; }, 10000))
            << d->order().join(',').toStdString();
    }
    spin(5000);  // a pull and a list refresh later
    for (Device *d : {&ahead, &right}) EXPECT_EQ(d->order(), (QStringList{later, first})) << logs(*d);

    // The device ahead renames the first conversation; the other renames it later, cut off from
    // the backend, and sends its rename when it is back: the later rename names it everywhere,
    // though the clock ahead dated the earlier one an hour after it.
    EXPECT_EQ(ahead.ask("rename " + first + " named ahead"), "OK");
    ASSERT_TRUE(spinUntil([&] { return right.titleOf(first) == "named ahead"; }, 20000)) << logs(right);
    relay->cut();
    EXPECT_EQ(right.ask("rename " + first + " named later"), "OK");
    spin(2000);  // its upload fails and waits for the backend
    relay->restore();
    const auto namedLater = [&] {
        const std::optional<tl::RemoteSessionRow> row = stored(first);
        return row && row->title == QStringLiteral("named later") && ahead.titleOf(first) == "named later" &&
               right.titleOf(first) == "named later";
    };
    EXPECT_TRUE(spinUntil(namedLater, 20000)) << ahead.titleOf(first).toStdString() << " / " << right.titleOf(first).toStdString()
                                              << logs(ahead) << logs(right);
    spin(4000);  // a merge that put the other title last would come back by now
    EXPECT_TRUE(namedLater()) << ahead.titleOf(first).toStdString() << " / " << right.titleOf(first).toStdString();
    // The renamed conversation reached the backend last: it is the top of both lists.
    for (Device *d : {&ahead, &right})
        EXPECT_TRUE(spinUntil([&] { return d->order() == QStringList{first, later}; }, 35000)) << d->order().join(',').toStdString();

    // Every copy holds the same conversations: no row was skipped by a pull.
    QStringList both{first, later};
    both.sort();
    const QStringList onBackend = storedIds();
    EXPECT_EQ(onBackend, both);
    for (Device *d : {&ahead, &right}) {
        QStringList listed = d->order();
        listed.sort();
        EXPECT_EQ(listed, onBackend) << logs(*d);
    }
    tl::test::saveSideBySide(ahead, right, "conversation-times.png");
}
#endif

}  // namespace TL_UNITY_ID
