// The window of a user with 1,000 conversations: the display harness (the application's own
// composition) started on a private X display, signed in against the local backend on loopback,
// its app-data folder holding the user's transcripts. The figure is the time from starting the
// program until the main page is usable (the first frame drawn, the composer shown and the
// conversation list loaded; the page opens with its sidebar closed), as the window itself says it
// the moment it happens: asked from here while it starts, each answer waited for the window's busy
// loop and added some 50 ms (more on a busy machine) that the user does not wait for. Its label
// gives the window process's resident memory once it has been idle for a while, and the part of it not backed by
// files (the backend runs in a process of its own and is not counted). On a busy machine the
// start waits for the processor too: start_cpu_ms is the window's own processor time until then.
// A first start, not timed, signs in with the password and leaves the folder as a returning
// user's: the session kept, the local database filled and the transcripts uploaded. The timed
// starts are a returning user's: signed in by the kept session, with no password typed. TOLVANE_BENCH_SMALL makes it 50 conversations and one timed start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "support/coro_test.h"
#include "support/scripted_model_server.h"
#include "support/test_paths.h"
#include "support/xvfb_session.h"
#include "types/message.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

bool smallWindowRun() { return qEnvironmentVariableIsSet("TOLVANE_BENCH_SMALL"); }

/// A short conversation of `index`: four questions and answers, linked as the store writes them.
QByteArray shortConversation(int index) {
    QByteArray out;
    std::optional<QString> tail;
    for (int e = 0; e < 4; ++e) {
        std::shared_ptr<tl::Message> asked =
            std::make_shared<tl::UserMessage>(QStringLiteral("柠檬树 %1 的叶子为什么发黄？第 %2 次提问").arg(index).arg(e));
        std::shared_ptr<tl::Message> said = std::make_shared<tl::AssistantMessage>(std::vector<tl::ContentBlock>{
            tl::TextBlock{QStringLiteral("多半是缺铁或者浇水太多：先看看土壤，少浇一些水，再补一点铁肥。").repeated(6)}});
        for (const auto &m : {asked, said}) {
            m->parentUuid = tail;
            out += m->toJsonLine().toUtf8() + '\n';
            tail = m->uuid;
        }
    }
    return out;
}

/// A figure of a process's memory in MB from /proc ("VmRSS:" the resident memory, "RssAnon:" its
/// part not backed by files); 0 when it cannot be read.
double memoryMegabytes(qint64 pid, const QByteArray &field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

/// How many pages a process has waited for the disk to read (its major faults), from /proc; -1 when
/// they cannot be read.
qint64 majorFaults(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    // The fields after the program's name, which may hold blanks: state, ppid, ..., majflt tenth.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 9 ? fields[9].toLongLong() : -1;
}

/// The processor time the threads of a process now running have taken so far, in milliseconds
/// (-1 when it cannot be read).
double processorMilliseconds(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty()) return -1;
    double ns = 0;
    for (const QString &id : ids) {
        QFile stat(tasks + u'/' + id + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly)) ns += stat.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e6;
}

struct SeededWindowUser {
    QTemporaryDir backendDir;
    QTemporaryDir appData;
    std::unique_ptr<tl::EmbeddedBackend> backend;
    tl::BackendConfig config;
    QString email = QStringLiteral("window-bench-%1@example.test").arg(QCoreApplication::applicationPid());
    QString password = QStringLiteral("pw-window-bench-1");
    int conversations = 0;
    QString userId;

    /// An error text, or "" once the backend runs and the user's transcripts are in place.
    QString seed(int count) {
        backend = std::make_unique<tl::EmbeddedBackend>(tl::test::backendExe(), backendDir.filePath(QStringLiteral("backend")));
        config = tl::test::runTask(backend->start());
        tl::BackendClient client(config, QString());
        tl::test::runTask(client.signUp(email, password));
        const std::optional<QString> uid = client.currentUserId();
        if (!uid) return QStringLiteral("the sign-up gave no user");
        userId = *uid;
        tl::FileToolsSandbox::setAppDataRootForTesting(appData.path());
        for (int i = 0; i < count; ++i) {
            QFile file(tl::SessionPaths::sessionFile(*uid, tl::kDefaultSandboxProject, QUuid::createUuid().toString(QUuid::WithoutBraces)));
            if (!file.open(QIODevice::WriteOnly) || file.write(shortConversation(i)) < 0) return QStringLiteral("cannot write a transcript");
        }
        tl::FileToolsSandbox::setAppDataRootForTesting({});
        conversations = count;
        return {};
    }

