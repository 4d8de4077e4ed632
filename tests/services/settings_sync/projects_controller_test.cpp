// Projects on a real file system: folders, marker files, the per-device state file and the
// freedesktop trash of the test's private home.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services/settings_sync/local_database_project_mirror.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/sync/local_database.h"
#include "services/settings_sync/project_list.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "settings_fakes.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/preferences.h"
#include "utils/settings/project_path_store.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using test::runTask;
using test::spinUntil;

class FakeRowSync : public ProjectRowSync {
public:
    QCoro::Task<void> pushUpsert(Json row, QString table) override {
        upserts << fromStd(row["id"].get<std::string>());
        co_return;
    }
    QCoro::Task<void> pushDelete(QString id, QString table) override {
        deletes << id;
        co_return;
    }
    QStringList upserts, deletes;
};

class FakeMirror : public ProjectMirror {
public:
    // The table key is not looked at, and a later row wins over an earlier one with the same id. A
    // deleted row is returned like any other; its flag is left for the caller to judge.
    QCoro::Task<std::optional<MirroredRow>> getGenericRow(QString tableKey, QString id) override {
        std::optional<MirroredRow> found;
        for (const MirroredRow &r : rows)
            if (r.id == id) found = r;
        co_return found;
    }
    QList<MirroredRow> rows;
};

// Setup is split in two: SetUp creates the repository and the preferences, and start() builds what
// reads them. Between the two a test can store settings or preferences that must be there at load
// time.
class ProjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        repo = std::make_shared<test::MemorySettingsRepository>();
        prefs = std::make_unique<Preferences>(work.filePath("prefs.json"));
    }
    // The app-data root is state of the whole process, so it is reset before the temporary folder
    // behind it is deleted.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    /// Builds the stores and waits for the first settings load.
    void start(const UserSettings &stored = UserSettings::defaults()) {
        // Must come before the scope is built, because the scope loads its document from the
        // repository.
        repo->stored = stored;
        UserSettingsTimings t;
        // Short delays keep the tests quick: a test that waits for a save waits for this debounce
        // to pass.
        t.saveDebounce = std::chrono::milliseconds(20);
        t.suppressionAfterSave = std::chrono::milliseconds(20);
        auto r = repo;
        scope = std::make_unique<UserSettingsScope>([r] { return r; }, nullptr, nullptr, std::function<void()>(),
                                                    FeatureListProvider(), t);
        // The first load runs on the event loop. A failed assertion here leaves just start(), not
        // the test that called it.
        ASSERT_TRUE(spinUntil([&] { return scope->settings() != nullptr; }));
        states = std::make_unique<LocalProjectStatesController>(&paths);
        active = std::make_unique<ActiveProjectIdController>(*prefs);
        // The controller gets plain pointers to objects owned by the fixture. It is declared after
        // the stores, so it is destroyed before them.
        ProjectsController::Deps d;
        d.settings = scope.get();
        d.localStates = states.get();
        d.activeProject = active.get();
        d.preferences = prefs.get();
        d.currentUserId = [] { return std::optional<QString>(QStringLiteral("u1")); };
        d.rowSync = [this] { return &rowSync; };
        d.mirror = [this] { return &mirror; };
        projects = std::make_unique<ProjectsController>(d);
    }
    QString folder(const QString &name) {
        QDir(work.path()).mkpath(name);
        return work.filePath(name);
    }
    QStringList settingsProjectIds() const {
        QStringList ids;
        for (const auto &m : scope->settings()->projects) ids << m.id;
        return ids;
    }
    // The freedesktop layout keeps trashed items under Trash/files in the user's data folder, and
    // the tests look there for a moved folder.
    QString trashFiles() const {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files");
    }

    QTemporaryDir appData, work;
    std::shared_ptr<test::MemorySettingsRepository> repo;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<UserSettingsScope> scope;
    ProjectPathStore paths;
    std::unique_ptr<LocalProjectStatesController> states;
    std::unique_ptr<ActiveProjectIdController> active;
    std::unique_ptr<ProjectsController> projects;
    FakeRowSync rowSync;
    FakeMirror mirror;
};

TEST(ProjectIds, GeneratedFromTheNameWithATimeSuffix) {
    const struct {
        const char *name;
        const char *base;
    } cases[] = {{"  My Project! ", "my-project-"}, {"--a--", "a-"}, {"果园", "project-"}, {"A_b c", "a-b-c-"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The name is put in lower case, and runs of other characters become one dash: "  My
        // Project! " gives "my-project-" and "A_b c" gives "a-b-c-". A name with no usable
        // character falls back to "project-". The suffix has at least six digits or lower-case
        // letters.
        const QString id = generateProjectId(QString::fromUtf8(c.name));
        EXPECT_TRUE(id.startsWith(QLatin1String(c.base))) << id.toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z0-9-]+-[0-9a-z]{6,}$")).match(id).hasMatch());
        EXPECT_TRUE(isValidProjectId(id));
    }
    // Ids can come from marker files and are used in paths, so path steps, capitals and the empty
    // id are refused.
    EXPECT_FALSE(isValidProjectId(QStringLiteral("../x")));
    EXPECT_FALSE(isValidProjectId(QStringLiteral("Abc")));
    EXPECT_FALSE(isValidProjectId(QString()));
}

