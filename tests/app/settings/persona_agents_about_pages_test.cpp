// The personas, domains, sub-agents and about pages' view models: the switching rules of the
// personas and features, the sub-agent list and details, and the texts shipped with the
// application.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/settings/about_pages.h"
#include "app/settings/agents_pages.h"
#include "app/chat/chat_session_context.h"
#include "app/settings/persona_domain_pages.h"
#include "app/settings/settings_fixture.h"
#include "app/state/domain_providers.h"
#include "app/toast.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Sets only the two persona fields and leaves the rest at their defaults, so the switching rule
// can be tested without a settings environment.
UserSettings withPersonas(const QStringList &ids, const QString &active) {
    UserSettings s;
    s.enabledPersonaIds = ids;
    s.activePersonaId = active;
    return s;
}

// Runs the table through withPersonaSwitched(), which returns the changed settings, or nothing
// when the switch is refused.
TEST(PersonaSettingsPage, SwitchingRules) {
    struct Case {
        const char *what;
        QStringList ids;
        QString active;
        QString persona;
        bool on;
        std::optional<QStringList> wantIds;  // none: refused
        QString wantActive;
    };
    // Switching off the active persona moves the active one to a persona still enabled: {office,
    // cooking} without cooking makes office active, not general. Switching another one off, or one
    // on, leaves the active persona as it was.
    const Case cases[] = {
        {"office off leaves general", {"general", "office"}, "office", "office", false, QStringList{"general"}, "general"},
        {"the last one cannot go", {"office"}, "office", "office", false, std::nullopt, {}},
        {"none left makes general active", {"office", "cooking"}, "cooking", "cooking", false, QStringList{"office"}, "office"},
        {"on twice is once", {"general"}, "general", "cooking", true, QStringList{"general", "cooking"}, "general"},
        {"on again adds nothing", {"general", "cooking"}, "cooking", "cooking", true, QStringList{"general", "cooking"}, "cooking"},
        {"active kept", {"general", "dev", "office"}, "dev", "office", false, QStringList{"general", "dev"}, "dev"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto next = withPersonaSwitched(withPersonas(c.ids, c.active), c.persona, c.on);
        // The dereference of wantIds below relies on this: past the check, a result means that the
        // row has expected ids too.
        ASSERT_EQ(next.has_value(), c.wantIds.has_value());
        if (!next) continue;
        EXPECT_EQ(next->enabledPersonaIds, *c.wantIds);
        EXPECT_EQ(next->activePersonaId, c.wantActive);
    }
}

// Starts from a stored list without general, to show that the page treats general as on whatever
// the list says, and that it doesn't count as the one persona that must remain.
TEST(PersonaSettingsPage, GeneralStaysOnAndTheLastPersonaIsRefusedWithAToast) {
    SettingsPagesEnv env;
    env.start({}, std::nullopt);
    ToastOverlay overlay;
    QStringList toasts;
    // The overlay is a local object, so the pointer is taken back at the end of the test, before
    // the overlay is destroyed.
    AppToast::setRootOverlay(&overlay);
    QObject::connect(&overlay, &ToastOverlay::toastShown, [&](int, const QString &message, const QString &) { toasts << message; });
    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        n.enabledPersonaIds = {"office"};
        n.activePersonaId = "office";
        return n;
    });
    PersonaSettingsPageModel page(env.context.get());
    const QVariantList personas = page.personas();
    // The page lists the registered personas, not just the single enabled one.
    ASSERT_EQ(personas.size(), 5);
    EXPECT_EQ(personas.first().toMap().value("id"), "general");
    EXPECT_TRUE(personas.first().toMap().value("enabled").toBool());  // not stored, still on
    EXPECT_TRUE(personas.first().toMap().value("locked").toBool());
    EXPECT_EQ(personas.last().toMap().value("name"), "办公专家");

    // Refused although general shows as on too: office is the only id stored, and removing it
    // would empty the list.
    page.setEnabled("office", false);
    EXPECT_EQ(toasts, QStringList{"至少保留一个启用专家"});
    EXPECT_EQ(env.settings()->enabledPersonaIds, QStringList{"office"});
    // General is locked, so the call leaves the stored list unchanged.
    page.setEnabled("general", false);
    EXPECT_EQ(env.settings()->enabledPersonaIds, QStringList{"office"});
    page.setEnabled("cooking", true);
    // The new id is appended, and general is not slipped into the list along the way.
    EXPECT_EQ(env.settings()->enabledPersonaIds, (QStringList{"office", "cooking"}));
    AppToast::setRootOverlay(nullptr);
}

