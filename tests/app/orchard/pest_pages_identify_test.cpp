// Identifying a pest from a picked photo, against the real local backend (the photo's storage)
// and the scripted model server (the vision model): what the one request carries, that the photo
// is public while the model looks at it and gone afterwards, and how the answer is matched with
// the dictionary (exact names only, severity and parts from the answer or the pest).
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUuid>

#include "app/orchard/pest_pages_report_sheet.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/pest_photo_cleanup.h"
#include "services/orchard/pest_vision_service.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/scripted_custom_model.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class PestIdentificationTest : public ModelBackendFixture {
protected:
    SyncDevice a;
    ScriptedModelServer model;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    OrchardViews::Inputs inputs;
    QTemporaryDir pictures;
    QString photo;
    std::optional<QString> nextPick;
    QNetworkAccessManager network;
    QString email = uniqueEmail("pestidentify");

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(a.folder.path());
        ASSERT_TRUE(model.start());
        a.start(config.url, config.publishableKey, email, true);
        // The dictionary as a pull leaves it on the device.
        auto pest = [](const char *id, const char *canonical, const char *zh, Json extra) {
            Json row{{"id", id}, {"canonical_name", canonical}, {"display_name_zh", zh}, {"is_verified", true},
                     {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
            row.update(extra);
            return LocalDictionaryRowsCompanion::insert(QString::fromLatin1(kPestsTable), fromStd(row["id"].get<std::string>()), fromStd(row.dump()));
        };
        runTask(a.db->replaceDictionary({pest("p-mite", "spider-mite", "红蜘蛛", {{"severity_default", 7}, {"affected_parts", {"leaf"}}}),
                                         pest("p-rust", "rust", "锈病", Json::object())},
                                        QString::fromLatin1(kPestsTable)));
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [](QString) -> QCoro::Task<void> { co_return; };
        const QString endpoint = model.baseUrl();
        in.auxiliaryModel = [endpoint]() -> QCoro::Task<std::optional<AiModel>> {
            co_return tl::test::scriptedAuxiliaryModel(endpoint);
        };
        inputs = in;
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());

        QImage image(2000, 1500, QImage::Format_RGB32);
        image.fill(QColor(40, 120, 40));
        photo = pictures.filePath("leaf.png");
        ASSERT_TRUE(image.save(photo));
        nextPick = photo;
        setPestPhotoPicker([this]() -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> pick = nextPick;  // a copy: the member stays for the next pick
            co_return pick;
        });
    }
    void TearDown() override {
        PestVisionService::setTimeLimitForTesting(std::nullopt);
        setPestPhotoPicker({});
        spin(300);  // the tree's push lands before the device goes
        context.setViews(nullptr);
        views.reset();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    QString imageUrlOf(qsizetype request) {
        return fromStd(model.requests()[request].json["messages"][1]["content"][1]["image_url"]["url"].get<std::string>());
    }
    QString treeNamed(const QString &name) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.cultivarName = name;
        t.plantDate = QDateTime(QDate(2022, 4, 1), QTime(0, 0)).toUTC();
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        runTask(views->trees()->createTree(t));
        runTask(views->cache().read(views::treeById, t.id));
        return t.id;
    }
    void answer(const QString &text, int delayMs = 0) {
        ScriptedTurn turn;
        turn.textChunks = {text};
        turn.eventDelayMs = delayMs;
        model.enqueue(turn);
    }
    /// The HTTP status and body of a GET of the URL.
    std::pair<int, QByteArray> fetch(const QString &url) {
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
        spinUntil([&] { return reply->isFinished(); }, 10000);
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }
    static bool idle(const PestReportSheetModel &sheet) { return !sheet.identifying(); }
};