TEST_F(ProjectsTest, SandboxIsCreatedRepairedAndIdempotent) {
    // The stored sandbox entry has a wrong name, stands second and has an old creation time, which
    // shows what a repair changes and what it leaves.
    UserSettings stored;
    stored.projects = {ProjectMeta{"p1", "One", ProjectKind::user, std::nullopt},
                       ProjectMeta{kDefaultSandboxId, "Box", ProjectKind::sandbox, QStringLiteral("2020-01-01T00:00:00.000Z")}};
    // Written before start(), which creates the controller that reads this preference. No project
    // has this id.
    prefs->setString(ActiveProjectIdController::kPreferenceKey, QStringLiteral("gone"));
    start(stored);
    runTask(projects->ensureDefaultSandbox());
    // The entry keeps its place and creation time and gets its name back.
    EXPECT_EQ(settingsProjectIds(), (QStringList{"p1", kDefaultSandboxId}));
    EXPECT_EQ(scope->settings()->projects[1].name, "Sandbox");
    EXPECT_EQ(scope->settings()->projects[1].createdAt, QStringLiteral("2020-01-01T00:00:00.000Z"));
    const QString sandbox = FileToolsSandbox::sandboxPath(QStringLiteral("u1"));
    EXPECT_TRUE(QFileInfo(sandbox).isDir());
    EXPECT_EQ(states->state(kDefaultSandboxId)->rootPath, sandbox);
    EXPECT_EQ(active->value(), kDefaultSandboxId);  // an unknown stored id is reset
    ASSERT_TRUE(spinUntil([&] { return !scope->controller()->isDirty(); }));
    // Taken once nothing is dirty, so a save that is still waiting from the first run cannot be
    // blamed on the second.
    const int saves = repo->saves;
    EXPECT_EQ(fromStd(repo->stored.toJson()["projects"][1]["name"].get<std::string>()), "Sandbox");

    // A second run on a healthy state changes nothing.
    const UserSettingsPtr before = scope->settings();
    runTask(projects->ensureDefaultSandbox());
    // A write starts from a change of the document: with the same document and nothing dirty,
    // none is coming.
    EXPECT_EQ(scope->settings(), before);
    EXPECT_FALSE(scope->controller()->isDirty());
    EXPECT_EQ(repo->saves, saves);
    EXPECT_EQ(prefs->getBool(ProjectsController::kMigratedPreference), true);
    EXPECT_EQ(rowSync.upserts, (QStringList{"p1", kDefaultSandboxId}));  // migrated once
}

TEST_F(ProjectsTest, MissingSandboxIsInsertedFirst) {
    UserSettings stored;
    stored.projects = {ProjectMeta{"p1", "One", ProjectKind::user, std::nullopt}};
    start(stored);
    // A leftover state for the sandbox with an additional directory; the run below must empty that
    // list.
    states->updateProject(kDefaultSandboxId, LocalProjectState{QStringLiteral("/old"), {"/x"}});
    runTask(projects->ensureDefaultSandbox());
    EXPECT_EQ(settingsProjectIds(), (QStringList{kDefaultSandboxId, "p1"}));
    EXPECT_EQ(scope->settings()->projects[0].kind, ProjectKind::sandbox);
    EXPECT_TRUE(states->state(kDefaultSandboxId)->additionalWorkingDirectories.isEmpty());
}