// The empty conversation's persona button: it follows the user's active persona, lists the
// registered personas, and a pick shows at once and becomes the user's active persona.
TEST(PersonaSettingsPage, ThePickBeforeAConversationBecomesTheActivePersona) {
    SettingsPagesEnv env;
    env.start({}, std::nullopt);
    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        n.enabledPersonaIds = {"general", "cooking"};
        n.activePersonaId = "cooking";
        return n;
    });
    ChatSessionContext session(nullptr);
    ChatSessionContext *chat = &session;
    chat->attachSettings(env.context.get());
    // The picker offers the five registered personas, while the enabled ids are reported
    // separately.
    EXPECT_EQ(chat->personas().size(), 5);
    EXPECT_EQ(chat->enabledPersonaIds(), (QStringList{"general", "cooking"}));
    EXPECT_EQ(chat->draftPersonaId(), "cooking");
    int changes = 0;
    // Connected after attachSettings(), so signals from the initial load are not counted.
    QObject::connect(chat, &ChatSessionContext::personasChanged, [&] { ++changes; });
    chat->selectDraftPersona("general");
    // Read straight after the pick with no event loop in between, so both the stored and the shown
    // value have to change within the call.
    EXPECT_EQ(env.settings()->activePersonaId, "general");
    EXPECT_EQ(chat->draftPersonaId(), "general");
    // At least one signal is required; the exact number is left open, since a pick touches both
    // the draft and the settings.
    EXPECT_GE(changes, 1);
}

TEST(DomainSettingsPage, FeaturesSwitchAndDefaultOnOnesAreRememberedOff) {
    // Comes before the registries are read: the loop below takes its features from them, and the
    // test stops if it finds none that is on by default.
    AppRegistrar::bootstrap();
    SettingsPagesEnv env;
    env.start({}, std::nullopt);
    DomainSettingsPageModel page(env.context.get());
    const QVariantList domains = page.domains();
    ASSERT_FALSE(domains.isEmpty());
    // The page keeps the registry's order.
    EXPECT_EQ(domains.first().toMap().value("name").toString(), DomainRegistry::all().front()->name);

    // A default-on feature switched off is remembered as disabled; on again removes it there.
    FeaturePtr defaultOn, defaultOff;
    for (const FeaturePtr &f : FeatureRegistry::all()) {
        // Left out because this feature has a second switch of its own, which the next test
        // covers.
        if (f->id == "general_episodes") continue;
        // Takes the first feature of each kind instead of a fixed id, so the test doesn't depend
        // on which features are registered.
        if (f->defaultEnabled && !defaultOn) defaultOn = f;
        if (!f->defaultEnabled && !defaultOff) defaultOff = f;
    }
    ASSERT_TRUE(defaultOn);
    // Switched on first so that its id is in the enabled list; otherwise the check that switching
    // off removes it could pass without anything being removed.
    page.setEnabled(defaultOn->id, true);
    page.setEnabled(defaultOn->id, false);
    EXPECT_FALSE(env.settings()->enabledFeatureIds.contains(defaultOn->id));
    EXPECT_TRUE(env.settings()->disabledFeatureIds.contains(defaultOn->id));
    // The stored document carries it under the key the loader reads.
    EXPECT_TRUE(QString::fromStdString(env.settings()->toJson().dump()).contains("\"disabled_feature_ids\":[\"" + defaultOn->id));
    page.setEnabled(defaultOn->id, true);
    EXPECT_FALSE(env.settings()->disabledFeatureIds.contains(defaultOn->id));
    // There may be no such feature, so this part is optional. Being off is already its default, so
    // switching it off must leave no entry in the disabled list.
    if (defaultOff) {
        page.setEnabled(defaultOff->id, true);
        page.setEnabled(defaultOff->id, false);
        EXPECT_FALSE(env.settings()->disabledFeatureIds.contains(defaultOff->id));
    }
}