TEST_F(PestIdentificationTest, ThePhotoIsPublicOnlyWhileTheModelLooksAtItAndOnlyExactNamesMatch) {
    PestReportSheetModel sheet(&context);
    sheet.open(treeNamed("富士"));

    // A partial name: the model is slow enough to fetch the photo while it answers.
    answer(QStringLiteral(R"({"pest_canonical_name": "spider", "confidence": 0.42})"), 1500);
    sheet.pickAndIdentify();
    EXPECT_EQ(sheet.identifyButtonText(), "AI 识别中…");
    ASSERT_TRUE(spinUntil([&] { return model.requests().size() == 1; }, 15000));
    EXPECT_TRUE(sheet.pickedImage().startsWith("data:image/jpeg;base64,"));
    EXPECT_TRUE(sheet.result().isEmpty());
    const Json body = model.requests()[0].json;
    EXPECT_EQ(body["model"], "aux-model");
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
    EXPECT_EQ(fromStd(body["messages"][0]["content"].get<std::string>()).count(u'\n'), 24);
    const Json content = body["messages"][1]["content"];
    EXPECT_EQ(content[0]["text"], "请识别这张照片中的果树病虫害，返回上述 JSON。\n已知植物：富士（可作为判断参考）");
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["detail"], "high");
    const QString url = fromStd(content[1]["image_url"]["url"].get<std::string>());
    const auto [during, bytes] = fetch(url);
    EXPECT_EQ(during, 200);
    const QImage served = QImage::fromData(bytes, "JPEG");
    EXPECT_EQ(served.size(), QSize(1600, 1200));  // scaled to 1600 wide

    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 15000));
    EXPECT_EQ(sheet.identificationError(), "字典中未找到「spider」，请手动选择");
    EXPECT_TRUE(sheet.selectedPest().isEmpty());
    EXPECT_EQ(sheet.result().value("confidenceLine"), "AI 识别 · 置信度 42%");
    EXPECT_EQ(sheet.result().value("name"), "spider");
    EXPECT_EQ(sheet.identifyButtonText(), "重新选图");
    EXPECT_NE(fetch(url).first, 200);  // removed once the model answered

    // An exact name: the suggestion 0 clamps to 1; no parts in the answer takes the pest's.
    answer(QStringLiteral(R"({"pest_canonical_name": "spider-mite", "confidence": 0.9, "severity_suggestion": 0,
                             "affected_parts": [], "explanation": "叶背有细网。"})"));
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 15000));
    EXPECT_EQ(sheet.identificationError(), "");
    EXPECT_EQ(sheet.selectedPest().value("id"), "p-mite");
    EXPECT_EQ(sheet.severity(), 1);
    EXPECT_EQ(sheet.affectedParts(), QStringList{"leaf"});
    EXPECT_EQ(sheet.result().value("name"), "红蜘蛛");
    EXPECT_EQ(sheet.result().value("explanation"), "叶背有细网。");
    const QString second = fromStd(model.requests()[1].json["messages"][1]["content"][1]["image_url"]["url"].get<std::string>());
    EXPECT_NE(fetch(second).first, 200);

    // Without a suggestion the pest's default severity, clamped; the answer's parts win.
    answer(QStringLiteral(R"({"pest_canonical_name": "spider-mite", "affected_parts": ["fruit"]})"));
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 15000));
    EXPECT_EQ(sheet.severity(), 5);
    EXPECT_EQ(sheet.affectedParts(), QStringList{"fruit"});

    // No clear answer, and a failing model, are the identification's errors; the photo goes too.
    answer(QStringLiteral("无法判断"));
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 15000));
    EXPECT_EQ(sheet.identificationError(), "识别失败: Exception: AI 未能识别出明确结果，请手动选择");
    ScriptedTurn broken;
    broken.httpStatus = 400;
    broken.errorBody = R"({"error": {"message": "vision down"}})";
    model.enqueue(broken);
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 30000));
    EXPECT_TRUE(sheet.identificationError().startsWith("识别失败: ")) << sheet.identificationError().toStdString();
    const QString failed = fromStd(model.requests().last().json["messages"][1]["content"][1]["image_url"]["url"].get<std::string>());
    EXPECT_NE(fetch(failed).first, 200);
    EXPECT_EQ(sheet.selectedPest().value("id"), "p-mite");  // the selection stays

    // A cancelled pick: no error, the button works again, no request.
    const qsizetype requests = model.requests().size();
    nextPick.reset();
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }));
    EXPECT_EQ(sheet.identificationError(), "");
    EXPECT_EQ(model.requests().size(), requests);
}

TEST_F(PestIdentificationTest, ThePhotoIsRemovedAlsoWhenTheSignedInViewsEndDuringTheCall) {
    PestReportSheetModel sheet(&context);
    sheet.open(treeNamed("富士"));
    answer(QStringLiteral(R"({"pest_canonical_name": "rust", "confidence": 0.8})"), 1500);
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return model.requests().size() == 1; }, 15000));
    const QString url = fromStd(model.requests()[0].json["messages"][1]["content"][1]["image_url"]["url"].get<std::string>());
    EXPECT_EQ(fetch(url).first, 200);

    // The user's views end while the model still looks (the scope is torn down); the backend
    // client stays, and with it the way to take the photo down.
    context.setViews(nullptr);
    views.reset();
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 15000));
    EXPECT_NE(fetch(url).first, 200);
    EXPECT_TRUE(sheet.selectedPest().isEmpty());
}

TEST_F(PestIdentificationTest, AModelThatDoesNotAnswerInTimeEndsTheIdentificationAndThePhotoGoes) {
    PestVisionService::setTimeLimitForTesting(std::chrono::milliseconds(1500));
    PestReportSheetModel sheet(&context);
    sheet.open(treeNamed("富士"));
    answer(QStringLiteral(R"({"pest_canonical_name": "rust"})"), 30000);  // hangs
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return model.requests().size() == 1; }, 15000));
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 10000));
    EXPECT_EQ(sheet.identificationError(), "识别失败: AI 识别超时，请重试或手动选择");
    EXPECT_EQ(sheet.identifyButtonText(), "重新选图");
    EXPECT_NE(fetch(imageUrlOf(0)).first, 200);
    EXPECT_TRUE(PestPhotoCleanup::pending(a.userId()).isEmpty());
}

TEST_F(PestIdentificationTest, APhotoLeftUpBySigningOutDuringTheCallGoesAtTheNextSignIn) {
    PestReportSheetModel sheet(&context);
    sheet.open(treeNamed("富士"));
    const QString userId = a.userId();
    answer(QStringLiteral(R"({"pest_canonical_name": "rust", "confidence": 0.8})"), 1500);
    sheet.pickAndIdentify();
    ASSERT_TRUE(spinUntil([&] { return model.requests().size() == 1; }, 15000));
    const QString url = imageUrlOf(0);
    runTask(a.client->signOut());
    ASSERT_TRUE(spinUntil([&] { return idle(sheet); }, 15000));
    // Without the user's session the photo cannot go now; it is noted for later.
    EXPECT_EQ(fetch(url).first, 200);
    ASSERT_EQ(PestPhotoCleanup::pending(userId).size(), 1);

    // The same user signs in again: the new session's views take it down.
    context.setViews(nullptr);
    views.reset();
    runTask(a.client->signInWithPassword(email, QStringLiteral("pw-sync-devices")));
    views = std::make_unique<OrchardViews>(inputs);
    context.setViews(views.get());
    EXPECT_TRUE(spinUntil([&] { return PestPhotoCleanup::pending(userId).isEmpty(); }, 15000));
    EXPECT_NE(fetch(url).first, 200);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