TEST_F(ProjectsTest, CreateBindAndRemoveWithTheMarkerFileAndTheTrash) {
    start();
    runTask(projects->ensureDefaultSandbox());

    // A cloud project: in the settings list, saved at once, row pushed, marker written.
    const QString cloudDir = folder("cloud");
    const QString cloudId = generateProjectId(QStringLiteral("Cloud"));
    // The save count is read again right after addProject without waiting, so the save has to be
    // part of the awaited task and not left to the debounce.
    const int savesBefore = repo->saves;
    runTask(projects->addProject(cloudId, false, QStringLiteral("Cloud"), cloudDir));
    EXPECT_GT(repo->saves, savesBefore);
    EXPECT_TRUE(settingsProjectIds().contains(cloudId));
    EXPECT_EQ(states->state(cloudId)->remoteId, cloudId);
    // The row push is not covered by the awaited task, hence the wait.
    ASSERT_TRUE(spinUntil([&] { return rowSync.upserts.contains(cloudId); }));
    EXPECT_EQ(readFileBytes(QDir(cloudDir).filePath(".tl_project_id")), jsonBytes(Json{{"project_id", cloudId}}));
    EXPECT_EQ(projects->readProjectMarker(cloudDir), cloudId);

    // A local-only project keeps its meta on this device.
    const QString localDir = folder("local");
    // The second argument makes the project local-only: its name is stored in the state of this
    // device and no settings entry appears.
    runTask(projects->addProject("local-1", true, QStringLiteral("Local"), localDir));
    EXPECT_EQ(states->state("local-1")->meta->name, "Local");
    EXPECT_FALSE(settingsProjectIds().contains("local-1"));
    runTask(projects->setActive("local-1"));
    EXPECT_EQ(prefs->getString(ActiveProjectIdController::kPreferenceKey), QStringLiteral("local-1"));
    EXPECT_TRUE(states->state("local-1")->lastUsedAt.has_value());
    // The path store was handed to the states controller at construction and follows it, so a
    // lookup by id finds the folder.
    EXPECT_EQ(paths.lookup("local-1")->rootPath, localDir);

    // Removing into the trash: the folder leaves, the active project falls back to the sandbox.
    QList<bool> trashed;
    // Connected before the removal, since the move to the trash reports its end by this signal and
    // not through the task of remove().
    QObject::connect(projects.get(), &ProjectsController::trashFinished, [&](const QString &, bool moved) { trashed << moved; });
    runTask(projects->remove("local-1", ProjectRemoveMode::localAndTrash));
    // The state entry is gone as soon as the task ends, while the folder may still be on its way
    // to the trash.
    EXPECT_FALSE(states->contains("local-1"));
    EXPECT_EQ(active->value(), kDefaultSandboxId);
    ASSERT_TRUE(spinUntil([&] { return trashed.size() == 1; }));
    EXPECT_TRUE(trashed.at(0));
    EXPECT_FALSE(QFileInfo::exists(localDir));
    // Finding the marker inside the trashed folder proves that the folder was moved with its
    // contents and not deleted.
    EXPECT_TRUE(QFileInfo::exists(trashFiles() + QStringLiteral("/local/.tl_project_id"))) << trashFiles().toStdString() << " holds " << QDir(trashFiles()).entryList(QDir::AllEntries | QDir::Hidden).join(",").toStdString() << " home " << QDir::homePath().toStdString() << " work " << work.path().toStdString();

    // Removing with sync drops the settings entry and deletes the backend row.
    runTask(projects->remove(cloudId, ProjectRemoveMode::localAndTrashAndSync));
    EXPECT_FALSE(settingsProjectIds().contains(cloudId));
    ASSERT_TRUE(spinUntil([&] { return rowSync.deletes == QStringList{cloudId}; }));
    // The count reaches two because the list already holds the result for the local project.
    ASSERT_TRUE(spinUntil([&] { return trashed.size() == 2; }));

    // The sandbox cannot be removed in any mode.
    for (auto mode : {ProjectRemoveMode::localOnly, ProjectRemoveMode::localAndTrash, ProjectRemoveMode::localAndTrashAndSync}) {
        // Caught by hand because the message is checked along with the type.
        try {
            runTask(projects->remove(kDefaultSandboxId, mode));
            ADD_FAILURE() << "the sandbox was removed";
        } catch (const StateError &e) {
            EXPECT_EQ(e.message(), "Cannot remove the default sandbox project");
        }
    }
    EXPECT_TRUE(states->contains(kDefaultSandboxId));
}