    /// Signs in with the password (the first start of a new folder).
    QStringList args() const {
        return {"--app-data", appData.path(), "--size", "1280x800", "--backend-url", config.url, "--backend-key", config.publishableKey,
                "--email", email, "--password", password};
    }
    /// A returning user's start: signed in by the session a start before kept in the folder.
    QStringList returningArgs() const {
        return {"--app-data", appData.path(), "--size", "1280x800", "--backend", config.url, config.publishableKey};
    }
};

/// The start of every window benchmark: a user with `conversations` transcripts on a running local
/// backend; null, with the benchmark skipped, when this machine or build lacks what the real
/// window needs or the seeding failed.
std::unique_ptr<SeededWindowUser> seededWindowUser(benchmark::State &state, int conversations) {
    const char *missing = nullptr;
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) missing = "Xvfb is not installed";
    else if (tl::test::shellHarnessExe().isEmpty() || tl::test::backendExe().isEmpty())
        missing = "this build has no display harness or local backend";
    if (missing) {
        state.SkipWithError(missing);
        return nullptr;
    }
    auto user = std::make_unique<SeededWindowUser>();
    if (const QString error = user->seed(conversations); !error.isEmpty()) {
        state.SkipWithError(error.toStdString().c_str());
        return nullptr;
    }
    return user;
}

/// Starts the display a window benchmark's harness runs on, from `base` up.
bool startDisplay(tl::test::XvfbSession &x, int base) {
    x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");  // keys go to the owner-only file
    return x.start(base);
}

/// Asks the window to quit and waits for it to end.
void quitWindow(tl::test::XvfbSession &x) {
    x.ask(QStringLiteral("quit"));
    x.app->waitForFinished(30000);
    x.stopApp();
}

/// Whether the harness shows the main page with its composer, the whole conversation list loaded
/// (the sidebar that lists it is made when it first opens).
bool mainPageUsable(tl::test::XvfbSession &x, int conversations) {
    if (!x.output.contains(">> READY\n")) return false;
    if (x.ask(QStringLiteral("visible composer"), 5000) != QLatin1String("YES")) return false;
    return QJsonDocument::fromJson(x.ask(QStringLiteral("conversations"), 5000).toUtf8()).array().size() == conversations;
}

