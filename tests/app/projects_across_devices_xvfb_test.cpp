// Projects between devices and users on virtual X displays: two shell harnesses on one local
// backend, each with its own app-data folder and the application's own wiring, driven with the
// real pointer and keys. A cloud project made on one device is written to the backend's
// project rows and is offered on the user's other device without a restart; its instruction
// file syncs from the switcher's sync button; deleting it marks its backend row deleted, and the
// other device keeps it as a project of that device only. A project shared with another user
// waits for that user's consent and then shows in their switcher. Two devices writing its
// instruction file at once keep both edits, and an edit that waited offline and then lost its
// race is told in the conversation that made it.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <iostream>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/xvfb_session.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// One device: its display, its harness and its app-data folder, driven as a person would.
struct ProjectsDevice {
    tl::test::XvfbSession x;
    QTemporaryDir home;
    QTemporaryDir desktop;  // the user's own folders, outside the app-data folder
    QStringList args;

    bool launch() { return x.launch(tl::test::shellHarnessExe(), args) && x.waitReady(); }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    bool shown(const QString &name) { return ask("visible " + name) == "YES"; }
    QString headerName() { return ask("text projectName").mid(5); }
    QJsonObject askJson(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    /// Runs a "!" command from the composer and returns what its terminal row printed.
    QString runInComposer(const QString &command) {
        if (!x.click("composer", 1, 8000)) return QString();
        x.xdotool({"type", "--delay", "10", "!" + command});
        spinUntil([&] { return askJson("composer").value("text").toString() == "!" + command; }, 8000);
        x.xdotool({"key", "--clearmodifiers", "Return"});
        QString printed;
        spinUntil([&] {
            for (const QJsonValue &v : askJson("chat").value("rows").toArray()) {
                const QJsonObject row = v.toObject();
                const QString shown = row.value("bashOutput").toString();
                const qsizetype from = shown.indexOf("<bash-stdout>"), to = shown.indexOf("</bash-stdout>");
                if (row.value("kind").toString() == "bashTerminal" && from >= 0 && to > from)
                    printed = shown.mid(from + 13, to - from - 13).trimmed();
            }
            return !printed.isEmpty();
        }, 20000);
        return printed;
    }
    void click(const QString &name, int button = 1) {
        const QStringList g = ask("geometry " + name).split(' ');
        ASSERT_EQ(g.size(), 4) << name.toStdString();
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + g[2].toInt() / 2),
                   QString::number(g[1].toInt() + g[3].toInt() / 2)});
        spin(80);
        x.xdotool({"click", QString::number(button)});
    }
    void key(const QString &chord) {
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        spin(100);
        x.xdotool({"key", "--clearmodifiers", chord});
    }
    void type(const QString &text) {
        spin(300);
        x.xdotool({"type", "--delay", "40", text});
    }
    /// Opens the coding panel with the project switcher at its top.
    void openCodingPanel() {
        ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return shown("projectHeader"); }, 30000)) << logs();
    }
    void openDropdown() {
        if (!shown("projectDropdown")) click("projectHeader");
        ASSERT_TRUE(spinUntil([&] { return shown("projectAddButton"); }, 3000));
    }
    void closeDropdown() {
        if (shown("projectDropdown")) click("projectHeader");
    }
    void addMenu(const QString &entry) {
        openDropdown();
        click("projectAddButton");
        ASSERT_TRUE(spinUntil([&] { return shown(entry); }, 3000));
        click(entry);
    }
    /// Creates a project synced to the cloud in a new folder of the desktop; its id.
    QString createCloudProject(const QString &name) {
        const QString folder = desktop.filePath(name.toLower());
        QDir().mkpath(folder);
        EXPECT_EQ(ask("pickfolder " + folder), "OK");
        addMenu("addMenu:create");
        EXPECT_TRUE(spinUntil([&] { return shown("createProjectName"); }, 3000));
        type(name);
        click("createProjectPick");
        click("createProjectLocalOnly");  // ticked at first: this device only
        click("createProjectConfirm");
        EXPECT_TRUE(spinUntil([&] { return headerName() == name; }, 10000)) << ask("text projectName").toStdString();
        QString id;
        EXPECT_TRUE(spinUntil([&] {
            QFile marker(folder + "/.tl_project_id");
            id = marker.open(QIODevice::ReadOnly) ? QString::fromUtf8(marker.readAll()).section('"', 3, 3) : QString();
            return !id.isEmpty();
        }, 5000));
        return id;
    }
    /// The harness's own lines (the answers to the test left out).
    std::string logs() {
        QStringList lines = QString::fromUtf8(x.output).split(u'\n');
        lines.removeIf([](const QString &line) { return line.startsWith(QLatin1String(">> ")); });
        return lines.join(u'\n').right(3000).toStdString();
    }
};