TEST_F(ProjectsTest, SyncToCloudAndTheInstructionsState) {
    start();
    const QString dir = folder("mine");
    runTask(projects->addProject("mine-1", true, QStringLiteral("Mine"), dir));
    // The instruction file is the one in the user's app-data folder that the instruction loader
    // reads and the project files sync carries, not a file of the project's own folder.
    const QString instructions = QDir(*FileToolsSandbox::projectDirPathSync("u1", "mine-1")).filePath("INSTRUCTIONS.md");
    // A decoy: it has the right name but lies in the project's own folder, so a check that read it
    // would compare the wrong text with the synced base below.
    writeFileAtomic(QDir(dir).filePath("INSTRUCTIONS.md"), QByteArray("the folder's own file"));
    writeFileAtomic(instructions, QByteArray("be brief"));
    EXPECT_FALSE(projects->projectInstructionsDirty("mine-1"));  // local-only: nothing to sync

    // The meta moves into the synced list and the backend; the folder and directories stay.
    runTask(projects->addWorkingDirectory("mine-1", work.filePath("extra")));
    runTask(projects->syncToCloud("mine-1"));
    EXPECT_EQ(settingsProjectIds(), QStringList{"mine-1"});
    EXPECT_EQ(scope->settings()->projects.at(0).name, "Mine");
    EXPECT_EQ(rowSync.upserts, QStringList{"mine-1"});
    // After the upload the meta is no longer kept on this device, and remoteId now links the state
    // to its settings entry.
    const auto state = states->state("mine-1");
    EXPECT_FALSE(state->meta.has_value());
    EXPECT_EQ(state->remoteId, "mine-1");
    EXPECT_EQ(state->rootPath, dir);
    EXPECT_EQ(state->additionalWorkingDirectories, QStringList{work.filePath("extra")});
    // A synced project, or one unknown here, is left alone.
    runTask(projects->syncToCloud("mine-1"));
    runTask(projects->syncToCloud("nobody"));
    EXPECT_EQ(settingsProjectIds(), QStringList{"mine-1"});
    EXPECT_EQ(rowSync.upserts, QStringList{"mine-1"});

    // Dirty while the file differs from the synced text; no sync service keeps it dirty.
    EXPECT_TRUE(projects->projectInstructionsDirty("mine-1"));
    // False means that nothing was synced, and the next check shows that the failed attempt did
    // not mark the text as synced.
    EXPECT_FALSE(runTask(projects->syncProjectInstructions("mine-1")));
    EXPECT_TRUE(projects->projectInstructionsDirty("mine-1"));
    // An update replaces the whole entry, so the copy starts from the current state; a new object
    // would lose the remote id, the folder and the directories.
    LocalProjectState synced = *states->state("mine-1");
    synced.instructionsBase = QStringLiteral("be brief");
    states->updateProject("mine-1", synced);
    EXPECT_FALSE(projects->projectInstructionsDirty("mine-1"));
    writeFileAtomic(instructions, QByteArray("be briefer"));
    EXPECT_TRUE(projects->projectInstructionsDirty("mine-1"));
    // A rule file is part of the instructions: a new or changed one is something to sync.
    synced = *states->state("mine-1");
    // Brought level with the file first, so that the rule added below is the one thing that can
    // make the project dirty again.
    synced.instructionsBase = QStringLiteral("be briefer");
    states->updateProject("mine-1", synced);
    EXPECT_FALSE(projects->projectInstructionsDirty("mine-1"));
    const QString rule = QDir(*FileToolsSandbox::projectDirPathSync("u1", "mine-1")).filePath("rules/style.md");
    QDir().mkpath(QFileInfo(rule).absolutePath());
    writeFileAtomic(rule, QByteArray("短句"));
    EXPECT_TRUE(projects->projectInstructionsDirty("mine-1"));

    // The sharing procedures refuse at the call while nobody is signed in.
    EXPECT_THROW((void)projects->leaveProject("mine-1", "owner-1"), StateError);
    EXPECT_THROW((void)projects->searchUsers("ann"), StateError);
}

TEST_F(ProjectsTest, ProtectedFoldersNeverGoToTheTrash) {
    start();
    EXPECT_FALSE(projects->isSafeToTrash(QDir::homePath()));
    EXPECT_FALSE(projects->isSafeToTrash(QStringLiteral("/")));
    EXPECT_FALSE(projects->isSafeToTrash(appData.path()));
    EXPECT_FALSE(projects->isSafeToTrash(QFileInfo(appData.path()).path()));  // holds the app-data tree
    EXPECT_FALSE(projects->isSafeToTrash(FileToolsSandbox::userRootPath("u1")));
    EXPECT_FALSE(projects->isSafeToTrash(FileToolsSandbox::sandboxPath("u1")));
    // The sandbox folder itself is protected, but a folder inside it may go to the trash.
    EXPECT_TRUE(projects->isSafeToTrash(FileToolsSandbox::sandboxPath("u1") + "/scratch"));
    EXPECT_TRUE(projects->isSafeToTrash(folder("plain")));
    // A link that points at the app-data tree is judged by its target.
    const QString link = work.filePath("link");
    ASSERT_TRUE(QFile::link(appData.path(), link));
    EXPECT_FALSE(projects->isSafeToTrash(link));

    // The link becomes the root of a project, so the removal has to make the same check as the
    // direct calls above.
    states->updateProject("p", LocalProjectState{link});
    QList<bool> trashed;
    QObject::connect(projects.get(), &ProjectsController::trashFinished, [&](const QString &, bool moved) { trashed << moved; });
    runTask(projects->remove("p", ProjectRemoveMode::localAndTrash));
    // A refused move is still reported, with moved as false, so a listener is not left waiting.
    ASSERT_TRUE(spinUntil([&] { return trashed.size() == 1; }));
    EXPECT_FALSE(trashed.at(0));
    EXPECT_TRUE(QFileInfo(appData.path()).isDir());
}

