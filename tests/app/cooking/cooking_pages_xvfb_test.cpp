// The cooking pages on a virtual X display, driven with real input through xdotool, for a user
// whose recipe and condiment are on a real local backend: the library's cards, the condiment
// list, and the detail page's editors (name, ingredients with the refusal of an empty list, the
// video note that survives reopening). Grabs: v-library.png, v-detail.png.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <iostream>

#include "services/cooking/cooking_recipe.h"
#include "services/domain_data/inventory.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "utils/json_fields.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Each test gets a display and temporary folders of its own. SetUp fills the account before the
// test body launches the harness, which signs in with the same email and password.
class CookingPagesXvfbTest : public BackendSuite {
protected:
    XvfbSession x;
    QTemporaryDir home;
    QTemporaryDir shots;
    // A reference to the session's own buffer, so failure messages and TearDown read what has
    // arrived so far. It must stay declared after x, because members are initialised in
    // declaration order.
    QByteArray &output = x.output;
    // The process id keeps test processes running side by side from signing up the same address;
    // it does not change between tests of one process.
    QString email = QStringLiteral("cook%1@example.test").arg(QCoreApplication::applicationPid());
    QString password = QStringLiteral("cook-password-1");
    // Chosen here rather than read back after the insert, so the test can compare the detail
    // page's path with it.
    QString recipeId = json_fields::newUuid();

    void SetUp() override {
        if (const QString missing = XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(800)) << "no free display for Xvfb";
        if (qEnvironmentVariableIsSet("TL_KEEP_SCREENSHOTS")) {
            // QTemporaryDir deletes its folder on destruction; with that off the grabs outlive the
            // test, hence the printed path.
            shots.setAutoRemove(false);
            std::cerr << "the grabs go to " << shots.path().toStdString() << "\n";
        }
        // The user's recipe and a condiment without a recorded quantity.
        BackendClient client(BackendConfig{config.url, config.publishableKey}, QString());
        // Signing up also leaves this client signed in: the user id read next is dereferenced
        // unchecked, and both rows are inserted for that user.
        runTask(client.signUp(email, password));
        const QString me = *client.currentUserId();
        CookingRecipe r;
        r.id = recipeId;
        r.userId = me;
        r.name = QStringLiteral("可乐鸡翅");
        // The third entry serves two checks: it falls under the extra ingredients on the detail
        // page, and its empty amount shows as "姜()" on the card.
        r.ingredients = {{QStringLiteral("鸡翅"), QStringLiteral("8个")}, {QStringLiteral("可乐"), QStringLiteral("1罐")},
                         {QStringLiteral("姜"), QString()}};
        r.steps = {QStringLiteral("焯水"), QStringLiteral("收汁")};
        // The card shows the sum of both times: 10 + 25 gives the "35分钟" the test waits for.
        r.prepTimeMinutes = 10;
        r.cookTimeMinutes = 25;
        r.difficulty = CookingDifficulty::medium;
        r.appliances = {QStringLiteral("炒锅"), QStringLiteral("电饭煲"), QStringLiteral("烤箱")};
        r.createdAt = r.updatedAt = QDateTime::currentDateTimeUtc();
        runTask(QueryBuilder(&client, kCookingRecipeTable).insert(r.toSupabaseRow()).execute());
        runTask(InventoryRepository(&client).insert(Json{{"category", "condiment"}}, QStringLiteral("生抽"), std::nullopt, me));
    }
    void TearDown() override {
        if (HasFailure()) {
            QStringList logged;
            // Lines starting with ">> " are the harness's replies and events; what remains is the
            // application's own log.
            for (const QByteArray &line : output.split('\n'))
                if (!line.startsWith(">> ")) logged << QString::fromUtf8(line);
            // At most the last 60 lines: 75 lines start at index 15, while 40 lines would give
            // -20, which is raised to 0.
            std::cerr << "the application's log:\n" << logged.mid(std::max<qsizetype>(0, logged.size() - 60)).join('\n').toStdString() << "\n";
        }
        x.stop();
    }

    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString path() { return x.state().value("path").toString(); }
    // Clicks the middle of the widget: a reply of "100 200 80 40" puts the pointer at 140, 220. It
    // asks again until the reply has four parts, so a widget still loading is waited for. A failed
    // ASSERT leaves this helper only, not the test that called it.
    void click(const QString &objectName) {
        QStringList g;
        spinUntil([&] { return (g = ask("geometry " + objectName).split(' ')).size() == 4; }, 10000);
        ASSERT_EQ(g.size(), 4) << objectName.toStdString() << " is not on screen";
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + g[2].toInt() / 2), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        x.xdotool({"click", "1"});
        spin(200);
    }
    // Replaces the field's whole content. An empty text splits into one empty line, which is not
    // typed, so the field is just cleared.
    void typeInto(const QString &objectName, const QString &text) {
        click(objectName);
        x.xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        // Line by line: a line break is the Return key.
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            // Return goes before each line but the first, so the text ends without an extra break.
            if (i > 0) x.xdotool({"key", "--clearmodifiers", "Return"});
            if (!lines[i].isEmpty()) x.xdotool({"type", "--delay", "10", lines[i]});
        }
        spin(100);
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 15000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
    bool shows(const QString &text, int ms = 8000) {
        return spinUntil([&] { return ask("visibletext " + text) == "YES"; }, ms);
    }
    void grab(const QString &name) {
        spin(400);
        const QString file = shots.filePath(name);
        EXPECT_EQ(ask("screenshot " + file), "OK");
        if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
            const QString docs = tl::test::sourceDir() + "/docs/screenshots/" + name;
            // QFile::copy does not overwrite an existing file, so the old picture has to go first.
            QFile::remove(docs);
            QFile::copy(file, docs);
        }
    }
    // The wait's result is not asserted: a save that leaves the editor open returns after 5
    // seconds, and the caller judges the outcome by what the page shows.
    void saveEditor() {
        click("editorSave");
        spinUntil([&] { return ask("visible recipeEditor") == "NO"; }, 5000);
    }
};