// This feature is kept in two places, the id lists and episodesEnabled. The first half checks that
// a switch changes both, the second that the page shows it as off when they disagree.
TEST(DomainSettingsPage, EpisodesFollowTheirOwnSwitchToo) {
    UserSettings s;
    s.enabledFeatureIds = {"general_episodes"};
    s.episodesEnabled = true;
    const UserSettings off = withFeatureSwitched(s, "general_episodes", false, true);
    EXPECT_FALSE(off.episodesEnabled);
    EXPECT_TRUE(off.disabledFeatureIds.contains("general_episodes"));
    // Starts from the switched-off result, so it also shows that the way back clears the
    // remembered id.
    const UserSettings on = withFeatureSwitched(off, "general_episodes", true, true);
    EXPECT_TRUE(on.episodesEnabled);
    EXPECT_TRUE(on.enabledFeatureIds.contains("general_episodes"));
    EXPECT_FALSE(on.disabledFeatureIds.contains("general_episodes"));

    AppRegistrar::bootstrap();
    SettingsPagesEnv env;
    env.start({}, std::nullopt);
    env.controller->updateValue([](const UserSettings &cur) {
        UserSettings n = cur;
        // A contradiction on purpose: the list says on, the feature's own switch says off, and the
        // own switch must win.
        n.enabledFeatureIds = {"general_episodes"};
        n.episodesEnabled = false;
        return n;
    });
    DomainSettingsPageModel page(env.context.get());
    // Starts as false and is set only when the feature is found, so a feature missing from the
    // page fails the test as well.
    bool shownOff = false;
    for (const QVariant &d : page.domains())
        for (const QVariant &f : d.toMap().value("features").toList())
            if (f.toMap().value("id") == "general_episodes") shownOff = !f.toMap().value("enabled").toBool();
    EXPECT_TRUE(shownOff);
}

// Builds a definition with predictable texts derived from its type. Only the type "reviewer" gets
// a memory scope, which lets one agent cover the memory part of the title and details.
SubagentDefinitionPtr agent(const QString &type, SubagentSource source, std::optional<QString> model = std::nullopt,
                            QStringList skills = {}) {
    auto d = std::make_shared<SubagentDefinition>();
    d->agentType = type;
    d->whenToUse = type + " does things";
    d->source = source;
    d->model = std::move(model);
    d->skills = std::move(skills);
    // Captures the type by copy, because the function lives on in the definition after the
    // parameter is gone.
    d->getSystemPrompt = [type] { return "You are " + type; };
    if (type == "reviewer") d->memory = AgentMemoryScope::project;
    return d;
}

TEST(AgentsSettingsPage, GroupsOverridesAndDetails) {
    // Eleven skills and the first ten of them lie on either side of a limit: ten are listed by
    // name, eleven are shown as a count.
    QStringList eleven;
    for (int i = 0; i < 11; ++i) eleven << QStringLiteral("s%1").arg(i);
    const auto builtinPlan = agent("Plan", SubagentSource::builtIn);
    // Shares the type "Plan" with the built-in agent, so the user's definition overrides that one.
    const auto userPlan = agent("Plan", SubagentSource::user, "inherit");
    const auto reviewer = agent("reviewer", SubagentSource::project, "sonnet", eleven);
    const auto ten = agent("tenskills", SubagentSource::user, "", eleven.mid(0, 10));
    AgentsPagesModel page;
    // The first list holds the four definitions, the second the three that are active; the
    // built-in Plan is missing from the second because it is overridden.
    page.setGroupsForTesting(resolveAgentOverrides({builtinPlan, userPlan, reviewer, ten}, {userPlan, reviewer, ten}));

    EXPECT_EQ(page.activeCountText(), "3 个活跃子代理");
    const QVariantList groups = page.groups();
    ASSERT_EQ(groups.size(), 3);  // user, project, built-in: the empty ones are left out
    // The user's Plan and tenskills make the 2.
    EXPECT_EQ(groups[0].toMap().value("header"), "用户 · 2");
    const QVariantMap overridden = groups[2].toMap().value("entries").toList().first().toMap();
    // The built-in Plan was created without a model, and the title shows that as "inherit".
    EXPECT_EQ(overridden.value("title"), "Plan · inherit");
    EXPECT_EQ(overridden.value("overriddenBy"), "用户");
    const QVariantMap projectEntry = groups[1].toMap().value("entries").toList().first().toMap();
    EXPECT_EQ(projectEntry.value("title"), "reviewer · sonnet · project memory");

    // The source is part of the lookup, since the same type can exist in several sources.
    const QVariantMap detail = page.detail("reviewer", "project");
    ASSERT_TRUE(detail.value("found").toBool());
    EXPECT_TRUE(detail.value("showPrompt").toBool());
    EXPECT_EQ(detail.value("prompt"), "You are reviewer");
    QStringList rows;
    for (const QVariant &r : detail.value("rows").toList()) rows << r.toMap().value("label").toString() + "=" + r.toMap().value("value").toString();
    // Compared as a whole list, so the order of the rows counts too. Without a tool list the agent
    // is shown as having all tools.
    EXPECT_EQ(rows, (QStringList{"描述=reviewer does things", "工具=全部工具", "模型=sonnet", "记忆=项目", "技能=11 个技能"}));
    EXPECT_EQ(agentSkillsText(eleven.mid(0, 10)), eleven.mid(0, 10).join("、"));

    const QVariantMap builtIn = page.detail("Plan", "builtIn");
    ASSERT_TRUE(builtIn.value("found").toBool());
    // The definition does have a prompt, but for a built-in agent it is not shown.
    EXPECT_FALSE(builtIn.value("showPrompt").toBool());
    EXPECT_EQ(builtIn.value("fileDisplay"), "内置");
    // Type and source both have to match: an empty source, an empty type and a source that has no
    // such agent each give a map with found set to false.
    EXPECT_FALSE(page.detail("Plan", "").value("found").toBool());
    EXPECT_FALSE(page.detail("", "user").value("found").toBool());
    EXPECT_FALSE(page.detail("Plan", "policy").value("found").toBool());

    // Replaces the earlier groups completely: the count falls to 0 and no group headings remain.
    page.setGroupsForTesting({});
    EXPECT_EQ(page.activeCountText(), "0 个活跃子代理");
    EXPECT_TRUE(page.groups().isEmpty());
}