TEST_F(ProjectsTest, MarkerFilesAreOutsideInput) {
    start();
    runTask(projects->ensureDefaultSandbox());
    const QString dir = folder("opened");
    // Each text is broken in its own way: no JSON, JSON of the wrong shape, an id of the wrong
    // type, or an id that fails the id rules. The folder is reused, so each round replaces the
    // marker of the one before.
    const struct {
        const char *name;
        QByteArray content;
    } bad[] = {{"empty id", R"({"project_id": ""})"}, {"number", R"({"project_id": 5})"}, {"array", "[1]"},
               {"not json", "project"}, {"path", R"({"project_id": "../../etc"})"}, {"capitals", R"({"project_id": "Abc"})"}};
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        // The write must succeed, or the check below could pass for want of a marker.
        ASSERT_TRUE(writeFileAtomic(QDir(dir).filePath(".tl_project_id"), c.content));
        EXPECT_FALSE(projects->readProjectMarker(dir));
    }
    EXPECT_FALSE(projects->readProjectMarker(folder("no-marker")));

    // A marker naming the sandbox or a project bound to another folder needs confirmation.
    EXPECT_THROW(runTask(projects->addExistingProject(kDefaultSandboxId, dir)), ProjectConfirmationRequired);
    runTask(projects->addProject("known-1", true, "Known", folder("known")));
    EXPECT_THROW(runTask(projects->addExistingProject("known-1", dir)), ProjectConfirmationRequired);
    // The refused call has left the project bound to its old folder.
    EXPECT_EQ(states->state("known-1")->rootPath, work.filePath("known"));
    // The confirmation flag is set here, yet the bad id still throws: confirming settles a
    // conflict and does not lift the id rules.
    EXPECT_THROW(runTask(projects->addExistingProject("bad/id", dir, true)), ArgumentError);
    // The same folder again needs nothing; a confirmed binding moves the project.
    runTask(projects->addExistingProject("known-1", work.filePath("known")));
    runTask(projects->addExistingProject("known-1", dir, true));
    // A confirmed move changes the folder and writes the new marker but keeps the project's stored
    // name.
    EXPECT_EQ(states->state("known-1")->rootPath, dir);
    EXPECT_EQ(states->state("known-1")->meta->name, "Known");
    EXPECT_EQ(projects->readProjectMarker(dir), QStringLiteral("known-1"));

    // An unknown id binds the folder as a local-only project named after it.
    const QString fresh = folder("fresh-folder");
    runTask(projects->addExistingProject("fresh-1", fresh));
    EXPECT_EQ(states->state("fresh-1")->meta->name, "fresh-folder");
    EXPECT_FALSE(states->state("fresh-1")->remoteId);
}

TEST_F(ProjectsTest, WorkingDirectoriesAreKeptAsTyped) {
    start();
    // The first call creates the state for an id not seen before. The repeat is dropped because
    // the text is equal, while "/a/" differs as text and is kept as a second entry.
    runTask(projects->addWorkingDirectory("p", "/a"));
    runTask(projects->addWorkingDirectory("p", "/a"));
    runTask(projects->addWorkingDirectory("p", "/a/"));
    EXPECT_EQ(states->state("p")->additionalWorkingDirectories, (QStringList{"/a", "/a/"}));
    runTask(projects->removeWorkingDirectory("p", "/a"));
    EXPECT_EQ(states->state("p")->additionalWorkingDirectories, (QStringList{"/a/"}));
    // Removing from an unknown id must not create an empty state for it.
    runTask(projects->removeWorkingDirectory("none", "/a"));
    EXPECT_FALSE(states->contains("none"));
}

TEST_F(ProjectsTest, LocalStateFileRoundTripAndBadFiles) {
    start();
    // Choosing the user decides which state file is loaded and written.
    runTask(states->setUserId("u1"));
    states->updateProject("a", LocalProjectState{QStringLiteral("/a")});
    states->updateProject("b", LocalProjectState{});
    states->updateProject("c", LocalProjectState{QStringLiteral("/c")});
    states->updateProject("a", LocalProjectState{QStringLiteral("/a2")});  // keeps its place
    // Writes at once instead of waiting for the delayed write, so the file can be read on the next
    // lines.
    states->writeNow();
    const QString file = FileToolsSandbox::projectStatePath("u1");
    const auto text = readFileBytes(file);
    ASSERT_TRUE(text);
    // Checking the beginning of the text proves two things: the entries keep their order, and "a"
    // carries its newer folder.
    EXPECT_TRUE(text->startsWith(R"({"a":{"root_path":"/a2")"));
    // A project without a folder still has an entry, so the lookup gives an empty path and not an
    // empty result.
    EXPECT_EQ(paths.lookup("b")->rootPath, QString());

    LocalProjectStatesController reread;
    runTask(reread.setUserId("u1"));
    ASSERT_EQ(reread.states().size(), 3);
    EXPECT_EQ(reread.states()[0].first, "a");
    EXPECT_EQ(reread.states()[0].second.rootPath, QStringLiteral("/a2"));

    // One bad entry abandons the load; the file is rewritten from memory on the next change.
    ASSERT_TRUE(writeFileAtomic(FileToolsSandbox::projectStatePath("u2"), R"({"x": {"root_path": "/x"}, "y": 3})"));
    LocalProjectStatesController broken;
    runTask(broken.setUserId("u2"));
    // The controller counts as loaded even after a bad file, so the change below is accepted and
    // can be written.
    EXPECT_TRUE(broken.isLoaded());
    EXPECT_TRUE(broken.states().isEmpty());
    broken.updateProject("z", LocalProjectState{});
    broken.writeNow();
    // Six bytes are enough to show that "z" is now the first entry and that the old text has been
    // replaced.
    EXPECT_EQ(readFileBytes(FileToolsSandbox::projectStatePath("u2"))->left(6), QByteArray(R"({"z":{)"));
}