class ProjectsAcrossDevicesTest : public tl::test::BackendSuite {
protected:
    ProjectsDevice a, b;
    QString password = QStringLiteral("pw-projects-123");

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        for (ProjectsDevice *d : {&a, &b}) d->x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(a.x.start(620)) << "no free display for Xvfb";
        ASSERT_TRUE(b.x.start(720)) << "no free display for Xvfb";
    }
    void TearDown() override {
        a.x.stop();
        b.x.stop();
    }
    static QString email(const char *who) {
        static int run = 0;
        return QStringLiteral("projects-%1-%2-%3@example.test").arg(QLatin1String(who)).arg(QCoreApplication::applicationPid()).arg(++run);
    }
    /// A new account signed in on a client of the test's own (a third device); its user id.
    QString signUp(tl::BackendClient &client, const QString &mail) {
        tl::test::runTask(client.signUp(mail, password));
        return *client.currentUserId();
    }
    void signIn(ProjectsDevice &d, const QString &mail) {
        d.args = {"--app-data", d.home.path(), "--size", "1300x850", "--backend-url", config.url, "--backend-key",
                  config.publishableKey, "--email", mail, "--password", password};
    }
    /// Writes a file below a folder, making the folders on the way.
    static void writeFile(const QString &path, const QByteArray &text) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    static QString readFile(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
    }
    /// Presses the switcher's sync button of the project and waits for its answer.
    static void syncInstructions(ProjectsDevice &d, const QString &id) {
        // A dialog still open goes first, and the answer of an earlier press is gone.
        d.x.xdotool({"key", "Escape"});
        d.x.xdotool({"key", "Escape"});
        ASSERT_TRUE(spinUntil([&] { return d.ask("visibletext 已同步项目指令") == "NO"; }, 15000));
        EXPECT_TRUE(spinUntil([&] {
            d.closeDropdown();
            d.openDropdown();  // the rows read the files again when the list opens
            if (!spinUntil([&] { return d.shown("projectSync:" + id); }, 3000)) return false;
            d.click("projectSync:" + id);
            return spinUntil([&] { return d.ask("visibletext 已同步项目指令") == "YES"; }, 5000);
        }, 30000)) << d.logs();
    }
    /// The content of one of the backend's instruction file rows as the user reads it.
    static QString storedFile(tl::BackendClient &client, const QString &rowId) {
        const tl::Json rows = tl::test::runTask(client.from("project_files").select("content").eq("id", tl::toStd(rowId)).execute());
        return rows.is_array() && rows.size() == 1 ? QString::fromStdString(rows[0]["content"].get<std::string>()) : QString();
    }
    /// Signs A and B in (with the two accounts given), starts both and opens the coding panel
    /// on each device named.
    void launchBoth(const QString &mailA, const QString &mailB, bool panelOnB = true) {
        signIn(a, mailA);
        signIn(b, mailB);
        ASSERT_TRUE(a.launch()) << a.logs();
        ASSERT_TRUE(b.launch()) << b.logs();
        a.openCodingPanel();
        if (panelOnB) b.openCodingPanel();
    }
    struct Member {
        QString id, name;
    };
    /// A second account with a user name of its own (invitations find members by it).
    Member signUpMember(tl::BackendClient &member, const QString &mail, const char *prefix, const QString &ownerId,
                         tl::Json profile = tl::Json::object()) {
        const QString memberId = signUp(member, mail);
        const QString name = QStringLiteral("%1_%2_%3").arg(QLatin1String(prefix)).arg(QCoreApplication::applicationPid()).arg(ownerId.left(6).remove('-'));
        profile["username"] = tl::toStd(name);
        tl::test::runTask(member.from("profiles").update(profile).eq("id", tl::toStd(memberId)).execute());
        return {memberId, name};
    }
    /// A cloud project made on A, once its row is in the backend as `reader` reads it; its id.
    QString createProjectOnA(const QString &name, tl::BackendClient &reader) {
        const QString id = a.createCloudProject(name);
        if (id.isEmpty()) return id;
        EXPECT_TRUE(spinUntil([&] { return projectRow(reader, id).is_object(); }, 10000)) << a.logs();
        return id;
    }
    /// The backend's row of the user's project, as the user reads it ("null" when none).
    static tl::Json projectRow(tl::BackendClient &client, const QString &id) {
        const tl::Json rows = tl::test::runTask(client.from("projects").select("*").eq("id", tl::toStd(id)).execute());
        return rows.is_array() && !rows.empty() ? rows[0] : tl::Json();
    }
};