TEST_F(CookingPagesXvfbTest, TheLibraryShowsTheCardsAndTheDetailPageEditsTheRecipe) {
    // The app-data folder starts empty, so the recipe and condiment can only come from the
    // backend.
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--backend-url", config.url, "--backend-key", config.publishableKey, "--email", email, "--password", password,
                          "--sync", "--cooking", "--app-data", home.path(), "--size", "1300x850"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();

    EXPECT_EQ(ask("go /cooking/recipes"), "OK");
    // Waiting for the card first lets the single, unrepeated questions below look at a loaded
    // page; a "NO" before that would prove nothing.
    ASSERT_TRUE(waitText("recipeMinutes", QStringLiteral("35分钟"))) << ask("text recipeMinutes").toStdString();
    EXPECT_EQ(ask("text recipeIngredients"), QStringLiteral("TEXT 鸡翅(8个) · 可乐(1罐) · 姜()"));
    EXPECT_TRUE(shows(QStringLiteral("电饭煲")));
    EXPECT_EQ(ask("visibletext 烤箱"), "NO") << "only the first two appliances";
    grab("v-library.png");

    EXPECT_EQ(ask("go /cooking/condiments"), "OK");
    ASSERT_TRUE(waitText("stockText", QStringLiteral("库存未记录")));
    EXPECT_EQ(ask("visible lowStockMark"), "NO");

    EXPECT_EQ(ask("go /cooking/recipes"), "OK");
    click("recipeCard");
    ASSERT_TRUE(spinUntil([&] { return path() == "/cooking/recipes/" + recipeId; }, 8000)) << path().toStdString();
    ASSERT_TRUE(waitText("detailName", QStringLiteral("可乐鸡翅")));
    EXPECT_TRUE(shows(QStringLiteral("配料"))) << "a third ingredient is an extra one";
    click("editModeButton");

    click("editNameButton");
    typeInto("editorField", "Cola Wings");
    saveEditor();
    ASSERT_TRUE(waitText("detailName", QStringLiteral("Cola Wings")));
    EXPECT_TRUE(shows(QStringLiteral("已保存")));

    click("editIngredients");
    typeInto("mainIngredientsField", "Wings|10\nCola|1 can");
    // Each line is a name and an amount split by "|"; the second line here has an amount but no
    // name.
    typeInto("extraIngredientsField", "Ginger|3\n|dropped");
    saveEditor();
    ASSERT_TRUE(shows(QStringLiteral("• Ginger 3"))) << "saved and shown as an extra ingredient";
    EXPECT_TRUE(shows(QStringLiteral("• Wings 10")));
    EXPECT_TRUE(shows(QStringLiteral("• Cola 1 can")));
    // Asked only after the saved lines have appeared, so the answer is about the new list.
    EXPECT_EQ(ask("visibletext dropped"), "NO") << "a line without a name is dropped";

    click("editIngredients");
    // Both fields are emptied, since one remaining ingredient in either would make the list valid.
    typeInto("mainIngredientsField", "");
    typeInto("extraIngredientsField", "");
    saveEditor();
    EXPECT_TRUE(shows(QStringLiteral("至少保留一个食材")));
    EXPECT_TRUE(shows(QStringLiteral("• Wings 10"))) << "nothing changed";

    click("editVideo");
    typeInto("editorField", "https://video.example/wings");
    saveEditor();
    ASSERT_TRUE(waitText("videoText", QStringLiteral("https://video.example/wings")));
    grab("v-detail.png");

    // Closed and opened again: the video note is still there.
    EXPECT_EQ(ask("go /cooking/recipes"), "OK");
    click("recipeCard");
    ASSERT_TRUE(waitText("videoText", QStringLiteral("https://video.example/wings")));
    EXPECT_EQ(ask("text detailName"), QStringLiteral("TEXT Cola Wings"));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