TEST_F(ProjectsTest, AnotherUserWithoutAFileStartsFromNothingOfTheFirstUsersProjects) {
    start();
    runTask(states->setUserId("u1"));
    states->updateProject("a", LocalProjectState{QStringLiteral("/a")});  // its write still waits
    // Switching must first write the waiting change to the file of "u1" and then empty both the
    // states and the path store, so that nothing leaks into the next user's file.
    runTask(states->setUserId("u-next"));
    EXPECT_TRUE(states->states().isEmpty());
    EXPECT_FALSE(paths.lookup("a"));
    EXPECT_TRUE(readFileBytes(FileToolsSandbox::projectStatePath("u1")).value_or(QByteArray()).contains(R"("a":)"));
}

TEST_F(ProjectsTest, ListPutsTheSandboxFirstAndResolvesEveryId) {
    UserSettings stored;
    stored.projects = {ProjectMeta{"cloud-a", "A", ProjectKind::user, std::nullopt},
                       ProjectMeta{kDefaultSandboxId, "Sandbox", ProjectKind::sandbox, std::nullopt}};
    start(stored);
    runTask(states->setUserId("u1"));
    // The fourth value is the remote id and the sixth is the local meta. "cloud-a" has the first
    // of these and "only-here" the second, which is how the list tells synced projects from local
    // ones.
    states->updateProject("cloud-a", LocalProjectState{QStringLiteral("/a"), {}, {}, QStringLiteral("cloud-a")});
    states->updateProject("only-here", LocalProjectState{QStringLiteral("/h"), {}, {}, {}, {}, ProjectMeta{"only-here", "H"}});
    // Deleted elsewhere: no longer in the settings list, its mirrored row marked deleted.
    states->updateProject("gone", LocalProjectState{QStringLiteral("/g"), {"/g2"}, {}, QStringLiteral("gone")});
    mirror.rows << MirroredRow{"gone", Json{{"id", "gone"}, {"name", "Gone"}, {"kind", "user"}, {"created_at", nullptr}}, true};

    ProjectList list(scope.get(), states.get(), active.get(), projects.get(), [] { return std::optional<QString>("u1"); });
    QStringList ids;
    for (const auto &p : list.allProjects()) ids << p.meta.id;
    // The sandbox moves to the front although the settings list it second. "gone" is left out
    // because it has neither a settings entry nor a local meta.
    EXPECT_EQ(ids, (QStringList{kDefaultSandboxId, "cloud-a", "only-here"}));

    // The owned list arrives without "cloud-a" (not mirrored yet) and without "gone".
    list.setOwnedProjects(QList<ProjectMeta>{});
    // The downgrade looks up the mirrored row in a task of its own. The row is marked deleted, so
    // its name becomes the local meta and the remote id is cleared, while the directories stay.
    ASSERT_TRUE(spinUntil([&] { return states->state("gone")->meta.has_value(); }));
    EXPECT_EQ(states->state("gone")->meta->name, "Gone");
    EXPECT_FALSE(states->state("gone")->remoteId);
    EXPECT_EQ(states->state("gone")->additionalWorkingDirectories, QStringList{"/g2"});
    // The pass started every downgrade at once and the mirror answers without waiting: had
    // "cloud-a" been downgraded too, its id would be gone by now.
    EXPECT_EQ(states->state("cloud-a")->remoteId, QStringLiteral("cloud-a"));  // just created here: kept

    // Shared projects come last; unknown ids resolve to the sandbox folder.
    list.setSharedProjects({ResolvedProject{ProjectMeta{"shared-1", "S"}, {}, QStringLiteral("read")}});
    EXPECT_EQ(list.allProjects().last().meta.id, "shared-1");
    const ResolvedProject unknown = list.resolved("nothing");
    EXPECT_EQ(unknown.meta.id, kDefaultSandboxId);
    // The path is worked out from the user id, so it is there even though this test has not set up
    // the sandbox.
    EXPECT_EQ(unknown.local.rootPath, FileToolsSandbox::sandboxPath("u1"));
    EXPECT_TRUE(list.resolved("shared-1").isReadOnlyShared());
    EXPECT_EQ(list.resolved("cloud-a").local.rootPath, QStringLiteral("/a"));
    EXPECT_EQ(list.activeProject().meta.id, kDefaultSandboxId);
}