TEST_F(ProjectsAcrossDevicesTest, ACloudProjectReachesTheBackendAndTheOtherDeviceAndItsInstructionsSync) {
    const QString mail = email("owner");
    tl::BackendClient reader(config, QString());
    const QString uid = signUp(reader, mail);
    ASSERT_NO_FATAL_FAILURE(launchBoth(mail, mail));

    // Made on A: its row is in the backend.
    const QString id = createProjectOnA("Gamma", reader);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(projectRow(reader, id)["name"], "Gamma");
    EXPECT_EQ(projectRow(reader, id)["kind"], "user");

    // B, still running, offers it for a folder of its own and works in it.
    const QString bFolder = b.desktop.filePath("gamma-here");
    QDir().mkpath(bFolder);
    EXPECT_EQ(b.ask("pickfolder " + bFolder), "OK");
    b.addMenu("addMenu:existing");
    ASSERT_TRUE(spinUntil([&] { return b.shown("linkCandidate:" + id); }, 10000)) << b.logs();
    spin(300);
    b.click("linkCandidate:" + id);
    EXPECT_TRUE(spinUntil([&] { return b.headerName() == "Gamma"; }, 10000)) << b.ask("text projectName").toStdString() << b.logs();

    // A's instruction file changed: the switcher's sync button sends it.
    QFile instructions(a.home.filePath("user_" + uid + "/projects/" + id + "/INSTRUCTIONS.md"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(instructions).absolutePath()));
    ASSERT_TRUE(instructions.open(QIODevice::WriteOnly));
    instructions.write("团队规则：先写测试");
    instructions.close();
    a.closeDropdown();
    a.openDropdown();
    ASSERT_TRUE(spinUntil([&] { return a.shown("projectSync:" + id); }, 5000));
    a.click("projectSync:" + id);
    EXPECT_TRUE(spinUntil([&] { return a.ask("visibletext 已同步项目指令") == "YES"; }, 10000)) << a.logs();
    EXPECT_EQ(a.ask("visibletext 项目指令同步失败"), "NO");
    const tl::Json files = tl::test::runTask(
        reader.from("project_files").select("content").eq("id", tl::toStd(id + ":INSTRUCTIONS.md")).execute());
    ASSERT_TRUE(files.is_array() && files.size() == 1) << files.dump();
    EXPECT_EQ(files[0]["content"], "团队规则：先写测试");

    // Deleted on A: its backend row is marked deleted; B keeps its folder.
    a.closeDropdown();
    a.openDropdown();
    a.click("projectRow:" + id, 3);
    ASSERT_TRUE(spinUntil([&] { return a.shown("projectMenu:delete"); }, 3000));
    a.click("projectMenu:delete");
    ASSERT_TRUE(spinUntil([&] { return a.shown("deleteProjectConfirm"); }, 3000));
    a.click("deleteProjectConfirm");
    EXPECT_TRUE(spinUntil([&] { return !projectRow(reader, id)["deleted_at"].is_null(); }, 10000)) << projectRow(reader, id).dump();
    // B hears of it and keeps the project as one of this device only, with its folder.
    EXPECT_TRUE(spinUntil([&] {
        b.x.xdotool({"key", "Escape"});
        b.openDropdown();
        b.click("projectRow:" + id, 3);
        return spinUntil([&] { return b.shown("projectMenu:remove"); }, 1000);
    }, 20000)) << b.logs();
    EXPECT_TRUE(QFile::exists(bFolder + "/.tl_project_id"));
}

