// The custom model editor: required inputs, the layout switch, the connection test against the
// scripted model server, and saving to the real local backend.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/settings/custom_model_editor.h"
#include "app/settings/settings_models_page.h"
#include "app/settings/settings_fixture.h"
#include "services/api/model_validator.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::spinUntil;

namespace {

// The editor is opened with startAdding or prepareEditor, filled through its setters, and then
// asked to save or to test the connection. Both end in a signal, except that save stops at once
// when a required input is blank. A connection test skips that check and leaves blanks to the
// validator. Switching to "multi" copies the chat endpoint into the vision one the first time, and
// several tests rely on that copy to fill the vision block. Connection tests talk to a scripted
// server, while the last test saves to a real backend.
QStringList errorKeys(const CustomModelEditorModel &e) { return e.errors().keys(); }

TEST(CustomModelEditor, RequiredInputsAreReportedOnlyAfterSaveAndNothingIsSent) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);  // no backend: a save that went through would fail visibly
    const struct {
        const char *name;
        std::function<void(CustomModelEditorModel &)> fill;
        // Written in alphabetical order, the order in which keys() lists the errors.
        QStringList errors;
    } cases[] = {
        {"all blank", [](CustomModelEditorModel &) {}, {"chat.baseUrl", "chat.key", "chat.model", "name"}},
        {"blanks only count as empty",
         [](CustomModelEditorModel &e) {
             e.setName("   ");
             e.setField("chat", "baseUrl", " \t");
             e.setField("chat", "key", "k");
             e.setField("chat", "model", "m");
         },
         {"chat.baseUrl", "name"}},
        {"multi layout with a blank vision key",
         [](CustomModelEditorModel &e) {
             e.setName("Mine");
             e.setField("chat", "baseUrl", "http://x/v1");
             e.setField("chat", "key", "k");
             e.setField("chat", "model", "m");
             // The switch copies the filled chat endpoint, so the vision key blanked after it is
             // the one input missing. Without the copy the vision address and model would be
             // reported too.
             e.setMode("multi");
             e.setField("vision", "key", " ");
         },
         {"vision.key"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CustomModelEditorModel editor(env.context.get());
        editor.startAdding();
        c.fill(editor);
        EXPECT_TRUE(editor.errors().isEmpty());  // nothing before the first save
        editor.save();
        EXPECT_TRUE(editor.showErrors());
        EXPECT_EQ(errorKeys(editor), c.errors);
        for (const QVariant &v : editor.errors()) EXPECT_EQ(v.toString(), QStringLiteral("必填"));
        // A save refused for its inputs never starts, and its reasons are told through errors()
        // alone; saveError stays empty.
        EXPECT_FALSE(editor.saving());
        EXPECT_EQ(editor.saveError(), QString());
    }
    // Typing into an input removes its error.
    CustomModelEditorModel editor(env.context.get());
    editor.startAdding();
    editor.save();
    editor.setName("Mine");
    // The errors follow the inputs after the first save without a second one: the name's error
    // goes while the key's stays.
    EXPECT_FALSE(editor.errors().contains("name"));
    EXPECT_TRUE(editor.errors().contains("chat.key"));
}

TEST(CustomModelEditor, SwitchingToMultiCopiesTheChatEndpointOnce) {
    // No context is passed, as switching the layout needs neither settings nor a backend.
    CustomModelEditorModel editor;
    editor.startAdding();
    EXPECT_EQ(editor.title(), QStringLiteral("添加自定义模型"));
    editor.setField("chat", "baseUrl", "http://a/v1");
    editor.setField("chat", "key", "k1");
    editor.setField("chat", "model", "m1");
    editor.setField("chat", "protocol", "varavavav");
    EXPECT_FALSE(editor.showsVision());
    editor.setMode("multi");
    // An assertion and not an expectation, because the next line dereferences the vision fields.
    ASSERT_TRUE(editor.showsVision());
    EXPECT_EQ(*editor.visionFields(), editor.chatFields());
    editor.setField("vision", "model", "v1");
    EXPECT_EQ(editor.chatFields().model, QStringLiteral("m1"));  // independent from now on
    editor.setMode("single");
    EXPECT_FALSE(editor.showsVision());
    // Changed while the vision block is hidden, so a second copy would be noticed: vision would
    // then read "m2" in place of "v1".
    editor.setField("chat", "model", "m2");
    editor.setMode("multi");
    EXPECT_EQ(editor.visionFields()->model, QStringLiteral("v1"));  // kept, not copied again

    // All three texts lose their outer blanks on the way to the stored form, so " key " becomes
    // "key".
    const AiSubModel sub = SubEndpointFields{AiModelProtocol::openaiCompat, " http://b/v1 ", " key ", " gpt "}.toSub();
    EXPECT_EQ(sub.baseUrl, QStringLiteral("http://b/v1"));
    EXPECT_EQ(sub.apiKey, QStringLiteral("key"));
    EXPECT_EQ(sub.model, QStringLiteral("gpt"));
    // The fields carry no price, so the result has 0.
    EXPECT_EQ(sub.inputPricePerMtok, 0);
}

TEST(CustomModelEditor, ASaveWhileSignedOutShowsTheErrorAndKeepsTheInputs) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    CustomModelEditorModel editor(env.context.get());
    editor.startAdding();
    editor.setName("Mine");
    editor.setField("chat", "baseUrl", "http://a/v1");
    editor.setField("chat", "key", "k1");
    editor.setField("chat", "model", "m1");
    // Watched to show that a failed save does not ask for the dialog to be closed, so the typed
    // inputs stay available for another try.
    QSignalSpy closed(&editor, &CustomModelEditorModel::closeRequested);
    QSignalSpy finished(&editor, &CustomModelEditorModel::saveFinished);
    editor.save();
    // Every required input is filled, so the save gets past the input check and fails only for
    // want of a signed-in user.
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(editor.saveError(), QStringLiteral("Not authenticated"));
    EXPECT_FALSE(editor.saving());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(editor.name(), QStringLiteral("Mine"));
    EXPECT_EQ(editor.chatFields().key, QStringLiteral("k1"));
}

