// The location editor of the basic info sheet against a loopback geocoding stub and an NMEA log:
// "解析" of a typed name, naming a map point and the device's position, the service's failures
// as the editor's warnings with the key never in the log, and the signed-in user's last
// location remembered by a save and offered again.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QHttpServer>
#include <QSignalSpy>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QUuid>

#include "app/orchard/map_pages_geocoder.h"
#include "app/orchard/map_pages_location_editor.h"
#include "app/orchard/map_pages_position.h"
#include "app/orchard/tree_editor_sheets.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "services/sync/sync_client_fixture.h"
#include "support/loopback_server.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/test_helpers.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// The tests put this in kGeocoderKeyPreference. expectNoKeyInLog looks for the same text in the
// log and the request checks expect it unmasked in the query, so they have to share one constant.
constexpr const char *kKey = "ABCDE-12345-FGHIJ-67890-KLMNO-PQRST";

// The mask runs from "key=" to the next separator: "&" ends it in the first case, a space in the
// second. "monkey=1" stays whole, so "key" must be the full parameter name, not the tail of
// another.
TEST(GeocoderKey, IsMaskedWhereverItAppears) {
    const struct { QString in, out; } cases[] = {
        {"GET https://h/ws/geocoder/v1/?location=1,2&key=ABCDE-12345&get_poi=0", "GET https://h/ws/geocoder/v1/?location=1,2&key=***&get_poi=0"},
        {"Error transferring http://h/x?keyword=a&key=SECRET - server replied", "Error transferring http://h/x?keyword=a&key=*** - server replied"},
        {"monkey=1", "monkey=1"},
        {"no key here", "no key here"},
    };
    for (const auto &c : cases) EXPECT_EQ(redactGeocoderKey(c.in), c.out);
}

// Both calls are checked against the same 2 MiB bound. endless is 128 times that, 256 MiB, so
// stopping at the bound and reading to the end differ widely in the bytes sent.
TEST(GeocoderAnswer, AnAnswerThatGoesOnIsCutOffAtTwoMiB) {
    // Read whole, an answer that never ends would be held until the memory ran out.
    constexpr qint64 bound = 2 * 1024 * 1024, endless = 128 * bound;
    capturedLog().clear();
    setLogSink(captureLog);
    for (const auto &c : CountingLoopbackServer::pastABound(endless)) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so that bytesSent() counts just the two requests made below.
        CountingLoopbackServer server(c.body);
        ASSERT_TRUE(server.listening());
        Preferences::instance().setString(kGeocoderUrlPreference, server.url(""));
        Preferences::instance().setString(kGeocoderKeyPreference, QString::fromLatin1(kKey));
        // Emptied for each case; otherwise the counts of exactly one log line would add up over
        // the loop.
        capturedLog().clear();
        // An oversized answer counts as a failed service, not as a place that was not found; the
        // reverse lookup reports it as no name.
        EXPECT_EQ(runTask(searchPlace("南山区"), std::chrono::seconds(60)).kind, PlaceSearchResult::Kind::unavailable);
        EXPECT_EQ(runTask(reverseGeocode(22.5, 113.9), std::chrono::seconds(60)), std::nullopt);
        // Two requests were made, so the limit is twice the bound plus what may already be on its
        // way when the reader stops: 4 MiB and two times inFlightBytes().
        EXPECT_LT(server.bytesSent(), 2 * (bound + CountingLoopbackServer::inFlightBytes()));
        EXPECT_EQ(capturedLog().filter("[location] tencent suggestion failed: the answer is larger than 2 MiB").size(), 1)
            << capturedLog().join("\n").toStdString();
        EXPECT_EQ(capturedLog().filter("[location] tencent reverse failed: the answer is larger than 2 MiB").size(), 1)
            << capturedLog().join("\n").toStdString();
    }
    // Sink and preferences are shared by the whole process, so they are put back for the tests
    // that follow.
    setLogSink(nullptr);
    for (const char *key : {kGeocoderUrlPreference, kGeocoderKeyPreference}) Preferences::instance().remove(key);
}

