// tolvane-backend: the local stand-in for the hosted backend service.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connections/backend_http_server.h"
#include "service/backend_service.h"
#include "tables/orchard_starter_dictionary.h"
#include "utils/log.h"

namespace {
int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}
}  // namespace

int main(int argc, char **argv) {
    // Large buffers (bodies, answers) are mapped for themselves and unmapped when freed: the
    // allocator would otherwise raise this threshold after the first large free and keep every
    // later body of that size in its heap for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    // Every connection takes a descriptor: the usual soft limit of 1,024 would let idle sockets
    // shut everyone out, so the service takes what the system allows.
    tl::backend::raiseOpenFileLimit();
    // The event loops without GLib: GLib keeps the polled descriptors in a list that every newly
    // watched one walks, and each socket written to is watched anew until its bytes are out, so a
    // change sent to a few hundred subscribers spent most of its time in that walk.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-backend"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local backend service of Tolvane"));
    parser.addHelpOption();
    QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on the loopback address (0: any free port)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption dataOption(QStringLiteral("data-dir"), QStringLiteral("Folder of the database, keys and stored objects."),
                                  QStringLiteral("path"));
    QCommandLineOption keysOption(QStringLiteral("print-keys"), QStringLiteral("Print the publishable and service keys as JSON and exit."));
    QCommandLineOption starterOption(QStringLiteral("starter-dictionary"),
                                     QStringLiteral("Load the starter orchard dictionary when the dictionary is empty."));
    parser.addOptions({portOption, dataOption, keysOption, starterOption});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "tolvane-backend: --port must be a number from 0 to 65535\n");
        return 2;
    }
    tl::backend::BackendOptions options;
    options.port = quint16(port);
    // Tests that watch media links run out shorten the links' lifetime (seconds).
    if (const qint64 linkSecs = qEnvironmentVariableIntValue("TOLVANE_BACKEND_MAX_SIGNED_LINK_SECS"); linkSecs > 0)
        options.maxSignedLinkSecs = linkSecs;
    // Tests that need a write to run well past a sign-in, on a loaded machine too, lengthen a
    // write's budget (milliseconds).
    if (const qint64 budgetMs = qEnvironmentVariableIntValue("TOLVANE_BACKEND_WRITE_BUDGET_MS"); budgetMs > 0)
        options.writeBudgetMs = budgetMs;
    // Tests whose accounts, all seconds old, stand for older ones set this to 0 (seconds).
    if (qEnvironmentVariableIsSet("TOLVANE_BACKEND_YOUNG_ACCOUNT_SECS"))
        options.youngAccountSecs = qEnvironmentVariableIntValue("TOLVANE_BACKEND_YOUNG_ACCOUNT_SECS");
    options.dataDir = parser.isSet(dataOption)
        ? QDir(parser.value(dataOption)).absolutePath()
        : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("tolvane-backend"));

    if (parser.isSet(keysOption)) {
        // Only the keys file is read, so this also answers beside a running service.
        try {
            const tl::backend::BackendKeys keys = tl::backend::BackendService::openDataFolder(options.dataDir);
            const tl::Json json = {{"publishable_key", keys.publishableKey}, {"service_key", keys.serviceKey}};
            std::printf("%s\n", json.dump(2).c_str());
            return 0;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "tolvane-backend: %s\n", e.what());
            return 1;
        }
    }

    // One service per data folder: a second one on the same database would fail writes with
    // "database is locked" and race the first over stored objects and realtime changes.
    QDir().mkpath(options.dataDir);
    QLockFile folderLock(QDir(options.dataDir).filePath(QStringLiteral("backend.lock")));
    folderLock.setStaleLockTime(0);  // held for the service's whole life; a dead holder is still detected
    if (!folderLock.tryLock(0)) {
        qint64 holder = 0;
        QString host, program;
        if (folderLock.error() == QLockFile::LockFailedError && folderLock.getLockInfo(&holder, &host, &program))
            std::fprintf(stderr, "tolvane-backend: the data folder %s is in use by another tolvane-backend (process %lld); "
                                 "stop it or choose another --data-dir\n",
                         qPrintable(options.dataDir), static_cast<long long>(holder));
        else
            std::fprintf(stderr, "tolvane-backend: cannot lock the data folder %s\n", qPrintable(options.dataDir));
        return 3;
    }

    std::unique_ptr<tl::backend::BackendService> service;
    try {
        service = std::make_unique<tl::backend::BackendService>(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tolvane-backend: %s\n", e.what());
        return 1;
    }

    if (parser.isSet(starterOption) && tl::backend::loadOrchardStarterDictionary(service->rows()))
        tl::logLine(QStringLiteral("[backend] loaded the starter orchard dictionary"));

    tl::backend::BackendHttpServer server(*service);
    const quint16 bound = server.listenOn(options.port);
    if (bound == 0) {
        std::fprintf(stderr, "tolvane-backend: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    tl::logLine(QStringLiteral("[backend] listening on http://127.0.0.1:%1 with data in %2").arg(bound).arg(options.dataDir));
    // One machine-readable line on stdout tells a parent process where the service is.
    std::printf("{\"ready\":true,\"url\":\"http://127.0.0.1:%u\",\"port\":%u}\n", unsigned(bound), unsigned(bound));
    std::fflush(stdout);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            tl::logLine(QStringLiteral("[backend] stopping"));
            QCoreApplication::quit();
        });
    }
    return app.exec();
}
