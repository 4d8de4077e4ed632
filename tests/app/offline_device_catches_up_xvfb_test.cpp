// One user's two devices on virtual X displays, each a shell harness with its own app-data
// folder, installation and relay to one local backend, so that one device can be cut off while
// the other works on. The device that was away catches up when it is back: the settings switched
// meanwhile show on it, and a conversation it deleted while away comes back with the turn the
// other device wrote into it after the version it deleted.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include "services/supabase/backend_client.h"
#include "services/sync/data/session_remote_data_source.h"
#include "support/harness_device.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/two_devices_suite.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct Device : tl::test::HarnessDevice {
    std::unique_ptr<tl::test::TcpRelay> relay;  // this device's way to the backend: cut = offline
    QStringList features() {
        const auto doc = tl::parseJson(ask(QStringLiteral("settings")));
        QStringList ids;
        if (doc && doc->is_object())
            for (const tl::Json &id : (*doc)["enabled_feature_ids"]) ids << QString::fromStdString(id.get<std::string>());
        return ids;
    }
};

class OfflineDeviceCatchesUpTest : public tl::test::TwoDevicesSuite<Device> {
protected:
    tl::test::ScriptedModelServer models;

    void SetUp() override {
        a.args = {"--installation-id", "installation-a"};
        b.args = {"--installation-id", "installation-b"};
        const auto ownRelay = [](Device &d) {
            d.relay = std::make_unique<tl::test::TcpRelay>(QUrl(config.url));
            return d.relay->url();
        };
        ASSERT_NO_FATAL_FAILURE(setUpDevices({660, 760, QStringLiteral("catchup"), ownRelay, true}));
        if (IsSkipped()) return;
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
    }
    std::optional<tl::RemoteSessionRow> stored(const QString &id) {
        return tl::test::runTask(tl::SupabaseSessionRemoteDataSource(*reader).fetch(id, uid));
    }
};

}  // namespace

TEST_F(OfflineDeviceCatchesUpTest, SwitchesAndTurnsMadeWhileADeviceWasAwayReachItAndItsOfflineDeletionLosesToTheNewerTurn) {
    ASSERT_TRUE(a.launch()) << a.logs();
    ASSERT_TRUE(b.launch()) << b.logs();
    EXPECT_EQ(a.ask("custommodel " + models.baseUrl()), "OK") << a.logs();
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "first question", "第一个回答"));
    const QString id = a.askObject("chat").value("conversation").toString();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(spinUntil([&] { return b.lists(id); }, 20000)) << b.ask("conversations").toStdString() << b.logs();

    // B is cut off and deletes the conversation there; A, online, switches two features on and
    // writes a new turn into the conversation.
    b.relay->cut();
    EXPECT_EQ(b.ask("delete " + id), "OK");
    EXPECT_TRUE(spinUntil([&] { return !b.lists(id); }, 10000));
    const QStringList before = a.features();
    const QStringList switched{"cooking_recipes", "kitchen_appliances"};
    ASSERT_FALSE(before.contains(switched[0]) || before.contains(switched[1])) << before.join(',').toStdString();
    EXPECT_EQ(a.ask("features " + (before + switched).join(',')), "OK");
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "written while B was away", "B 不在时的回答"));
    ASSERT_TRUE(spinUntil([&] { const auto row = stored(id); return row && row->body.contains("written while B was away"); }, 15000));
    spin(2000);  // B's upload of its deletion has failed and waits

    // B is back: it shows the switches, and the conversation is back with A's new turn; the
    // backend never took the deletion.
    b.relay->restore();
    const auto holdsSwitches = [&](const QStringList &ids) { return ids.contains(switched[0]) && ids.contains(switched[1]); };
    EXPECT_TRUE(spinUntil([&] { return holdsSwitches(b.features()); }, 20000)) << b.features().join(',').toStdString() << b.logs();
    EXPECT_TRUE(spinUntil([&] { return b.lists(id); }, 20000)) << b.ask("conversations").toStdString() << b.logs();
    EXPECT_TRUE(spinUntil([&] { return b.transcript(id).contains("written while B was away"); }, 20000)) << b.logs();
    spin(3000);  // whatever B sends on its return has landed
    const std::optional<tl::RemoteSessionRow> row = stored(id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->deleted);
    EXPECT_TRUE(a.lists(id)) << a.ask("conversations").toStdString();
    EXPECT_FALSE(a.titleOf(id).isEmpty());
    EXPECT_EQ(a.features(), b.features());
    EXPECT_EQ(b.ask("open " + id), "OK");
    EXPECT_TRUE(spinUntil([&] { return b.rowTexts("userBubble").contains("written while B was away"); }, 10000))
        << b.ask("chat").toStdString();
    EXPECT_EQ(a.rowTexts("userBubble"), b.rowTexts("userBubble"));
    tl::test::saveSideBySide(a, b, "offline-device-catches-up.png");
}
#endif

}  // namespace TL_UNITY_ID