/// "$GPRMC,…*hh" with its checksum.
QByteArray nmea(const QByteArray &body) {
    // The checksum is the XOR of the bytes between "$" and "*", both left out. For the body "AB"
    // it is 0x41 ^ 0x42 = 0x03, which gives "$AB*03".
    quint8 sum = 0;
    for (char ch : body) sum ^= quint8(ch);
    // Padded to two digits: a sum below 16 would otherwise print as one.
    return "$" + body + "*" + QByteArray::number(sum, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

#ifdef TL_TEST_HAS_BACKEND
// Signs a new user in on a real backend, but answers geocoding from a stub on the loopback
// address. Tests drive the sheet models through context and then read three records: toasts for
// what the user was told, requests for what the service was asked, and the captured log.
class MapPagesLocationTest : public ModelBackendFixture {
protected:
    SyncDevice a;
    // Built on raw pointers to the database, sync and client owned by a, so it has to be destroyed
    // before a.
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    // Grows with each toast shown. A test that waits for a new one clears the list first, or the
    // wait ends at once on an old entry.
    QStringList toasts;
    QHttpServer geocoder;
    QStringList requests;  // path and query of every request the stub saw
    QTemporaryDir dir;

    void SetUp() override {
        a.start(config.url, config.publishableKey, uniqueEmail("mappages"), true);
        // Run to its end before the views are built, so that they start with a user signed in.
        runTask(a.controller->onSignedIn(a.userId()));
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        // Asks the client at each call instead of keeping the id, so a later sign-out is seen.
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
        // The captured lines outlive a single test, so those of an earlier one are dropped before
        // the sink is attached.
        capturedLog().clear();
        setLogSink(captureLog);

        // The stub answers by the keyword or the point it is asked for.
        geocoder.route("/ws/place/v1/suggestion", [this](const QHttpServerRequest &request) {
            // Kept decoded, so the tests can compare against the typed characters instead of
            // percent escapes.
            requests << request.url().path() + u'?' + request.url().query(QUrl::FullyDecoded);
            const QString keyword = QUrlQuery(request.url()).queryItemValue("keyword", QUrl::FullyDecoded);
            // Three different failures: an error status from the service, a good status with no
            // match, and a body that is not JSON. The second has to read as "not found", the other
            // two as "service unavailable".
            if (keyword == "坏钥匙") return QHttpServerResponse("application/json", R"({"status":311,"message":"key格式错误"})");
            if (keyword == "查无此地") return QHttpServerResponse("application/json", R"({"status":0,"data":[]})");
            if (keyword == "乱码") return QHttpServerResponse("application/json", "<html>");
            // Five decimals, one more than the editor shows, so a test can tell the stored value
            // from the displayed one.
            return QHttpServerResponse("application/json", R"({"status":0,"data":[{"title":"南山区","location":{"lat":22.53332,"lng":113.93041}}]})");
        });
        geocoder.route("/ws/geocoder/v1/", [this](const QHttpServerRequest &request) {
            requests << request.url().path() + u'?' + request.url().query(QUrl::FullyDecoded);
            const QString location = QUrlQuery(request.url()).queryItemValue("location");
            // The comma is part of the match so that the whole latitude has to agree: "9," answers
            // a latitude of exactly 9, not 9.5.
            if (location.startsWith("1.5,")) return QHttpServerResponse("application/json", R"({"status":0,"result":{"address":"无名之地"}})");
            if (location.startsWith("9,")) return QHttpServerResponse("application/json", R"({"status":121,"message":"此key每日调用量已达到上限"})");
            return QHttpServerResponse("application/json",
                                       R"({"status":0,"result":{"address":"广东省深圳市","address_component":{"city":"","district":"南山区","street":"科技园路"}}})");
        });
        // Port 0 lets the system choose a free one, so the address can be set in the preferences
        // only after this call. A returned 0 means listening failed.
        const quint16 port = geocoder.listen(QHostAddress::LocalHost, 0);
        ASSERT_NE(port, 0);
        Preferences::instance().setString(kGeocoderUrlPreference, QStringLiteral("http://127.0.0.1:%1").arg(port));
        Preferences::instance().setString(kGeocoderKeyPreference, QString::fromLatin1(kKey));
    }
    void TearDown() override {
        setLogSink(nullptr);
        // Runs the event loop while the views and the device still exist, so work already under
        // way can finish on live objects.
        spin(300);
        for (const char *key : {kGeocoderUrlPreference, kGeocoderKeyPreference, kNmeaSourcePreference}) Preferences::instance().remove(key);
        AppToast::setRootOverlay(nullptr);
        // The context lets go of the views before they are destroyed, or it would be left with a
        // dangling pointer.
        context.setViews(nullptr);
        views.reset();
    }
    // Builds a tree in memory only; a test that needs a stored row passes it to createTree.
    // Without arguments it has no location, so the sheet's field starts empty.
    TreeEntity tree(std::optional<QString> name = {}, std::optional<double> lat = {}, std::optional<double> lon = {}) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.speciesId = "s-apple";
        t.plantDate = QDateTime(QDate(2022, 4, 1), QTime(0, 0)).toUTC();
        t.locationName = name;
        t.locationLat = lat;
        t.locationLon = lon;
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        return t;
    }
    // Sees only the lines since capturedLog() was last cleared, so it has to be called before the
    // next clear.
    void expectNoKeyInLog() {
        for (const QString &line : capturedLog()) EXPECT_FALSE(line.contains(QString::fromLatin1(kKey))) << line.toStdString();
    }
};

TEST_F(MapPagesLocationTest, ATypedNameResolvesAndAMapPointIsNamedThroughTheService) {
    TreeBasicInfoSheetModel sheet(&context);
    ASSERT_TRUE(sheet.open(tree(), TreeBasicField::location));
    TreeLocationEditor *location = sheet.location();
    // The mode follows from text and coordinates: "locate" with an empty text or with coordinates
    // set, "resolve" with text alone, "locating" while a request runs.
    EXPECT_EQ(location->primaryMode(), "locate");
    sheet.editText("南山区");
    EXPECT_EQ(location->primaryMode(), "resolve");

    // "解析": the coordinates come, the typed text stays, the button turns into "定位".
    location->resolve();
    // Checked before the event loop runs again: resolve() has to change the mode itself, not wait
    // for the answer.
    EXPECT_EQ(location->primaryMode(), "locating");
    ASSERT_TRUE(spinUntil([&] { return !location->locating(); }));
    EXPECT_EQ(sheet.text(), "南山区");
    EXPECT_EQ(location->coordinatesText(), "22.5333°N, 113.9304°E");
    // The full value is kept for saving; only the display is cut to four decimals, 22.53332
    // becoming 22.5333.
    EXPECT_EQ(sheet.values().lat, 22.53332);
    EXPECT_EQ(location->primaryMode(), "locate");
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.last().toStdString(), (QStringLiteral("/ws/place/v1/suggestion?keyword=南山区&key=") + kKey).toStdString());

    // One typed character drops the coordinates.
    sheet.editText("南山区A");
    // The point belonged to the earlier text. Kept, it would be saved under a name it was not
    // found for.
    EXPECT_EQ(location->coordinatesText(), "");
    EXPECT_EQ(location->primaryMode(), "resolve");

    // A map point: named from the district and street (the empty city left out).
    location->pickedOnMap(22.5, 114.0579);
    ASSERT_TRUE(spinUntil([&] { return !location->locating() && sheet.text() == "南山区科技园路"; })) << sheet.text().toStdString();
    EXPECT_EQ(requests.last().toStdString(), (QStringLiteral("/ws/geocoder/v1/?location=22.5,114.0579&key=") + kKey + "&get_poi=0").toStdString());
    EXPECT_EQ(location->coordinatesText(), "22.5000°N, 114.0579°E");

    // Only an address: that is the name. An error status: the typed text stays, the log says why.
    location->pickedOnMap(1.5, 2.25);
    ASSERT_TRUE(spinUntil([&] { return sheet.text() == "无名之地"; }));
    location->pickedOnMap(9, 9);
    // The text does not change here, so it cannot signal the end; the new latitude shows that the
    // point was taken even though naming it failed.
    ASSERT_TRUE(spinUntil([&] { return !location->locating() && sheet.values().lat == 9.0; }));
    // The result is not asserted: if the line never comes, the count below fails and prints the
    // log.
    spinUntil([&] { return capturedLog().filter("tencent error").size() == 1; });
    EXPECT_EQ(sheet.text(), "无名之地");
    EXPECT_EQ(capturedLog().filter("[location] tencent error: 121 此key每日调用量已达到上限").size(), 1) << capturedLog().join("\n").toStdString();
    // With an empty text the point's coordinates become the text (no message).
    sheet.editText("");
    location->pickedOnMap(9, 9.12345);
    // Four decimals again, rounded: 9 becomes 9.0000 and 9.12345 becomes 9.1235.
    ASSERT_TRUE(spinUntil([&] { return sheet.text() == "9.0000, 9.1235"; })) << sheet.text().toStdString();
    // toasts was not cleared in this test, so this covers every step above: a map point that gets
    // no name raises no message.
    EXPECT_TRUE(toasts.isEmpty()) << toasts.join(" | ").toStdString();
    expectNoKeyInLog();
}