TEST_F(ProjectsAcrossDevicesTest, AProjectSharedWithAnotherUserShowsInTheirSwitcherOnceTheyAccept) {
    const QString ownerMail = email("sharer"), memberMail = email("member");
    tl::BackendClient owner(config, QString()), member(config, QString());
    const QString ownerId = signUp(owner, ownerMail);
    const Member joined = signUpMember(member, memberMail, "member", ownerId, tl::Json{{"display_name", "Mia"}});
    const QString memberId = joined.id, memberName = joined.name;
    ASSERT_NO_FATAL_FAILURE(launchBoth(ownerMail, memberMail));

    const QString id = a.createCloudProject("Team");
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(spinUntil([&] { return projectRow(owner, id).is_object(); }, 10000)) << a.logs();
    // Names another user chose are text, never markup: the owner's display name, and a project
    // name another device (or client) gave.
    const QString hostileOwner = QStringLiteral("<img src=x onerror=1><b>An</b>");
    const QString hostileProject = QStringLiteral("<font color=red>Team</font>");
    tl::test::runTask(owner.from("profiles").update(tl::Json{{"display_name", tl::toStd(hostileOwner)}}).eq("id", tl::toStd(ownerId)).execute());
    tl::test::runTask(owner.from("projects").update(tl::Json{{"name", tl::toStd(hostileProject)}}).eq("id", tl::toStd(id)).execute());

    // A invites the member by the whole user name, as the search field's hint says.
    a.openDropdown();
    a.click("projectRow:" + id, 3);
    ASSERT_TRUE(spinUntil([&] { return a.shown("projectMenu:manage_members"); }, 3000));
    a.click("projectMenu:manage_members");
    ASSERT_TRUE(spinUntil([&] { return a.shown("membersInvite"); }, 10000)) << a.logs();
    a.click("membersInvite");
    ASSERT_TRUE(spinUntil([&] { return a.shown("inviteSearch"); }, 3000));
    EXPECT_EQ(a.ask("visibletext 输入完整用户名（全匹配）"), "YES");
    a.type(memberName);
    a.x.xdotool({"key", "Return"});
    ASSERT_TRUE(spinUntil([&] { return a.shown("inviteUser:" + memberId); }, 10000)) << a.logs();
    a.click("inviteUser:" + memberId);
    a.click("inviteConfirm");
    // The owner's members dialog lists the invitee as waiting for an answer.
    ASSERT_TRUE(spinUntil([&] { return a.shown("member:" + memberId); }, 10000)) << "the invitee is not listed: " << a.logs();
    EXPECT_EQ(a.ask("visibletext 只读 · 已邀请，等待对方接受"), "YES");
    spin(300);
    EXPECT_FALSE(a.x.screenshot("projects-invitee-pending.png").isEmpty());

    // B sees the invitation in the switcher and accepts it; nothing is listed before that.
    const QString invitation = ownerId + ":" + id;
    ASSERT_TRUE(spinUntil([&] {
        b.closeDropdown();
        b.openDropdown();  // the invitations are asked for when the dropdown opens
        return b.shown("projectInvitations");
    }, 15000)) << b.logs();
    EXPECT_FALSE(b.shown("projectRow:" + id));
    b.click("projectInvitations");
    ASSERT_TRUE(spinUntil([&] { return b.shown("invitationAccept:" + invitation); }, 5000));
    EXPECT_TRUE(b.shown("invitationRefuseOwner:" + invitation));
    for (const QString &name : {hostileOwner, hostileProject}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(b.ask("textformat " + name), "PLAIN");
    }
    spin(300);
    EXPECT_FALSE(b.x.screenshot("projects-invitation-plain-names.png").isEmpty());
    tl::test::runTask(owner.from("projects").update(tl::Json{{"name", "Team"}}).eq("id", tl::toStd(id)).execute());
    b.click("invitationAccept:" + invitation);
    ASSERT_TRUE(spinUntil([&] { return b.ask("visibletext 已加入项目") == "YES"; }, 10000)) << b.logs();
    b.x.xdotool({"key", "Escape"});

    // The shared project shows in B's switcher, without a restart, and B works in it.
    ASSERT_TRUE(spinUntil([&] {
        b.openDropdown();
        return b.shown("projectRow:" + id);
    }, 20000)) << b.logs();
    spin(300);
    EXPECT_FALSE(b.x.screenshot("projects-shared-in-switcher.png").isEmpty());
    b.click("projectRow:" + id);
    ASSERT_TRUE(spinUntil([&] { return b.headerName() == "Team"; }, 10000)) << b.ask("text projectName").toStdString() << b.logs();

    // B's new conversation works in the folder the owner's files sync to on B's device.
    const QString worksIn = b.runInComposer("pwd");
    EXPECT_TRUE(worksIn.endsWith("/shared_projects/" + ownerId + "/" + id)) << worksIn.toStdString() << b.ask("chat").toStdString();
}

TEST_F(ProjectsAcrossDevicesTest, InstructionFilesFollowToTheUsersOtherDeviceAndTheSyncButtonSendsAChangedRuleToo) {
    const QString mail = email("rules");
    tl::BackendClient reader(config, QString());
    const QString uid = signUp(reader, mail);
    ASSERT_NO_FATAL_FAILURE(launchBoth(mail, mail, false));
    const QString id = createProjectOnA("Delta", reader);
    ASSERT_FALSE(id.isEmpty());

    // A's main file and a rule file: the sync button sends both.
    const QString aDir = a.home.filePath("user_" + uid + "/projects/" + id);
    const QString bDir = b.home.filePath("user_" + uid + "/projects/" + id);
    writeFile(aDir + "/INSTRUCTIONS.md", "先写测试");
    writeFile(aDir + "/rules/style.md", "短句");
    ASSERT_NO_FATAL_FAILURE(syncInstructions(a, id));
    EXPECT_EQ(storedFile(reader, id + ":INSTRUCTIONS.md"), "先写测试");
    EXPECT_EQ(storedFile(reader, id + ":rules/style.md"), "短句");
    // B, running all along, has them without a restart or a press of its own.
    EXPECT_TRUE(spinUntil([&] { return readFile(bDir + "/INSTRUCTIONS.md") == "先写测试" && readFile(bDir + "/rules/style.md") == "短句"; },
                          20000)) << b.logs();

    // Only the rule changes: the button is on and sends it, and B follows.
    writeFile(aDir + "/rules/style.md", "短句，不用感叹号");
    ASSERT_NO_FATAL_FAILURE(syncInstructions(a, id));
    EXPECT_EQ(storedFile(reader, id + ":rules/style.md"), "短句，不用感叹号");
    EXPECT_TRUE(spinUntil([&] { return readFile(bDir + "/rules/style.md") == "短句，不用感叹号"; }, 20000)) << b.logs();
}