void BM_WindowStart(benchmark::State &state) {
    const std::unique_ptr<SeededWindowUser> seeded = seededWindowUser(state, smallWindowRun() ? 50 : 1000);
    if (!seeded) return;
    SeededWindowUser &user = *seeded;
    tl::test::XvfbSession x;
    if (!startDisplay(x, 420)) {
        state.SkipWithError("no free display for Xvfb");
        return;
    }
    const int idleMs = smallWindowRun() ? 1000 : 8000;
    // Starts the window; "" once its main page is usable, else what went wrong. With `shownNs`, the
    // reading of `clock` when the window said its first screen was complete is put there.
    const auto startWindow = [&](const QStringList &args, int limitMs, qint64 *shownNs = nullptr,
                                 const QElapsedTimer *clock = nullptr) -> QByteArray {
        if (!x.launch(tl::test::shellHarnessExe(), args)) return "the harness did not start";
        if (shownNs) {
            if (!tl::test::spinUntil([&] { return x.output.contains(">> EVENT firstscreen\n"); }, limitMs))
                return "the window did not say its first screen was shown: " + x.output.right(2000);
            *shownNs = clock->nsecsElapsed();
        }
        // Asked only after the figure is taken: a question to a window that is starting waits for
        // its busy loop, and the answer of 1,000 conversations is parsed here.
        if (tl::test::spinUntil([&] { return mainPageUsable(x, user.conversations); }, limitMs)) return {};
        return "the window did not reach the main page (exit code " + QByteArray::number(x.app->exitCode()) + "): " + x.output.right(2000);
    };
    // The returning user's folder: one start that loads, reconciles and uploads everything.
    if (const QByteArray error = startWindow(user.args(), 180000); !error.isEmpty()) {
        state.SkipWithError(error.constData());
        return;
    }
    tl::test::spin(idleMs);
    quitWindow(x);
    double resident = 0, anonymous = 0, faults = 0, processor = 0;
    std::vector<double> startsMs;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        qint64 shownNs = 0;
        if (const QByteArray error = startWindow(user.returningArgs(), 120000, &shownNs, &clock); !error.isEmpty()) {
            state.SkipWithError(error.constData());
            return;
        }
        state.SetIterationTime(double(shownNs) / 1e9);
        startsMs.push_back(double(shownNs) / 1e6);
        processor += processorMilliseconds(x.app->processId());
        faults += double(majorFaults(x.app->processId()));
        tl::test::spin(idleMs);
        resident = memoryMegabytes(x.app->processId(), "VmRSS:");
        anonymous = memoryMegabytes(x.app->processId(), "RssAnon:");
        quitWindow(x);
    }
    state.counters["resident_MB"] = resident;
    // The middle start: on a busy machine one start that waits for the processor moves the mean
    // of a few by a third, and a user's start is the usual one.
    if (!startsMs.empty()) {
        std::nth_element(startsMs.begin(), startsMs.begin() + startsMs.size() / 2, startsMs.end());
        state.counters["p50_ms"] = startsMs[startsMs.size() / 2];
    }
    // Pages the start waited for the disk to read: a start whose files the system still caches reads none.
    state.counters["start_major_faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
    // The window's own processor time until its main page was usable, all its threads together.
    state.counters["start_cpu_ms"] = benchmark::Counter(processor, benchmark::Counter::kAvgIterations);
    state.SetLabel(QStringLiteral("%1 conversations, idle resident memory %2 MB, of it %3 MB not backed by files")
                       .arg(user.conversations)
                       .arg(resident, 0, 'f', 1)
                       .arg(anonymous, 0, 'f', 1)
                       .toStdString());
}
BENCHMARK(BM_WindowStart)->Name("WindowWith1000Conversations")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(smallWindowRun() ? 1 : 5);

/// The harness's answer to `query` as a JSON object (empty when it is not one).
QJsonObject askObject(tl::test::XvfbSession &x, const QString &query) {
    return QJsonDocument::fromJson(x.ask(query, 20000).toUtf8()).object();
}