TEST(AboutPages, VersionNotesAndShippedTexts) {
    // A fixed literal, so it has to be changed together with the application's version.
    EXPECT_EQ(AboutPagesModel::versionText(), "Version 1.1.1024");
    QTemporaryDir dir;
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        // ASSERT_TRUE returns without a value and would not compile in a lambda that returns a
        // path, hence EXPECT_TRUE. The file is closed when f goes out of scope, so the reader
        // finds the bytes written.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.filePath(name);
    };
    // File order, not sorted; an empty list shows only its heading.
    const QVariantList notes = readReleaseNotes(write("n.json", R"({"0.1.0": ["old"], "2.0.0": [], "1.0.0": ["a", "b"]})"));
    ASSERT_EQ(notes.size(), 3);
    EXPECT_EQ(notes[0].toMap().value("version"), "0.1.0");
    // Reading into a sorted map would put 1.0.0 with its two lines here, so this check also
    // catches a lost file order.
    EXPECT_EQ(notes[1].toMap().value("lines").toStringList(), QStringList{});
    EXPECT_EQ(notes[2].toMap().value("lines").toStringList(), (QStringList{"a", "b"}));
    // Valid JSON that is no object, text that doesn't parse and a missing file all give an empty
    // list.
    EXPECT_TRUE(readReleaseNotes(write("list.json", "[1, 2]")).isEmpty());
    EXPECT_TRUE(readReleaseNotes(write("bad.json", "{not json")).isEmpty());
    EXPECT_TRUE(readReleaseNotes(dir.filePath("missing.json")).isEmpty());
    EXPECT_FALSE(AboutPagesModel::releaseNotes().isEmpty());  // the shipped notes

    const QVariantMap gpl = AboutPagesModel::readText("licenses/GPL-3.0.txt");
    ASSERT_TRUE(gpl.value("ok").toBool()) << gpl.value("error").toString().toStdString();
    EXPECT_TRUE(gpl.value("text").toString().contains("GNU GENERAL PUBLIC LICENSE"));
    // Goes through the list the page offers, so a name without a readable text behind it fails
    // here, with the file named in the message.
    for (const QString &file : AboutPagesModel::licenseFiles())
        EXPECT_TRUE(AboutPagesModel::readText("licenses/" + file).value("ok").toBool()) << file.toStdString();
    EXPECT_TRUE(AboutPagesModel::readText("licenses/MIT-ripgrep.txt").value("text").toString().startsWith("ripgrep\nCopyright "));
    EXPECT_TRUE(AboutPagesModel::readText("THIRD-PARTY-NOTICES.md").value("text").toString().contains("PCRE2"));
    const QVariantMap missing = AboutPagesModel::readText("licenses/none.txt");
    EXPECT_FALSE(missing.value("ok").toBool());
    // A failed read has to carry a message as well, so that the caller has something to report.
    EXPECT_FALSE(missing.value("error").toString().isEmpty());
}

}  // namespace

}  // namespace TL_UNITY_ID
