#pragma once
// The hand-over of a foreground shell run that the user sent to the background: the runner
// gives the still-running process away, and whoever keeps the conversation's background tasks
// takes it over. The runner only knows this seam, not the task registry behind it.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class QProcess;

namespace tl {

struct BackgroundShellRun {
    QString command;
    QString cwd;
    QString description;  // the short label of the command
    QString outputPath;   // the file the process keeps writing to
    std::shared_ptr<QProcess> process;
};

/// The background task that took a run over.
struct AdoptedShellTask {
    QString taskId;
    QString outputFile;
};

/// Takes a run over; throws StateError when the conversation has nowhere to keep it.
using BackgroundShellAdopter = std::function<QCoro::Task<AdoptedShellTask>(BackgroundShellRun run)>;

}  // namespace tl