TEST_F(ProjectsAcrossDevicesTest, AMemberGetsTheSharedFilesWhenAcceptingFollowsTheirChangesAndLosesThemWhenRemoved) {
    const QString ownerMail = email("lead"), memberMail = email("mate");
    tl::BackendClient owner(config, QString()), member(config, QString());
    const QString ownerId = signUp(owner, ownerMail);
    const Member joined = signUpMember(member, memberMail, "mate", ownerId);
    const QString memberId = joined.id, memberName = joined.name;
    ASSERT_NO_FATAL_FAILURE(launchBoth(ownerMail, memberMail));
    const QString id = createProjectOnA("Crew", owner);
    ASSERT_FALSE(id.isEmpty());
    const QString aDir = a.home.filePath("user_" + ownerId + "/projects/" + id);
    writeFile(aDir + "/INSTRUCTIONS.md", "团队规则");
    ASSERT_NO_FATAL_FAILURE(syncInstructions(a, id));

    // A invites B, who accepts.
    a.closeDropdown();
    a.openDropdown();
    a.click("projectRow:" + id, 3);
    ASSERT_TRUE(spinUntil([&] { return a.shown("projectMenu:manage_members"); }, 3000));
    a.click("projectMenu:manage_members");
    ASSERT_TRUE(spinUntil([&] { return a.shown("membersInvite"); }, 10000)) << a.logs();
    a.click("membersInvite");
    ASSERT_TRUE(spinUntil([&] { return a.shown("inviteSearch"); }, 3000));
    a.type(memberName);
    a.x.xdotool({"key", "Return"});
    ASSERT_TRUE(spinUntil([&] { return a.shown("inviteUser:" + memberId); }, 10000)) << a.logs();
    a.click("inviteUser:" + memberId);
    const QStringList writeRole = a.x.settledRect("find 可写", 5000);
    ASSERT_FALSE(writeRole.isEmpty());
    a.x.clickAt(writeRole);
    a.click("inviteConfirm");
    const QString invitation = ownerId + ":" + id;
    ASSERT_TRUE(spinUntil([&] {
        b.closeDropdown();
        b.openDropdown();
        return b.shown("projectInvitations");
    }, 15000)) << b.logs();
    b.click("projectInvitations");
    ASSERT_TRUE(spinUntil([&] { return b.shown("invitationAccept:" + invitation); }, 5000));
    b.click("invitationAccept:" + invitation);
    ASSERT_TRUE(spinUntil([&] { return b.ask("visibletext 已加入项目") == "YES"; }, 10000)) << b.logs();
    b.x.xdotool({"key", "Escape"});

    // The owner's file is in B's folder of the shared project without a restart.
    const QString shared = b.home.filePath("user_" + memberId + "/shared_projects/" + ownerId + "/" + id);
    EXPECT_TRUE(spinUntil([&] { return readFile(shared + "/INSTRUCTIONS.md") == "团队规则"; }, 20000)) << b.logs();
    // The owner's next change follows.
    writeFile(aDir + "/INSTRUCTIONS.md", "团队规则：先写测试");
    ASSERT_NO_FATAL_FAILURE(syncInstructions(a, id));
    EXPECT_TRUE(spinUntil([&] { return readFile(shared + "/INSTRUCTIONS.md") == "团队规则：先写测试"; }, 20000)) << b.logs();

    // B, a writing member, has the agent write a rule in the shared project: it reaches the
    // owner's running device.
    tl::test::ScriptedModelServer models;
    ASSERT_TRUE(models.start());
    models.answerAfterTurnRequests();
    ASSERT_EQ(b.ask("custommodel " + models.baseUrl()), "OK") << b.logs();
    b.x.xdotool({"key", "Escape"});
    ASSERT_TRUE(spinUntil([&] {
        b.openDropdown();
        return b.shown("projectRow:" + id);
    }, 20000)) << b.logs();
    spin(300);
    b.click("projectRow:" + id);
    ASSERT_TRUE(spinUntil([&] { return b.headerName() == "Crew"; }, 10000)) << b.logs();
    tl::test::ScriptedTurn write;
    write.toolCalls = {{"call_rule_1", "Write",
                        {QString::fromUtf8(QJsonDocument(QJsonObject{{"file_path", shared + "/rules/b-wrote.md"},
                                                                     {"content", "B 的规则"}})
                                               .toJson(QJsonDocument::Compact))}}};
    models.enqueue(write);
    tl::test::ScriptedTurn done;
    done.textChunks = {"已写好规则"};
    models.enqueue(done);
    ASSERT_TRUE(b.x.click("composer", 1, 8000));
    b.x.xdotool({"type", "--delay", "10", "write the rule"});
    b.x.xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(spinUntil([&] {
        if (readFile(aDir + "/rules/b-wrote.md") == "B 的规则") return true;
        for (const char *button : {"allowOnceButton", "confirmButton"})
            if (b.shown(button)) b.x.click(button);
        return false;
    }, 60000)) << readFile(shared + "/rules/b-wrote.md").toStdString() << b.ask("chat").toStdString() << a.logs();

    // Removed from the project, B no longer keeps the owner's files.
    a.x.xdotool({"key", "Escape"});
    a.closeDropdown();
    a.openDropdown();
    a.click("projectRow:" + id, 3);
    ASSERT_TRUE(spinUntil([&] { return a.shown("projectMenu:manage_members"); }, 3000));
    a.click("projectMenu:manage_members");
    ASSERT_TRUE(spinUntil([&] { return a.shown("memberRemove:" + memberId); }, 10000)) << a.logs();
    a.click("memberRemove:" + memberId);
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(shared + "/INSTRUCTIONS.md"); }, 20000)) << b.logs();
}