// The window after a real session: a user with 20 conversations opens the coding workspace, reads
// a source file in its editor and a page in a web tab, and closes the workspace again. The figure
// is the time from asking for the file until the editor shows it; its label gives the window's
// resident memory once it has been idle for a while after closing the workspace (the web engine's
// page processes and the backend are processes of their own and are not counted).
void BM_WindowAfterASession(benchmark::State &state) {
    const std::unique_ptr<SeededWindowUser> seeded = seededWindowUser(state, 20);
    if (!seeded) return;
    SeededWindowUser &user = *seeded;
    QTemporaryDir project;
    const QString source = project.filePath(QStringLiteral("watering.py"));
    QByteArray code;
    for (int i = 0; i < 400; ++i) code += "def water_" + QByteArray::number(i) + "(tree):\n    return tree.soil < " + QByteArray::number(i % 40) + "\n\n";
    if (QFile file(source); !file.open(QIODevice::WriteOnly) || file.write(code) != code.size()) {
        state.SkipWithError("cannot write the source file");
        return;
    }
    tl::test::XvfbSession x;
    if (!startDisplay(x, 440)) {
        state.SkipWithError("no free display for Xvfb");
        return;
    }
    const int idleMs = smallWindowRun() ? 2000 : 8000;
    double resident = 0, anonymous = 0, open = 0;
    for (auto _ : state) {
        if (!x.launch(tl::test::shellHarnessExe(), user.args()) ||
            !tl::test::spinUntil([&] { return mainPageUsable(x, user.conversations); }, 180000)) {
            state.SkipWithError(("the window did not reach the main page: " + x.output.right(2000)).constData());
            return;
        }
        QElapsedTimer clock;
        clock.start();
        x.ask(QStringLiteral("openfile ") + source);
        const bool shown = tl::test::spinUntil([&] {
            const QJsonObject e = askObject(x, QStringLiteral("editor"));
            return e.value(QStringLiteral("path")).toString() == source && e.value(QStringLiteral("text")).toString() == QString::fromUtf8(code);
        }, 120000);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (!shown) {
            state.SkipWithError(("the editor did not show the file: " + x.output.right(2000)).constData());
            return;
        }
        open = std::max(open, memoryMegabytes(x.app->processId(), "VmRSS:"));
        // A page in a web tab beside the file, given the time to load and draw.
        x.ask(QStringLiteral("openurl ") + user.config.url + QStringLiteral("/"));
        tl::test::spinUntil([&] {
            const QJsonArray tabs = askObject(x, QStringLiteral("tabs")).value(QStringLiteral("tabs")).toArray();
            return std::any_of(tabs.begin(), tabs.end(), [](const QJsonValue &t) { return t[QStringLiteral("kind")] == QStringLiteral("web"); });
        }, 20000);
        tl::test::spin(3000);
        open = std::max(open, memoryMegabytes(x.app->processId(), "VmRSS:"));
        x.ask(QStringLiteral("codingpanel close"));
        if (!tl::test::spinUntil([&] { return !askObject(x, QStringLiteral("state")).value(QStringLiteral("codingPanelOpen")).toBool(true); }, 20000)) {
            state.SkipWithError("the coding panel did not close");
            return;
        }
        tl::test::spin(idleMs);
        resident = memoryMegabytes(x.app->processId(), "VmRSS:");
        anonymous = memoryMegabytes(x.app->processId(), "RssAnon:");
        quitWindow(x);
    }
    state.counters["resident_MB"] = resident;
    state.SetLabel(QStringLiteral("%1 conversations, the coding workspace opened and closed: idle resident memory %2 MB, of it %3 MB "
                                  "not backed by files (%4 MB while open)")
                       .arg(user.conversations)
                       .arg(resident, 0, 'f', 1)
                       .arg(anonymous, 0, 'f', 1)
                       .arg(open, 0, 'f', 1)
                       .toStdString());
}
BENCHMARK(BM_WindowAfterASession)->Name("WindowAfterASession")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(smallWindowRun() ? 1 : 3);

/// The harness's "chat" answer: whether a turn runs and the transcript's texts.
struct ChatState {
    bool busy = true;
    bool asking = false;
    QString conversation;
    QStringList texts;
};
ChatState chatState(tl::test::XvfbSession &x) {
    const QJsonObject o = askObject(x, QStringLiteral("chat"));
    ChatState c{o.value(QStringLiteral("busy")).toBool(true), o.value(QStringLiteral("asking")).toBool(), o.value(QStringLiteral("conversation")).toString(), {}};
    for (const QJsonValue &row : o.value(QStringLiteral("rows")).toArray()) c.texts << row[QStringLiteral("text")].toString();
    return c;
}