TEST_F(MapPagesLocationTest, PlaceSearchFailuresWarnAndNeverLogTheKey) {
    // An empty log means that no line is looked for. The entry for the unreadable body ends at
    // "failed: " because the reason after it is not pinned down.
    const struct { QString keyword; QString toast; QString log; } cases[] = {
        {"查无此地", "无法解析该地名", ""},
        {"坏钥匙", "地名解析服务暂不可用", "[location] tencent suggestion error: 311 key格式错误"},
        {"乱码", "地名解析服务暂不可用", "[location] tencent suggestion failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyword.toStdString());
        toasts.clear();
        capturedLog().clear();
        // A new sheet for each case, since coordinates left from an earlier one would turn
        // resolve() into locating.
        TreeBasicInfoSheetModel sheet(&context);
        sheet.open(tree(), TreeBasicField::location);
        sheet.editText(c.keyword);
        sheet.location()->resolve();
        ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }));
        EXPECT_EQ(toasts, QStringList{c.toast});
        EXPECT_FALSE(sheet.location()->hasCoordinates());
        EXPECT_FALSE(sheet.location()->locating());
        if (!c.log.isEmpty()) {
            EXPECT_EQ(capturedLog().filter(c.log).size(), 1) << capturedLog().join("\n").toStdString();
        }
        expectNoKeyInLog();
    }
    // The service unreachable: the transport's error is logged, key masked.
    Preferences::instance().setString(kGeocoderUrlPreference, QStringLiteral("http://127.0.0.1:%1").arg(refusedLoopbackPort()));
    toasts.clear();
    capturedLog().clear();
    TreeBasicInfoSheetModel sheet(&context);
    sheet.open(tree(), TreeBasicField::location);
    sheet.editText("南山区");
    sheet.location()->resolve();
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts, QStringList{"地名解析服务暂不可用"});
    // Only the start is compared, as the rest is the transport's own wording. That wording can
    // hold the request's address, which is why the key check follows.
    EXPECT_EQ(capturedLog().filter("[location] tencent suggestion failed: ").size(), 1) << capturedLog().join("\n").toStdString();
    expectNoKeyInLog();

    // No address configured: the service is unavailable and nothing is asked of any host.
    Preferences::instance().remove(kGeocoderUrlPreference);
    toasts.clear();
    requests.clear();
    TreeBasicInfoSheetModel unconfigured(&context);
    unconfigured.open(tree(), TreeBasicField::location);
    unconfigured.editText("南山区");
    unconfigured.location()->resolve();
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts, QStringList{"地名解析服务暂不可用"});
    EXPECT_FALSE(unconfigured.location()->hasCoordinates());
    EXPECT_EQ(runTask(reverseGeocode(22.5, 113.9)), std::nullopt);
    // The stub is still listening, so an empty list shows that neither the search nor the reverse
    // lookup fell back to it.
    EXPECT_TRUE(requests.isEmpty()) << requests.join("\n").toStdString();
    expectNoKeyInLog();
}

