// The map picker on a virtual X display against the real local backend and a loopback tile
// stub: from a tree's location field the map opens with its tiles (each request carrying the
// map's User-Agent), follows a real drag under the pin, and "完成" hands its centre back to the
// location field.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "support/loopback_server.h"
#include "support/map_tile_stub.h"
#include "support/model_backend_fixture.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class MapPickerOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    MapPickerOnDisplayTest() : HarnessDisplayFixture(190) {}
};

TEST_F(MapPickerOnDisplayTest, TheMapFollowsADragAndHandsItsCentreToTheLocationField) {
    // The tile stub: every User-Agent it was sent.
    tl::test::MapTileStub tiles;
    ASSERT_NE(tiles.start(), 0);
    const QStringList &agents = tiles.agents;

    const auto [email, password] = signUpUser("mappicker");
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("pref orchard.map.tileUrl " + tiles.url()), "OK");
    // No geocoder answers: the picked point's coordinates become the place name.
    ASSERT_EQ(ask(QStringLiteral("pref orchard.geocoder.baseUrl http://127.0.0.1:%1").arg(tl::test::refusedLoopbackPort())), "OK");

    const QString treeId = ask("registertree 后院柿子");
    ASSERT_NE(treeId, "NONE");
    ASSERT_EQ(ask("go /trees/" + treeId), "OK");
    ASSERT_TRUE(waitText("treeTitle", "后院柿子")) << output.toStdString();
    click("editButton");
    click("rowValue_位置");
    ASSERT_TRUE(waitText("sheetTitle", "编辑 位置"));
    click("locationMapButton");

    // No initial point and no position source here: the default point at zoom 12.
    ASSERT_TRUE(waitText("mapCentreText", "22.54310, 114.05790")) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return agents.size() >= 4; }, 30000)) << agents.size() << output.toStdString();
    for (const QString &agent : agents) EXPECT_EQ(agent, "Leaflet (com.morvikat.tolvane)");

    // A drag to the left and up moves the centre east and south.
    const QString centre = tl::test::dragMapPicker(x, "22.54310, 114.05790");
    double lat = 0, lon = 0;
    ASSERT_TRUE(tl::test::movedSouthEastOfTheDefaultPoint(centre, lat, lon));
    spin(800);
    ASSERT_FALSE(x.screenshot("map-picker.png").isEmpty());

    click("mapPickerDone");
    const QString expected = QString::number(lat, 'f', 4) + "°N, " + QString::number(lon, 'f', 4) + "°E";
    ASSERT_TRUE(waitText("locationCoordinates", expected)) << ask("text locationCoordinates").toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("text locationNameField") == "TEXT " + QString::number(lat, 'f', 4) + ", " + QString::number(lon, 'f', 4); }));
    click("sheetSave");
    ASSERT_TRUE(spinUntil([&] { return ask("text rowValue_位置").startsWith("TEXT " + QString::number(lat, 'f', 4).left(5)); }))
        << ask("text rowValue_位置").toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
