// One user's two devices on virtual X displays, each a shell harness with its own app-data folder
// and installation, signed in to one local backend, and each with its clock off the backend's
// by an hour (one ahead, one behind, through the system's time-faking library): both stay
// signed in with their tokens refreshed no more than their lives ask, and features switched on
// both devices' 功能管理 pages at the same moment are all kept, on both screens.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include "services/supabase/backend_client.h"
#include "support/harness_device.h"
#include "support/peer_required.h"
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
    int refreshes() const { return int(x.output.count("[auth] refreshing session")); }
    QStringList features() {
        const auto doc = tl::parseJson(ask(QStringLiteral("settings")));
        QStringList ids;
        if (doc && doc->is_object())
            for (const tl::Json &id : (*doc)["enabled_feature_ids"]) ids << QString::fromStdString(id.get<std::string>());
        return ids;
    }
};

class ClocksAndSwitchesTest : public tl::test::TwoDevicesSuite<Device> {
protected:
    std::unique_ptr<tl::test::TcpRelay> relay;

    void SetUp() override {
        if (!QFileInfo::exists(Device::fakeTimeLibrary())) TL_PEER_MISSING() << "libfaketime";
        relay = std::make_unique<tl::test::TcpRelay>(QUrl(config.url));
        a.args = {"--installation-id", "installation-ahead"};
        b.args = {"--installation-id", "installation-behind"};
        ASSERT_NO_FATAL_FAILURE(setUpDevices({620, 720, QStringLiteral("clocks"), [this](Device &) { return relay->url(); }}));
    }
    QStringList storedFeatures() {
        tl::BackendClient reader(config, QString());
        tl::test::runTask(reader.signInWithPassword(email, password));
        const tl::Json row =
            tl::test::runTask(reader.from("profiles").select("user_settings").eq("id", *reader.currentUserId()).single());
        QStringList ids;
        for (const tl::Json &id : row["user_settings"]["enabled_feature_ids"]) ids << QString::fromStdString(id.get<std::string>());
        return ids;
    }
};

}  // namespace

TEST_F(ClocksAndSwitchesTest, DevicesWhoseClocksAreAnHourOffStaySignedInAndKeepEverySwitchFlippedOnBothAtOnce) {
    ASSERT_TRUE(a.launchWithClockOff(3600)) << logs(a);
    ASSERT_TRUE(b.launchWithClockOff(-3600)) << logs(b);
    for (Device *d : {&a, &b}) {
        ASSERT_TRUE(spinUntil([&] { return d->askObject("state").value("userEmail").toString() == email; }, 20000)) << logs(*d);
        EXPECT_EQ(d->ask("go /settings/domains"), "OK");
    }
    // A while for a token that looked expired to be refreshed over and over.
    spin(6000);
    for (Device *d : {&a, &b}) {
        EXPECT_LE(d->refreshes(), 1) << logs(*d);
        EXPECT_EQ(d->askObject("state").value("path").toString(), "/settings/domains") << logs(*d);
        EXPECT_EQ(d->askObject("state").value("userEmail").toString(), email);
    }

    // At the same moment, A switches two cooking features on and B the plant library.
    const QStringList before = a.features();
    ASSERT_FALSE(before.contains("cooking_recipes") || before.contains("plant_library")) << before.join(',').toStdString();
    EXPECT_EQ(a.ask("features " + (before + QStringList{"cooking_recipes", "kitchen_appliances"}).join(',')), "OK");
    EXPECT_EQ(b.ask("features " + (before + QStringList{"plant_library"}).join(',')), "OK");
    const QStringList all{"cooking_recipes", "kitchen_appliances", "plant_library"};
    const auto holdsAll = [&](const QStringList &ids) {
        return std::all_of(all.begin(), all.end(), [&](const QString &id) { return ids.contains(id); });
    };
    EXPECT_TRUE(spinUntil([&] { return holdsAll(storedFeatures()); }, 15000)) << storedFeatures().join(',').toStdString();
    EXPECT_TRUE(spinUntil([&] { return holdsAll(a.features()) && holdsAll(b.features()); }, 15000))
        << a.features().join(',').toStdString() << " / " << b.features().join(',').toStdString();
    spin(1500);  // the pages follow the documents
    EXPECT_EQ(a.features(), b.features());
    tl::test::saveSideBySide(a, b, "clocks-and-switches.png");
    for (Device *d : {&a, &b}) {
        EXPECT_LE(d->refreshes(), 1) << logs(*d);
        EXPECT_EQ(d->askObject("state").value("userEmail").toString(), email);
    }
}
#endif

}  // namespace TL_UNITY_ID