/// The agent's call to read the file, then its Write of `text` into it, then its answer.
void scriptWrite(tl::test::ScriptedModelServer &models, const QString &file, const QString &text, const QString &answer) {
    const auto call = [](const QJsonObject &input) { return QString::fromUtf8(QJsonDocument(input).toJson(QJsonDocument::Compact)); };
    tl::test::ScriptedTurn read, write, done;
    read.toolCalls = {{"call_read_1", "Read", {call({{"file_path", file}})}}};
    write.toolCalls = {{"call_write_1", "Write", {call({{"file_path", file}, {"content", text}})}}};
    done.textChunks = {answer};
    for (const tl::test::ScriptedTurn &turn : {read, write, done}) models.enqueue(turn);
}

/// The conversation's transcript as the device keeps it ("" when there is none).
QString transcriptOf(ProjectsDevice &d, const QString &id) {
    QDirIterator it(d.home.path(), {id + ".jsonl"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) return QString::fromUtf8(file.readAll());
    }
    return {};
}

/// The device's sync lines, for a failure's message.
std::string syncLines(ProjectsDevice &d) {
    QStringList out;
    for (const QString &line : QString::fromUtf8(d.x.output).split('\n'))
        if (line.contains("project-files") || line.contains("sync")) out << line;
    return out.join('\n').right(6000).toStdString();
}

/// The files of a folder that hold `text`, by name.
QStringList holding(const QString &folder, const QString &text) {
    QStringList names;
    for (const QFileInfo &f : QDir(folder).entryInfoList(QDir::Files, QDir::Name)) {
        QFile file(f.filePath());
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()) == text) names << f.fileName();
    }
    return names;
}