TEST_F(MapPagesLocationTest, LocateReadsTheNmeaLogAndNamesThePosition) {
    // Three fixes a second apart at 22°32.586'N 114°03.474'E.
    QFile log(dir.filePath("track.nmea"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // Each time gets a GGA and an RMC sentence with the same position; RMC is the one that also
    // carries the date.
    for (const char *time : {"101500", "101501", "101502", "101503"}) {
        log.write(nmea(QByteArray("GPGGA,") + time + ".00,2232.586,N,11403.474,E,1,08,0.9,40.0,M,0.0,M,,"));
        log.write(nmea(QByteArray("GPRMC,") + time + ".00,A,2232.586,N,11403.474,E,0.0,0.0,181226,,,A"));
    }
    // Closing writes out the buffer, so the reader finds the whole track.
    log.close();
    Preferences::instance().setString(kNmeaSourcePreference, log.fileName());
    ASSERT_TRUE(locationServiceOn());

    // With coordinates set the button locates, whatever is typed.
    TreeBasicInfoSheetModel sheet(&context);
    ASSERT_TRUE(sheet.open(tree("旧地方", 1.0, 2.0), TreeBasicField::location));
    EXPECT_EQ(sheet.location()->primaryMode(), "locate");
    // The same call as for "解析": as coordinates are set, it takes the device's position and does
    // not look up "旧地方".
    sheet.location()->resolve();
    ASSERT_TRUE(spinUntil([&] { return !sheet.location()->locating(); }, 20000));
    // NMEA writes degrees and minutes together: 2232.586 is 22 + 32.586 / 60 = 22.5431, and
    // 11403.474 is 114 + 3.474 / 60 = 114.0579.
    EXPECT_NEAR(sheet.values().lat.value_or(0), 22.5431, 1e-4);
    EXPECT_NEAR(sheet.values().lon.value_or(0), 114.0579, 1e-4);
    EXPECT_EQ(sheet.text(), "南山区科技园路");
    EXPECT_TRUE(toasts.isEmpty()) << toasts.join(" | ").toStdString();

    // No name from the service and no text: the coordinates become the text, with a warning.
    Preferences::instance().setString(kGeocoderUrlPreference, QStringLiteral("http://127.0.0.1:%1").arg(refusedLoopbackPort()));
    TreeBasicInfoSheetModel empty(&context);
    empty.open(tree(), TreeBasicField::location);
    // Neither text nor coordinates, so this locates too.
    empty.location()->resolve();
    ASSERT_TRUE(spinUntil([&] { return !empty.location()->locating() && !toasts.isEmpty(); }, 20000));
    EXPECT_EQ(empty.text(), "22.5431, 114.0579");
    EXPECT_EQ(toasts, QStringList{"地名服务暂不可用，已填入坐标，可手动编辑"});
    expectNoKeyInLog();
}

TEST_F(MapPagesLocationTest, ASavedLocationIsOfferedAgainToTheSameUser) {
    TreeEntity t = tree();
    // The sheet's save below updates this row, so it has to exist first.
    runTask(views->trees()->createTree(t));
    // The user's id is part of the key, which keeps the remembered places of different users
    // apart.
    const QString prefix = "tree.lastLocation." + a.userId() + ".";

    TreeBasicInfoSheetModel sheet(&context);
    ASSERT_TRUE(sheet.open(t, TreeBasicField::location));
    EXPECT_EQ(sheet.location()->lastLocationChip(), "");
    sheet.editText("  四楼阳台 ");
    // Set after the text, because typing drops the coordinates.
    sheet.setCoordinates(22.1, 114.2);
    QSignalSpy closed(&sheet, &TreeBasicInfoSheetModel::closeRequested);
    sheet.save();
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
    // Stored without the surrounding spaces: "  四楼阳台 " was typed.
    EXPECT_EQ(Preferences::instance().getString(prefix + "name"), "四楼阳台");
    EXPECT_EQ(Preferences::instance().value(prefix + "lat"), Json(22.1));

    // The next sheet offers it, except while the field holds exactly that name.
    TreeBasicInfoSheetModel next(&context);
    next.open(tree(), TreeBasicField::location);
    EXPECT_EQ(next.location()->lastLocationChip(), "四楼阳台");
    next.location()->useLastLocation();
    EXPECT_EQ(next.text(), "四楼阳台");
    EXPECT_EQ(next.location()->coordinatesText(), "22.1000°N, 114.2000°E");
    EXPECT_EQ(next.location()->lastLocationChip(), "");

    // A name without coordinates forgets the remembered coordinates.
    TreeBasicInfoSheetModel nameOnly(&context);
    // Read back so that the sheet starts from the saved name and coordinates. The result is
    // dereferenced at once, so the tree must still be there.
    nameOnly.open(*runTask(views->trees()->getTreeById(t.id)), TreeBasicField::location);
    nameOnly.editText("院子");
    QSignalSpy nameOnlyClosed(&nameOnly, &TreeBasicInfoSheetModel::closeRequested);
    nameOnly.save();
    ASSERT_TRUE(spinUntil([&] { return nameOnlyClosed.count() == 1; }));
    // The entries are gone, not set to 0, which would be a real point.
    EXPECT_FALSE(Preferences::instance().value(prefix + "lat"));
    EXPECT_FALSE(Preferences::instance().value(prefix + "lon"));
    TreeBasicInfoSheetModel third(&context);
    third.open(tree(), TreeBasicField::location);
    third.location()->useLastLocation();
    EXPECT_EQ(third.text(), "院子");
    EXPECT_FALSE(third.location()->hasCoordinates());

    // Another user (none signed in here) is offered nothing and remembers nothing.
    EXPECT_FALSE(lastLocationKey(std::nullopt, "name"));
    EXPECT_FALSE(loadLastLocation(QString()));
    // Without a user the call still returns true: having nobody to remember for is not reported as
    // a failed save.
    EXPECT_TRUE(saveLastLocation(std::nullopt, {"别处", {}, {}}));
    spinUntil([&] { return false; }, 500);  // the tree pushes land before the device goes
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