// The window after a session as a user has it by hand: a new user with the scripted model holds
// twenty conversations, in each a question answered after the agent read a note and searched the
// notes, opens the coding workspace on a file and a web page and closes it, then visits the
// settings pages and goes back to the chat. The figure is the time the whole session took; its
// label gives the window's resident memory once it has been idle for a while back on the main
// page, and the part of it not backed by files (the web engine's page processes, the model and
// the backend are processes of their own and are not counted).
void BM_WindowAfterARealSession(benchmark::State &state) {
    const std::unique_ptr<SeededWindowUser> seeded = seededWindowUser(state, 0);
    if (!seeded) return;
    SeededWindowUser &user = *seeded;
    tl::test::ScriptedModelServer model;
    model.answerAfterTurnRequests();
    if (!model.start()) {
        state.SkipWithError("the scripted model did not start");
        return;
    }
    const int conversations = smallWindowRun() ? 3 : 20;
    tl::FileToolsSandbox::setAppDataRootForTesting(user.appData.path());
    const QString notes = tl::FileToolsSandbox::sandboxPath(user.userId) + QStringLiteral("/notes");
    tl::FileToolsSandbox::setAppDataRootForTesting({});
    QDir().mkpath(notes);
    for (int i = 0; i < conversations; ++i) {
        QFile file(notes + QStringLiteral("/tree-%1.md").arg(i));
        const QByteArray text = QStringLiteral("# 第 %1 棵树\n\n浇水：每周两次，早上。\n施肥：春秋各一次。\n").arg(i).toUtf8().repeated(40);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            state.SkipWithError("cannot write the notes");
            return;
        }
    }
    const QString source = notes + QStringLiteral("/tree-0.md");
    const QStringList settingsPages = {"/settings", "/settings/models", "/settings/ai_chat", "/settings/permissions", "/settings/hooks",
                                       "/settings/plugins", "/settings/agents", "/settings/mcp", "/settings/experts", "/settings/domains",
                                       "/settings/app_general", "/settings/account", "/settings/credits", "/settings/about"};
    tl::test::XvfbSession x;
    if (!startDisplay(x, 460)) {
        state.SkipWithError("no free display for Xvfb");
        return;
    }
    const int idleMs = smallWindowRun() ? 2000 : 8000;
    double resident = 0, anonymous = 0, peak = 0;
    const auto fail = [&](const QString &what) {
        state.SkipWithError((what + QStringLiteral(": ") + QString::fromUtf8(x.output.right(2000))).toStdString().c_str());
    };
    const auto sample = [&] { peak = std::max(peak, memoryMegabytes(x.app->processId(), "VmRSS:")); };
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        if (!x.launch(tl::test::shellHarnessExe(), user.args()) || !tl::test::spinUntil([&] { return mainPageUsable(x, 0); }, 180000))
            return fail(QStringLiteral("the window did not reach the main page"));
        if (x.ask(QStringLiteral("custommodel ") + model.baseUrl()) != QLatin1String("OK") ||
            !tl::test::spinUntil([&] { return x.ask(QStringLiteral("defaultmodel")).startsWith(QLatin1String("custom:")); }, 20000))
            return fail(QStringLiteral("the scripted model was not taken"));
        QStringList seen;
        for (int i = 0; i < conversations; ++i) {
            x.ask(QStringLiteral("newchat"));
            if (!tl::test::spinUntil([&] { const ChatState c = chatState(x); return !c.busy && c.texts.isEmpty() && c.conversation.isEmpty(); }, 20000))
                return fail(QStringLiteral("no new conversation"));
            const QString file = notes + QStringLiteral("/tree-%1.md").arg(i);
            tl::test::ScriptedTurn read;
            read.toolCalls = {{QStringLiteral("read_%1").arg(i), QStringLiteral("Read"), {QString::fromStdString(tl::Json{{"file_path", file.toStdString()}}.dump())}}};
            model.enqueue(read);
            tl::test::ScriptedTurn search;
            search.toolCalls = {{QStringLiteral("grep_%1").arg(i), QStringLiteral("Grep"),
                                 {QString::fromStdString(tl::Json{{"pattern", "浇水"}, {"path", notes.toStdString()}}.dump())}}};
            model.enqueue(search);
            const QString answer = QStringLiteral("第 %1 棵树每周浇两次水，早上浇。").arg(i);
            tl::test::ScriptedTurn said;
            said.textChunks = {answer.left(6), answer.mid(6)};
            model.enqueue(said);
            const int titles = model.titleRequests();
            if (x.ask(QStringLiteral("send 第 %1 棵树多久浇一次水？").arg(i)) != QLatin1String("OK")) return fail(QStringLiteral("the chat did not take the prompt"));
            ChatState c;
            if (!tl::test::spinUntil([&] { c = chatState(x); return !c.busy && c.texts.contains(answer); }, 60000))
                return fail(QStringLiteral("the answer did not come (%1)").arg(c.texts.join(QStringLiteral(" | "))));
            seen << c.conversation;
            // The title asked after the first answer takes the next scripted turn: it goes first.
            tl::test::spinUntil([&] { return model.titleRequests() > titles; }, 2000);
            sample();
        }
        x.ask(QStringLiteral("openfile ") + source);
        if (!tl::test::spinUntil([&] { return askObject(x, QStringLiteral("editor")).value(QStringLiteral("path")).toString() == source; }, 120000))
            return fail(QStringLiteral("the editor did not show the file"));
        x.ask(QStringLiteral("openurl ") + user.config.url + QStringLiteral("/"));
        tl::test::spin(3000);
        sample();
        x.ask(QStringLiteral("codingpanel close"));
        if (!tl::test::spinUntil([&] { return !askObject(x, QStringLiteral("state")).value(QStringLiteral("codingPanelOpen")).toBool(true); }, 20000))
            return fail(QStringLiteral("the coding panel did not close"));
        for (const QString &page : settingsPages) {
            x.ask(QStringLiteral("go ") + page);
            tl::test::spinUntil([&] { return x.state().value(QStringLiteral("path")).toString() == page; }, 10000);
            tl::test::spin(500);
            sample();
        }
        x.ask(QStringLiteral("open ") + seen.value(0));
        tl::test::spinUntil([&] { return chatState(x).conversation == seen.value(0); }, 10000);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        tl::test::spin(idleMs);
        resident = memoryMegabytes(x.app->processId(), "VmRSS:");
        anonymous = memoryMegabytes(x.app->processId(), "RssAnon:");
        quitWindow(x);
    }
    state.counters["resident_MB"] = resident;
    state.SetLabel(QStringLiteral("%1 conversations with tool calls, the coding workspace opened and closed, %2 settings pages visited: "
                                  "idle resident memory %3 MB, of it %4 MB not backed by files (at most %5 MB during the session)")
                       .arg(conversations)
                       .arg(settingsPages.size())
                       .arg(resident, 0, 'f', 1)
                       .arg(anonymous, 0, 'f', 1)
                       .arg(peak, 0, 'f', 1)
                       .toStdString());
}
BENCHMARK(BM_WindowAfterARealSession)->Name("WindowAfterARealSession")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Signing up on the login page: the window started against the local backend with nobody signed
// in, a new account signed up as the login page's button does. The figure is the time from the
// button until the main page is usable, as a start's figure counts it (a new account lists none).
void BM_SignUpToMainPage(benchmark::State &state) {
    const std::unique_ptr<SeededWindowUser> seeded = seededWindowUser(state, 0);
    if (!seeded) return;
    SeededWindowUser &user = *seeded;
    tl::test::XvfbSession x;
    if (!startDisplay(x, 480)) {
        state.SkipWithError("no free display for Xvfb");
        return;
    }
    int accounts = 0;
    for (auto _ : state) {
        QTemporaryDir appData;
        if (!x.launch(tl::test::shellHarnessExe(), {"--app-data", appData.path(), "--size", "1280x800", "--backend", user.config.url,
                                                    user.config.publishableKey}) ||
            !tl::test::spinUntil([&] { return x.output.contains(">> READY\n") && x.ask(QStringLiteral("visible loginPage")) == QLatin1String("YES"); },
                                 60000)) {
            state.SkipWithError(("the login page did not show: " + x.output.right(2000)).constData());
            return;
        }
        tl::test::spin(1000);
        QElapsedTimer clock;
        clock.start();
        ++accounts;
        x.ask(QStringLiteral("signup sign-up-bench-%1-%2@example.test pw-sign-up-1 bench%2")
                  .arg(QCoreApplication::applicationPid())
                  .arg(accounts));
        const bool usable = tl::test::spinUntil([&] { return mainPageUsable(x, 0); }, 60000);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (!usable) {
            state.SkipWithError(("the main page did not show after signing up: " + x.output.right(2000)).constData());
            return;
        }
        quitWindow(x);
    }
}
BENCHMARK(BM_SignUpToMainPage)->Name("SignUpToMainPage")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(smallWindowRun() ? 1 : 3);

}  // namespace

}  // namespace TL_UNITY_ID