// Both of one user's devices have the agent write the project's instruction file, and the user
// allows both writes at the same moment, in one conversation open on both. The edit that reached
// the backend first is the file on both devices and the backend; the other is kept beside it as a
// conflict copy on both, and the Write whose edit that was says so in its result, on both.
TEST_F(ProjectsAcrossDevicesTest, TwoDevicesWritingTheInstructionsAtOnceKeepBothEditsAndTheLaterOneSaysWhere) {
    // Conversations go up and come down within seconds, as they do for a user at work.
    struct QuickChatSync {
        QuickChatSync() {
            qputenv("TOLVANE_CHAT_FLUSH_MS", "1000");
            qputenv("TOLVANE_CHAT_PULL_MS", "4000");
        }
        ~QuickChatSync() {
            qunsetenv("TOLVANE_CHAT_FLUSH_MS");
            qunsetenv("TOLVANE_CHAT_PULL_MS");
        }
    } quick;
    const QString mail = email("twice");
    tl::BackendClient reader(config, QString());
    const QString uid = signUp(reader, mail);
    // A reaches the backend through a relay that can keep its upload of the file back a moment.
    tl::test::TcpRelay relayA{QUrl(config.url)};
    signIn(a, mail);
    signIn(b, mail);
    a.args[a.args.indexOf("--backend-url") + 1] = relayA.url();
    ASSERT_TRUE(a.launch()) << a.logs();
    ASSERT_TRUE(b.launch()) << b.logs();
    a.openCodingPanel();
    b.openCodingPanel();
    const QString id = createProjectOnA("Epsilon", reader);
    ASSERT_FALSE(id.isEmpty());
    const QString bFolder = b.desktop.filePath("epsilon-here");
    QDir().mkpath(bFolder);
    EXPECT_EQ(b.ask("pickfolder " + bFolder), "OK");
    b.addMenu("addMenu:existing");
    ASSERT_TRUE(spinUntil([&] { return b.shown("linkCandidate:" + id); }, 10000)) << b.logs();
    spin(300);
    b.click("linkCandidate:" + id);
    ASSERT_TRUE(spinUntil([&] { return b.headerName() == "Epsilon"; }, 10000)) << b.logs();
    const QString aDir = a.home.filePath("user_" + uid + "/projects/" + id);
    const QString bDir = b.home.filePath("user_" + uid + "/projects/" + id);
    writeFile(aDir + "/INSTRUCTIONS.md", "先写测试");
    ASSERT_NO_FATAL_FAILURE(syncInstructions(a, id));
    ASSERT_TRUE(spinUntil([&] { return readFile(bDir + "/INSTRUCTIONS.md") == "先写测试"; }, 20000)) << b.logs();

    // A conversation of the project, opened on both devices, each talking to a model of its own
    // (a model's key stays on the device that saved it).
    tl::test::ScriptedModelServer modelsA, modelsB;
    for (tl::test::ScriptedModelServer *m : {&modelsA, &modelsB}) {
        ASSERT_TRUE(m->start());
        m->answerAfterTurnRequests();
    }
    const auto typeInto = [](ProjectsDevice &d, const QString &prompt) {
        d.x.xdotool({"key", "Escape"});
        ASSERT_TRUE(d.x.click("composer", 1, 8000));
        d.x.xdotool({"type", "--delay", "10", prompt});
        d.x.xdotool({"key", "--clearmodifiers", "Return"});
    };
    ASSERT_EQ(a.ask("custommodel " + modelsA.baseUrl() + " ScriptedA"), "OK") << a.logs();
    tl::test::ScriptedTurn hello;
    hello.textChunks = {"第一个回答"};
    modelsA.enqueue(hello);
    ASSERT_NO_FATAL_FAILURE(typeInto(a, "first question"));
    ASSERT_TRUE(spinUntil([&] { return a.ask("visibletext 第一个回答") == "YES" && !a.askJson("chat").value("busy").toBool(); }, 30000))
        << a.ask("chat").toStdString();
    const QString chatId = a.askJson("chat").value("conversation").toString();
    ASSERT_FALSE(chatId.isEmpty());
    spin(1500);  // the automatic title asks the model next (and finds no scripted turn)
    ASSERT_EQ(b.ask("custommodel " + modelsB.baseUrl() + " ScriptedB"), "OK") << b.logs();
    ASSERT_TRUE(spinUntil([&] { return b.ask("conversations").contains(chatId); }, 20000)) << b.ask("conversations").toStdString();
    ASSERT_EQ(b.ask("open " + chatId), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visibletext 第一个回答") == "YES"; }, 20000)) << b.ask("chat").toStdString();
    ASSERT_EQ(a.ask("pickmodel ScriptedA " + chatId), "OK") << a.logs();
    ASSERT_EQ(b.ask("pickmodel ScriptedB " + chatId), "OK") << b.logs();

    // Each device's agent reads the instruction file and asks to write its own edit.
    const QString editA = QStringLiteral("先写测试，再写代码"), editB = QStringLiteral("先写测试，短句");
    scriptWrite(modelsA, aDir + "/INSTRUCTIONS.md", editA, "说明已写好（A）");
    scriptWrite(modelsB, bDir + "/INSTRUCTIONS.md", editB, "说明已写好（B）");
    ASSERT_NO_FATAL_FAILURE(typeInto(a, "write the instructions on a"));
    ASSERT_NO_FATAL_FAILURE(typeInto(b, "write the instructions on b"));
    // The write's ask, in whichever form the card takes.
    const auto allowButton = [](ProjectsDevice &d) {
        for (const char *button : {"allowOnceButton", "confirmButton"})
            if (d.shown(button)) return QString::fromLatin1(button);
        return QString();
    };
    for (ProjectsDevice *d : {&a, &b})
        ASSERT_TRUE(spinUntil([&] { return !allowButton(*d).isEmpty(); }, 30000)) << d->ask("chat").toStdString() << d->logs();
    // Allowed at once: A's edit is on its way to the backend when B's arrives there, neither
    // device having seen the other's.
    relayA.keepBackNextRequestContaining({"PATCH /rest/v1/project_files"});
    const QString allowA = allowButton(a), allowB = allowButton(b);
    a.click(allowA);
    ASSERT_TRUE(spinUntil([&] { return relayA.isKeepingBack(); }, 15000)) << a.ask("chat").toStdString();
    b.click(allowB);
    ASSERT_TRUE(spinUntil([&] { return storedFile(reader, id + ":INSTRUCTIONS.md") == editB; }, 15000)) << b.ask("chat").toStdString();
    relayA.releaseKept();
    for (ProjectsDevice *d : {&a, &b})
        ASSERT_TRUE(spinUntil([&] { return d->ask("visibletext 说明已写好（A）") == "YES" && d->ask("visibletext 说明已写好（B）") == "YES"; },
                              30000))
            << d->ask("chat").toStdString();

    // B's edit, the first to arrive, is the file everywhere; A's is beside it, everywhere.
    EXPECT_TRUE(spinUntil([&] { return readFile(aDir + "/INSTRUCTIONS.md") == editB && readFile(bDir + "/INSTRUCTIONS.md") == editB; }, 20000))
        << readFile(aDir + "/INSTRUCTIONS.md").toStdString() << " / " << readFile(bDir + "/INSTRUCTIONS.md").toStdString();
    EXPECT_EQ(storedFile(reader, id + ":INSTRUCTIONS.md"), editB);
    QStringList copies;
    EXPECT_TRUE(spinUntil([&] { return (copies = holding(aDir, editA)).size() == 1 && holding(bDir, editA) == copies; }, 20000))
        << copies.join(',').toStdString() << " / " << holding(bDir, editA).join(',').toStdString() << "\nA " << syncLines(a)
        << "\nT " << transcriptOf(a, chatId).toStdString();
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies[0].startsWith("INSTRUCTIONS (") && copies[0].endsWith(" 的冲突副本).md")) << copies[0].toStdString();
    EXPECT_EQ(storedFile(reader, id + ":" + copies[0]), editA);
    EXPECT_EQ(holding(aDir, editB), QStringList{"INSTRUCTIONS.md"});

    // A's Write says where its edit went, in its result in the conversation on both devices.
    const QString note = "这次的修改另存为 " + copies[0];
    for (ProjectsDevice *d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "device A" : "device B");
        EXPECT_TRUE(spinUntil([&] { return transcriptOf(*d, chatId).contains(note); }, 20000)) << transcriptOf(*d, chatId).toStdString();
    }
}

