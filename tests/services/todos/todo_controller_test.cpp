/*
 * Checks the to-do controller through its two views, the state in memory and the JSON files in a
 * temporary folder, and then the lock on a task's file. The fixture builds controllers over one
 * folder and reads that folder directly, so a test can compare what an update reports with what it
 * stored. The lock test needs a second process, so it starts this same test program again with a
 * filter that selects only the child test. Environment variables carry the paths to the child, and
 * marker files tell each side when the other is ready.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "services/todos/todo_controller.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// The helpers default to the same user, list id and root, so controllers made one after another in
// a test share a folder, while each test has a root of its own.
class TodoListFiles : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::unique_ptr<TodoController> controller(const QString &list = QStringLiteral("conv/1")) {
        return std::make_unique<TodoController>(std::make_unique<FileTodoPersistence>(QStringLiteral("u1"), list, root.path()));
    }
    QString folder(const QString &list = QStringLiteral("conv/1")) const {
        return FileTodoPersistence(QStringLiteral("u1"), list, root.path()).folderPath();
    }
    // Hidden files are listed too, so a comparison with the exact expected names also catches
    // leftovers that begin with a dot.
    QStringList files(const QString &list = QStringLiteral("conv/1")) const {
        return QDir(folder(list)).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    // A file that cannot be opened gives a null Json; one with malformed content throws out of the
    // parse and fails the test.
    Json fileJson(const QString &id) const {
        QFile f(QDir(folder()).filePath(id + QStringLiteral(".json")));
        if (!f.open(QIODevice::ReadOnly)) return nullptr;
        return Json::parse(f.readAll().toStdString());
    }
};

}  // namespace

TEST_F(TodoListFiles, CreateWritesOneFileAndNoLockRemains) {
    auto todos = controller();
    const TodoEntry a = runTask(todos->create(QStringLiteral("Plan"), QStringLiteral("Write the plan"), std::nullopt, Json::object()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^o[0-9a-z]{8}$")).match(a.id).hasMatch());
    EXPECT_TRUE(folder().endsWith(QStringLiteral("/conv-1")));  // the list id is one path component
    EXPECT_EQ(files(), QStringList{a.id + QStringLiteral(".json")});
    const Json json = fileJson(a.id);
    EXPECT_EQ(json["status"], "pending");
    // Fields without a value are left out of the file rather than written as null or as an empty
    // list.
    EXPECT_FALSE(json.contains("activeForm"));
    EXPECT_FALSE(json.contains("blocks"));
    EXPECT_TRUE(json["createdAt"].is_number_integer());
    // A new controller over the same folder loads it.
    auto again = controller();
    ASSERT_EQ(again->list().size(), 1u);
    EXPECT_EQ(again->list()[0].subject, QStringLiteral("Plan"));
}

TEST_F(TodoListFiles, UpdateFieldsStatusAndSymmetricBlocking) {
    auto todos = controller();
    const TodoEntry a = runTask(todos->create(QStringLiteral("A"), QStringLiteral("a"), std::nullopt, Json::object()));
    const TodoEntry b = runTask(todos->create(QStringLiteral("B"), QStringLiteral("b"), std::nullopt, Json::object()));

    // Setting the status a task already has counts as found but changes nothing: no field is
    // reported and there is no status change.
    TodoUpdateResult r = runTask(todos->update(a.id, Json{{"status", "pending"}}));
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.updatedFields.isEmpty());
    EXPECT_FALSE(r.statusChange);

    r = runTask(todos->update(a.id, Json{{"subject", "A2"}, {"status", "in_progress"}, {"owner", "me"}}));
    // The order belongs to the controller, not to the request: status comes last although the
    // request names it before owner.
    EXPECT_EQ(r.updatedFields, (QStringList{"subject", "owner", "status"}));
    ASSERT_TRUE(r.statusChange);
    EXPECT_EQ(r.statusChange->from, QStringLiteral("pending"));
    EXPECT_EQ(r.statusChange->to, QStringLiteral("in_progress"));

    // An unknown id in the list is dropped without failing the call. The link is stored on both
    // tasks, in memory and on disk, yet only the side that was asked for is reported, as "blocks".
    r = runTask(todos->update(a.id, Json{{"addBlocks", {b.id, "nosuch"}}}));
    EXPECT_EQ(r.updatedFields, QStringList{"blocks"});
    EXPECT_EQ(todos->get(a.id)->blocks, QStringList{b.id});
    EXPECT_EQ(todos->get(b.id)->blockedBy, QStringList{a.id});
    EXPECT_EQ(fileJson(b.id)["blockedBy"], Json::array({a.id.toStdString()}));
    EXPECT_EQ(todos->unresolvedBlockedBy(*todos->get(b.id)), QStringList{a.id});

    // Metadata: a null removes a key; "_internal" hides the task from the default listing.
    r = runTask(todos->update(b.id, Json{{"metadata", {{"k", 1}, {"_internal", true}}}}));
    EXPECT_EQ(r.updatedFields, QStringList{"metadata"});
    EXPECT_EQ(todos->list().size(), 1u);
    EXPECT_EQ(todos->list(true).size(), 2u);
    // Metadata is merged key by key, so removing "_internal" leaves "k" in place.
    runTask(todos->update(b.id, Json{{"metadata", {{"_internal", nullptr}}}}));
    EXPECT_EQ(todos->get(b.id)->metadata, (Json{{"k", 1}}));

    EXPECT_FALSE(runTask(todos->update(QStringLiteral("onosuch00"), Json{{"subject", "x"}})).found);
}

TEST_F(TodoListFiles, DeleteCascadesAndResetKeepsFolder) {
    auto todos = controller();
    const TodoEntry a = runTask(todos->create(QStringLiteral("A"), QStringLiteral("a"), std::nullopt, Json::object()));
    const TodoEntry b = runTask(todos->create(QStringLiteral("B"), QStringLiteral("b"), std::nullopt, Json::object()));
    runTask(todos->update(b.id, Json{{"addBlockedBy", {a.id}}}));

    // A status of "deleted" removes the task instead of being stored, and it overrides the rest of
    // the request: the new subject is not reported.
    const TodoUpdateResult r = runTask(todos->update(a.id, Json{{"subject", "ignored"}, {"status", "deleted"}}));
    EXPECT_TRUE(r.deleted);
    EXPECT_EQ(r.updatedFields, QStringList{"deleted"});
    EXPECT_EQ(r.statusChange->to, QStringLiteral("deleted"));
    EXPECT_FALSE(todos->get(a.id));
    EXPECT_TRUE(todos->get(b.id)->blockedBy.isEmpty());
    // Deleting the blocker also rewrites the file of the task it blocked; the list, now empty,
    // disappears from it.
    EXPECT_FALSE(fileJson(b.id).contains("blockedBy"));
    EXPECT_EQ(files(), QStringList{b.id + QStringLiteral(".json")});

    runTask(todos->resetTaskList());
    EXPECT_TRUE(todos->state().empty());
    EXPECT_TRUE(QDir(folder()).exists());
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(TodoListFiles, UnreadableFilesAreSkippedAndKept) {
    // Opening a QFile for writing does not create missing directories, so the folder has to exist
    // first.
    QDir().mkpath(folder());
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(QDir(folder()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // The file name has one zero more than the id inside it, and the task is loaded all the same.
    write(QStringLiteral("ogood00001.json"),
          R"({"id":"ogood0001","subject":"s","description":"d","status":"completed","createdAt":5,"updatedAt":6})");
    // This one parses as JSON but does not make a valid task, while the next is not JSON at all;
    // both are set aside in the same way.
    write(QStringLiteral("obad000001.json"), R"({"id":"obad00001","subject":"s","description":"d","status":"blocked"})");
    write(QStringLiteral("obroken001.json"), "{not json");
    auto todos = controller();
    ASSERT_EQ(todos->list().size(), 1u);
    EXPECT_EQ(todos->list()[0].createdAt.toMSecsSinceEpoch(), 5);
    // The bad files are moved aside, not deleted, and never listed as tasks again.
    const QStringList names = files();
    EXPECT_EQ(names.filter(QStringLiteral(".corrupt-")).size(), 2);
    EXPECT_EQ(names.filter(QRegularExpression(QStringLiteral("\\.json$"))), QStringList{"ogood00001.json"});
}

TEST(TodoLists, EmptyListIdOrNoUserIsMemoryOnly) {
    QTemporaryDir root;
    forgetTodosOf(QString());
    for (const auto &[user, list] : {std::pair{QString(), QStringLiteral("c1")}, std::pair{QStringLiteral("u1"), QString()}}) {
        auto todos = todosFor(user, list, root.path());
        EXPECT_FALSE(todos->hasPersistence());
        runTask(todos->create(QStringLiteral("x"), QStringLiteral("y"), std::nullopt, Json::object()));
        EXPECT_EQ(todosFor(user, list, root.path()), todos);  // one controller per key
    }
    // A task was created in both cases, yet nothing at all appeared under the root.
    EXPECT_TRUE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    forgetTodosOf(QString());
}

// The child side of the two-process test: holds the lock of one task file until the parent has
// made its checks and creates the release file.
TEST(TodoLockChild, HoldLock) {
    const QString path = qEnvironmentVariable("TL_TODO_LOCK_CHILD");
    const QString release = qEnvironmentVariable("TL_TODO_LOCK_RELEASE");
    // In an ordinary run of the whole program the variable is unset, so this test skips itself.
    if (path.isEmpty()) GTEST_SKIP() << "only run as the child of TodoLocks.TwoProcessesContendForOneTask";
    FileTodoPersistence::withLock(path, [&] {
        // The marker is created inside the callback, so once the parent sees it the lock is
        // already held.
        QFile ready(path + QStringLiteral(".ready"));
        ready.open(QIODevice::WriteOnly);
        ready.close();
        // The wait is bounded at 3000 × 20 ms, about 60 seconds, so the child ends even if the
        // release file never comes.
        for (int i = 0; i < 3000 && !QFile::exists(release); ++i) QThread::msleep(20);
    });
}

TEST(TodoLocks, TwoProcessesContendForOneTask) {
    QTemporaryDir root;
    FileTodoPersistence files(QStringLiteral("u1"), QStringLiteral("c1"), root.path());
    TodoEntry entry;
    entry.id = QStringLiteral("o12345678");
    entry.subject = QStringLiteral("s");
    entry.description = QStringLiteral("d");
    entry.createdAt = entry.updatedAt = QDateTime::currentDateTime();
    // The child puts its marker beside the task file, so the folder must exist before it starts.
    QDir().mkpath(files.folderPath());
    const QString task = files.taskFilePath(entry.id);
    const QString lock = task + QStringLiteral(".lock");

    // The release file lives in a separate directory, out of reach of the deletion tested below.
    QTemporaryDir flags;
    const QString release = flags.filePath(QStringLiteral("release"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TL_TODO_LOCK_CHILD"), task);
    env.insert(QStringLiteral("TL_TODO_LOCK_RELEASE"), release);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=TodoLockChild.HoldLock")});
    ASSERT_TRUE(child.waitForStarted());
    // Waits up to 1000 × 20 ms, about 20 seconds, for the child to report that it holds the lock.
    for (int i = 0; i < 1000 && !QFile::exists(task + QStringLiteral(".ready")); ++i) QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(task + QStringLiteral(".ready")));

    // The other process holds the lock: the write fails at once and leaves its lock file alone.
    EXPECT_THROW(runTask(files.writeTask(entry)), std::exception);
    EXPECT_TRUE(QFile::exists(lock));
    EXPECT_FALSE(QFile::exists(task));
    // A deletion of the task does not take away the held lock file either.
    runTask(files.deleteAll());
    EXPECT_TRUE(QFile::exists(lock));

    QFile releaseFile(release);
    ASSERT_TRUE(releaseFile.open(QIODevice::WriteOnly));
    releaseFile.close();
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    EXPECT_FALSE(QFile::exists(lock));  // released and removed by its holder

    // The same write that failed before now succeeds and removes its own lock file afterwards.
    runTask(files.writeTask(entry));
    EXPECT_TRUE(QFile::exists(task));
    EXPECT_FALSE(QFile::exists(lock));
}

}  // namespace TL_UNITY_ID
