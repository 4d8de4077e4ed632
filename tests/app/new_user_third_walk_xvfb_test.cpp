// A new user's first minutes in the window, on a virtual display with real input through xdotool,
// against the real local backend and the scripted model: a prompt sent before any model exists,
// and the way from its refusal to the models page and back. Every state is grabbed into a
// temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class NewUserThirdWalkTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    NewUserThirdWalkTest() : ScriptedHarnessDisplayFixture(640) {}

    QString composerText() { return askJson("composer").value("text").toString(); }
    int composerImages() { return askJson("composer").value("images").toInt(); }
};

}  // namespace

TEST_F(NewUserThirdWalkTest, APromptSentBeforeAnyModelLeadsToTheModelsPageKeepsItsDraftAndTheRefusalGoesOnceAModelExists) {
    // A user who has just signed up: no model of their own yet.
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("third-walk")));
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "hello"});
    ASSERT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000));
    x.xdotool({"key", "--clearmodifiers", "Return"});

    // The refusal names the way to a model, and the prompt comes back into the composer.
    ASSERT_TRUE(spinUntil([&] { return shown("chatErrorBanner"); }, 20000)) << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000)) << composerText().toStdString();
    grab("refused-without-a-model");
    ASSERT_TRUE(shown("bannerAction")) << "the refusal offers only 关闭";
    EXPECT_EQ(ask("text bannerAction"), QStringLiteral("TEXT 前往 AI 模型"));
    ASSERT_TRUE(x.click("bannerAction", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000)) << path().toStdString();
    grab("models-page");

    // A model is added there; back in the chat the draft is still in the composer and the stale
    // refusal is gone.
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000)) << "the draft was lost: " << composerText().toStdString();
    EXPECT_TRUE(spinUntil([&] { return !shown("chatErrorBanner"); }, 8000)) << "the refusal stays after a model was added";
    grab("back-with-a-model");
}

TEST_F(NewUserThirdWalkTest, AnImageOnAPromptRefusedForWantOfAModelComesBackOnceIntoTheShownComposer) {
    // The first send creates the conversation, and the main page is made anew for it while the
    // refusal hands the prompt and its image back.
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("third-walk-image")));
    const QString picture = dir.filePath(QStringLiteral("leaf.png"));
    QImage leaf(8, 8, QImage::Format_RGB32);
    leaf.fill(Qt::darkGreen);
    ASSERT_TRUE(leaf.save(picture));
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "hello "});
    ASSERT_TRUE(spinUntil([&] { return composerText() == "hello "; }, 8000));
    ASSERT_EQ(ask("drop " + picture), "OK");
    ASSERT_TRUE(spinUntil([&] { return composerImages() == 1; }, 8000)) << notes().toStdString();
    const QString typed = composerText();
    ASSERT_TRUE(typed.startsWith("hello <")) << typed.toStdString();
    x.xdotool({"key", "--clearmodifiers", "Return"});

    ASSERT_TRUE(spinUntil([&] { return shown("chatErrorBanner"); }, 20000)) << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return composerText() == typed; }, 8000)) << composerText().toStdString();
    spin(500);  // whatever else the refusal sets off
    EXPECT_EQ(composerText(), typed) << "the prompt is in the shown composer once";
    EXPECT_EQ(composerImages(), 1) << "its image is pending once";
    grab("refused-with-an-image");

    // The models page and back: the conversation's draft holds the prompt once, with its image.
    ASSERT_EQ(ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000)) << path().toStdString();
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText() == typed; }, 8000)) << "the draft: " << composerText().toStdString();
    EXPECT_EQ(composerImages(), 1);
}

#endif

}  // namespace TL_UNITY_ID