// Runs connection tests against a local server that answers with the queued turns in order and
// records the requests. Counting those requests shows which endpoints were really contacted.
class ConnectionTestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Validation results are remembered beyond a single test. One left by an earlier test
        // could answer without a request and upset the counts.
        resetModelValidationCacheForTesting();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its server.
        ASSERT_TRUE(server.start());
    }
    // Points one endpoint, "chat" or "vision", at the scripted server. The key is a parameter so
    // that tests can tell the endpoints apart.
    void fill(CustomModelEditorModel &e, const QString &endpoint, const QString &key) {
        e.setField(endpoint, "baseUrl", server.baseUrl() + "/v1");
        e.setField(endpoint, "key", key);
        e.setField(endpoint, "model", "scripted-model");
    }
    QString runTest(CustomModelEditorModel &e) {
        // Connected before the test starts so that an immediate result, such as a refused blank
        // input, is not missed.
        QSignalSpy finished(&e, &CustomModelEditorModel::testFinished);
        e.testConnection();
        EXPECT_TRUE(spinUntil([&] { return finished.count() == 1; }, 20000));
        // The busy flag must already be down when the signal has arrived, so that a listener can
        // start the next test.
        EXPECT_FALSE(e.testing());
        return e.testMessage();
    }
    test::ScriptedModelServer server;
};

TEST_F(ConnectionTestTest, SuccessAndTheValidatorsMessages) {
    CustomModelEditorModel editor;
    editor.startAdding();
    fill(editor, "chat", "sk-good");
    server.enqueue(test::ScriptedTurn::okText());
    EXPECT_EQ(runTest(editor), QStringLiteral("连接成功"));
    EXPECT_TRUE(editor.testOk());
    EXPECT_EQ(server.requests().size(), 1);

    test::ScriptedTurn denied;
    // The status decides the message: for 401 the validator gives its own text, and the server's
    // "bad key" does not appear.
    denied.httpStatus = 401;
    denied.errorBody = R"({"error":{"message":"bad key"}})";
    server.enqueue(denied);
    editor.setField("chat", "key", "sk-bad");
    EXPECT_EQ(runTest(editor), QStringLiteral("Authentication failed. Please check your API credentials."));
    EXPECT_FALSE(editor.testOk());

    // Blank inputs are not checked first: the validator's own message shows.
    editor.setField("chat", "model", " ");
    EXPECT_EQ(runTest(editor), QStringLiteral("Model name cannot be empty"));
    // Still the two requests of the earlier runs: the blank model name was refused without
    // contacting the server.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(ConnectionTestTest, MultiLayoutTestsVisionOnlyAfterAPassingChat) {
    CustomModelEditorModel editor;
    editor.startAdding();
    fill(editor, "chat", "sk-chat");
    editor.setMode("multi");
    // The address and model came with the copy made by the switch. Only the key differs, which
    // lets the authorization header show whose request it was.
    editor.setField("vision", "key", "sk-vision");
    test::ScriptedTurn denied;
    denied.httpStatus = 401;
    denied.errorBody = R"({"error":{"message":"bad key"}})";

    server.enqueue(denied);
    EXPECT_EQ(runTest(editor), QStringLiteral("Authentication failed. Please check your API credentials."));
    EXPECT_EQ(server.requests().size(), 1);  // the vision endpoint was never tried

    // Two turns are queued, one for each endpoint: chat takes the success and vision the 404 that
    // follows.
    server.enqueue(test::ScriptedTurn::okText());
    test::ScriptedTurn missing;
    missing.httpStatus = 404;
    missing.errorBody = R"({"error":{"message":"no such model"}})";
    server.enqueue(missing);
    EXPECT_EQ(runTest(editor), QStringLiteral("Model 'scripted-model' not found"));
    // One request from the failed run and two from this one. The last carries the vision key, so
    // chat was tried first.
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requests().back().header("authorization"), QByteArray("Bearer sk-vision"));
}