TEST(SharedProjects, MembershipRolesAndMissingRows) {
    FakeMirror mirror;
    // "p1" is a live project of the owner, "p2" is deleted, and "p4" belongs to the user who reads
    // the list. No row exists for "p3".
    mirror.rows << MirroredRow{"p1", Json{{"id", "p1"}, {"user_id", "o"}, {"name", "One"}}, false}
                << MirroredRow{"p2", Json{{"id", "p2"}, {"user_id", "o"}, {"name", "Two"}}, true}
                << MirroredRow{"p4", Json{{"id", "p4"}, {"user_id", "me"}, {"name", "My own"}}, false};
    // Accepted memberships of the owner "o".
    const auto accepted = [](Json m) {
        m["owner_id"] = "o";
        m["accepted_at"] = "2026-01-01T00:00:00Z";
        return m;
    };
    // The first three are accepted for a live project and count. The next three fail in turn on a
    // deleted project, on a project without a row and on a missing project id.
    const QList<MirroredRow> memberships{
        {"m1", accepted({{"project_id", "p1"}, {"role", "write"}}), false}, {"m2", accepted({{"project_id", "p1"}, {"role", ""}}), false},
        {"m3", accepted({{"project_id", "p1"}}), false},                     {"m4", accepted({{"project_id", "p2"}, {"role", "write"}}), false},
        {"m5", accepted({{"project_id", "p3"}}), false},                     {"m6", accepted({{"role", "write"}}), false},
        // An invitation not accepted yet, and the owner's project of the id of one of the
        // user's own projects, give no shared project.
        {"m7", Json{{"project_id", "p1"}, {"owner_id", "o"}, {"role", "write"}}, false},
        {"m8", accepted({{"project_id", "p4"}}), false}};
    const auto shared = runTask(buildSharedProjects(memberships, mirror));
    // Three memberships of the same project give three entries, in the order of the memberships.
    // An empty or absent role is read as "read", the lesser right.
    ASSERT_EQ(shared.size(), 3);
    EXPECT_EQ(shared[0].sharedRole, QStringLiteral("write"));
    EXPECT_EQ(shared[1].sharedRole, QStringLiteral("read"));
    EXPECT_EQ(shared[2].sharedRole, QStringLiteral("read"));
}

TEST_F(ProjectsTest, SelectorsGiveDefaultsThenFollowOnlyTheirOwnValue) {
    // This test builds a scope of its own and does not call start(), because it needs the
    // selectors in place from the first load on.
    UserSettings stored;
    stored.ui.editorFontSize = 16;
    stored.ui.editorFontFamily = QStringLiteral("fira");
    stored.enabledFeatureIds = {"general_episodes"};
    repo->stored = stored;
    UserSettingsTimings t;
    t.saveDebounce = std::chrono::milliseconds(20);
    auto r = repo;
    // Without a document every selector holds the document's default.
    UserSettingsSelectors unloaded(nullptr);
    EXPECT_EQ(unloaded.enabledPersonaIds(), (QStringList{"general", "office"}));
    EXPECT_EQ(unloaded.activePersonaId(), "general");
    EXPECT_EQ(unloaded.editorFontSize(), 14);
    EXPECT_FALSE(unloaded.lspEnabled());
    EXPECT_FALSE(unloaded.settings());
    EXPECT_FALSE(unloaded.smallFastModelId());
    EXPECT_EQ(unloaded.editorFontFamily(), kDefaultEditorFontFamily);

    UserSettingsScope scope([r] { return r; }, nullptr, nullptr, {}, {}, t);
    // The selector stores an id, and this function turns it into the font family; an unknown id
    // falls back to the default.
    UserSettingsSelectors selectors(&scope, [](const std::optional<QString> &id) {
        return id == QStringLiteral("fira") ? QStringLiteral("Fira Code, monospace") : kDefaultEditorFontFamily;
    });

    ASSERT_TRUE(spinUntil([&] { return selectors.settings() != nullptr; }));
    EXPECT_EQ(selectors.editorFontSize(), 16);
    EXPECT_EQ(selectors.editorFontFamily(), "Fira Code, monospace");

    int settingsSignals = 0, featureSignals = 0, sizeSignals = 0;
    QObject::connect(&selectors, &UserSettingsSelectors::settingsChanged, [&] { ++settingsSignals; });
    QObject::connect(&selectors, &UserSettingsSelectors::enabledFeatureIdsChanged, [&] { ++featureSignals; });
    QObject::connect(&selectors, &UserSettingsSelectors::editorFontSizeChanged, [&] { ++sizeSignals; });
    // A change of one field: the document changes, a copied list does not.
    scope.controller()->updateValue([](UserSettings s) { s.ui.theme = "dark"; return s; });
    // The counts are read straight after the update, so the signals must be sent during the call.
    // Just the theme changed, so the readers of features and of the font size stay quiet.
    EXPECT_EQ(settingsSignals, 1);
    EXPECT_EQ(featureSignals, 0);
    EXPECT_EQ(sizeSignals, 0);
    // The save must have reached the repository before its document is copied below, or the copy
    // would miss the theme.
    ASSERT_TRUE(spinUntil([&] { return !scope.controller()->isDirty(); }));

    // A reload brings new lists: list readers hear of it even with equal contents.
    UserSettings remote = UserSettings::fromJson(repo->stored.toJson());
    remote.lspEnabled = true;
    repo->stored = remote;
    runTask(scope.controller()->loadFromServer(QStringLiteral("remote")));
    EXPECT_EQ(settingsSignals, 2);
    // The feature list signals although its contents are equal, while the font size is compared by
    // value and stays quiet.
    EXPECT_EQ(featureSignals, 1);
    EXPECT_EQ(sizeSignals, 0);
    EXPECT_TRUE(selectors.lspEnabled());
    // The scope's own selectors follow it the same way.
    EXPECT_TRUE(scope.selectors()->lspEnabled());
    EXPECT_EQ(scope.selectors()->editorFontSize(), 16);
}