// The agent writes the instruction file while the device cannot reach the backend, and the user's
// other device changes it meanwhile. Once back, the edit loses its race after its Write ended: the
// conversation that made it says so, naming the copy it was kept as.
TEST_F(ProjectsAcrossDevicesTest, AnOfflineEditThatLosesItsRaceIsToldInItsConversationWithTheCopysName) {
    const QString mail = email("offline");
    tl::BackendClient reader(config, QString());
    const QString uid = signUp(reader, mail);
    tl::test::TcpRelay relayA{QUrl(config.url)};
    signIn(a, mail);
    a.args[a.args.indexOf("--backend-url") + 1] = relayA.url();
    ASSERT_TRUE(a.launch()) << a.logs();
    a.openCodingPanel();
    const QString id = createProjectOnA("Zeta", reader);
    ASSERT_FALSE(id.isEmpty());
    const QString aDir = a.home.filePath("user_" + uid + "/projects/" + id);
    writeFile(aDir + "/INSTRUCTIONS.md", "先写测试");
    ASSERT_NO_FATAL_FAILURE(syncInstructions(a, id));
    ASSERT_EQ(storedFile(reader, id + ":INSTRUCTIONS.md"), "先写测试");

    tl::test::ScriptedModelServer models;
    ASSERT_TRUE(models.start());
    models.answerAfterTurnRequests();
    ASSERT_EQ(a.ask("custommodel " + models.baseUrl() + " ScriptedA"), "OK") << a.logs();
    const auto typeInto = [&](const QString &prompt) {
        a.x.xdotool({"key", "Escape"});
        ASSERT_TRUE(a.x.click("composer", 1, 8000));
        a.x.xdotool({"type", "--delay", "10", prompt});
        a.x.xdotool({"key", "--clearmodifiers", "Return"});
    };
    tl::test::ScriptedTurn hello;
    hello.textChunks = {"第一个回答"};
    models.enqueue(hello);
    ASSERT_NO_FATAL_FAILURE(typeInto("first question"));
    ASSERT_TRUE(spinUntil([&] { return a.ask("visibletext 第一个回答") == "YES" && !a.askJson("chat").value("busy").toBool(); }, 30000))
        << a.ask("chat").toStdString();
    spin(1500);  // the automatic title asks the model next

    // Offline, the Write ends as written; the upload waits.
    relayA.cut();
    const QString mine = QStringLiteral("先写测试，再写代码"), theirs = QStringLiteral("先写测试，短句");
    scriptWrite(models, aDir + "/INSTRUCTIONS.md", mine, "说明已写好");
    ASSERT_NO_FATAL_FAILURE(typeInto("write the instructions"));
    ASSERT_TRUE(spinUntil([&] { return a.shown("allowOnceButton") || a.shown("confirmButton"); }, 30000)) << a.ask("chat").toStdString();
    a.click(a.shown("allowOnceButton") ? "allowOnceButton" : "confirmButton");
    ASSERT_TRUE(spinUntil([&] { return a.ask("visibletext 说明已写好") == "YES"; }, 30000)) << a.ask("chat").toStdString();
    ASSERT_EQ(readFile(aDir + "/INSTRUCTIONS.md"), mine);
    EXPECT_NE(a.ask("visibletext 另存为"), "YES") << "nothing is told before the upload met the other version";

    // The other device's edit reaches the backend first; then this device is back.
    tl::test::runTask(reader.from("project_files").update(tl::Json{{"content", tl::toStd(theirs)}})
                          .eq("id", tl::toStd(id + ":INSTRUCTIONS.md")).execute());
    ASSERT_EQ(storedFile(reader, id + ":INSTRUCTIONS.md"), theirs);
    relayA.restore();

    QStringList copies;
    ASSERT_TRUE(spinUntil([&] { return (copies = holding(aDir, mine)).size() == 1 && copies[0] != "INSTRUCTIONS.md"; }, 90000))
        << copies.join(',').toStdString() << "\n" << syncLines(a);
    EXPECT_TRUE(spinUntil([&] { return readFile(aDir + "/INSTRUCTIONS.md") == theirs; }, 20000));
    const QString told = "这次的修改另存为 " + copies[0];
    EXPECT_TRUE(spinUntil([&] { return a.ask("visibletext " + told) == "YES"; }, 20000))
        << a.ask("chat").toStdString() << "\n" << syncLines(a);
    spin(1500);  // the list settles at its end
    const QString shot = a.x.screenshot("offline-conflict-told.png");
    if (!qEnvironmentVariableIsEmpty("TL_KEEP_SCREENSHOTS")) std::cerr << "screenshot: " << shot.toStdString() << "\n";
    EXPECT_TRUE(transcriptOf(a, a.askJson("chat").value("conversation").toString()).contains(told)) << "kept with the conversation";
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