#ifdef TL_TEST_HAS_BACKEND
class CustomModelSaveTest : public test::ModelBackendFixture {};

TEST_F(CustomModelSaveTest, AddEditAsSingleAndDeleteAgainstTheBackend) {
    auto user = newUser();
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt, user.get(), *user->currentUserId());
    SettingsModelsPageModel page(env.context.get());
    // The list of custom models means something only once the catalogue is loaded; before that an
    // empty list would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return page.catalogueState() == QStringLiteral("loaded"); }));
    EXPECT_TRUE(page.customModels().isEmpty());

    // Add a multi-layout model.
    {
        // The editor lives in its own block, so it is gone before the page reloads, as after
        // closing the dialog.
        CustomModelEditorModel editor(env.context.get());
        // An empty id prepares the editor for a new model; the id of a listed model opens it with
        // the stored values.
        page.prepareEditor(&editor, QString());
        editor.setName("  Mine  ");
        editor.setField("chat", "baseUrl", "http://chat.test/v1");
        editor.setField("chat", "key", "sk-secret-chat");
        editor.setField("chat", "model", "chat-model");
        editor.setMode("multi");
        // Only the model is set here; the vision address and key are the ones copied from chat by
        // the switch.
        editor.setField("vision", "model", "vision-model");
        QSignalSpy closed(&editor, &CustomModelEditorModel::closeRequested);
        editor.save();
        EXPECT_TRUE(editor.saving());
        ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }, 10000)) << editor.saveError().toStdString();
        EXPECT_TRUE(closed.at(0).at(0).toBool());
        EXPECT_TRUE(editor.saving());  // stays set until the dialog is gone
    }
    page.reload();
    // The state may still be "loaded" from the first load, so the wait also asks for the new
    // entry.
    ASSERT_TRUE(spinUntil([&] { return page.catalogueState() == QStringLiteral("loaded") && page.customModels().size() == 1; }));
    const QString id = page.customModels()[0].toMap().value("id").toString();
    EXPECT_EQ(page.customModels()[0].toMap().value("name").toString(), QStringLiteral("Mine"));
    EXPECT_EQ(page.customModels()[0].toMap().value("subtitle").toString(), QStringLiteral("协议：OpenAI 兼容 · 模型：chat-model"));
    // The key went to secure storage, not to the backend.
    EXPECT_FALSE(backendBytes().contains("sk-secret-chat"));

    // Editing opens both blocks filled; saving as single keeps only "chat".
    {
        CustomModelEditorModel editor(env.context.get());
        page.prepareEditor(&editor, id);
        EXPECT_EQ(editor.title(), QStringLiteral("编辑自定义模型"));
        ASSERT_TRUE(editor.showsVision());
        EXPECT_EQ(editor.visionFields()->model, QStringLiteral("vision-model"));
        // The key is back in the editor although the backend does not hold it, so opening a stored
        // model joins the row with the key kept on the device.
        EXPECT_EQ(editor.chatFields().key, QStringLiteral("sk-secret-chat"));
        editor.setMode("single");
        QSignalSpy closed(&editor, &CustomModelEditorModel::closeRequested);
        editor.save();
        ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }, 10000)) << editor.saveError().toStdString();
    }
    // The page's id has seven characters in front of the table's own id, and mid(7) cuts them off.
    const Json row = test::runTask(user->from("cc_user_custom_models").select().eq("id", toStd(id.mid(7))).single());
    EXPECT_EQ(row["mode"], "single");
    ASSERT_TRUE(row["children"].contains("chat"));
    EXPECT_FALSE(row["children"].contains("vision"));
    EXPECT_FALSE(row["children"].contains("chat_tools"));

    // Another user never sees the model.
    auto other = newUser();
    // The query does not filter by user, so the empty answer comes from the backend's own access
    // rules.
    const Json foreign = test::runTask(other->from("cc_user_custom_models").select().execute());
    EXPECT_TRUE(foreign.empty());

    QSignalSpy done(&page, &SettingsModelsPageModel::actionFinished);
    page.deleteCustomModel(id);
    ASSERT_TRUE(spinUntil([&] { return done.count() == 1; }, 10000));
    // The end of the action and the refreshed list are waited for separately, since the list may
    // be loaded again after the signal.
    ASSERT_TRUE(spinUntil([&] { return page.catalogueState() == QStringLiteral("loaded") && page.customModels().isEmpty(); }));
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