TEST_F(ProjectsTest, TheListFollowsTheLocalMirror) {
    start();
    auto db = LocalDatabase::atPath(work.filePath("local.db"), "u1");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A row is stored under its table, its id and its owner. "mine" belongs to the signed-in user
    // and "theirs" to another one, so the second can reach the list through the membership alone.
    runTask(db->upsertGenericRow(LocalGenericRowsCompanion::insert(
        "projects", "mine", "u1", R"({"id":"mine","name":"Mine","kind":"user","created_at":null})", now)));
    runTask(db->upsertGenericRow(LocalGenericRowsCompanion::insert(
        "projects", "theirs", "u2", R"({"id":"theirs","user_id":"u2","name":"Theirs","kind":"user","created_at":null})", now)));
    runTask(db->upsertGenericRow(LocalGenericRowsCompanion::insert(
        "project_members", "m1", "u1",
        R"({"project_id":"theirs","role":"write","owner_id":"u2","accepted_at":"2026-01-01T00:00:00Z"})", now)));

    ProjectList list(scope.get(), states.get(), active.get(), projects.get(), [] { return std::optional<QString>("u1"); });
    // The feed watches the database and passes what it finds to the list; nothing below calls the
    // list's setters by hand.
    ProjectListFeed feed(*db, "u1", &list);
    ASSERT_TRUE(spinUntil([&] { return list.allProjects().size() == 2; }));
    // The user's own projects come before shared ones, and the role is taken from the membership
    // row, not from the project. The sandbox is absent because this test has not created it.
    EXPECT_EQ(list.allProjects()[0].meta.id, "mine");
    EXPECT_EQ(list.allProjects()[1].meta.id, "theirs");
    EXPECT_EQ(list.allProjects()[1].sharedRole, QStringLiteral("write"));

    // A row soft-deleted in the mirror leaves the list.
    runTask(db->softDeleteGenericRow("mine", "projects", now));
    ASSERT_TRUE(spinUntil([&] { return list.allProjects().size() == 1; }));
    LocalDatabaseProjectMirror mirror(*db);
    // A soft delete keeps the row and marks it, so the mirror still returns it. This is what lets
    // a project deleted elsewhere be turned into a local one under its old name.
    const auto row = runTask(mirror.getGenericRow("projects", "mine"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->deleted);
}

TEST_F(ProjectsTest, ProjectSettingsFollowTheUserDocument) {
    start();
    auto store = std::make_shared<test::MemorySettingsStore>();
    // The project layer asks for the dark theme, and the JSON passed to the holder turns on
    // lsp_enabled. Neither may show in the value below.
    store->put(SettingSource::projectSettings, "p", "", Json::parse(R"({"ui": {"theme": "dark"}})"));
    // Without a user id no layer is merged: the value is the user's document.
    ProjectSettingsHolder holder("p", scope.get(), store, nullptr, Json::parse(R"({"lsp_enabled": true})"));
    ASSERT_TRUE(spinUntil([&] { return holder.effective().has_value(); }));
    EXPECT_EQ(holder.effective()->ui.theme, "system");
    EXPECT_FALSE(holder.effective()->lspEnabled);
    EXPECT_EQ(holder.permissions(), PermissionsSettings());
    // A change of the user's document recomputes the value.
    scope->controller()->updateValue([](UserSettings s) { s.ui.editorFontSize = 30; return s; });
    // The holder follows the scope by itself, so the test changes the user's document and waits
    // for the new font size to arrive.
    ASSERT_TRUE(spinUntil([&] { return holder.effective()->ui.editorFontSize == 30; }));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
