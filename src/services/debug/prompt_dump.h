#pragma once
// Developer diagnostics: every request body sent to a model, written to its own JSON file under
// the app-data root. Only called while the "ai_prompt_log" feature flag is on.
#include <QDateTime>
#include <QString>

#include <functional>

#include "utils/json.h"

namespace tl {

class PromptDump {
public:
    /// Newest dump files kept per user folder.
    static constexpr int kMaxFiles = 200;

    /// Writes `request` to a new file "prompt_<local time>.json" in the user's prompt-log folder
    /// ("anon" for an empty id), then prunes the folder in the background. Never throws: a
    /// failure is logged and otherwise ignored.
    static void dump(const Json &request, const QString &userId);

    /// Replaces the clock that names the files (nullptr restores the real one).
    static void setClockForTesting(std::function<QDateTime()> clock);

private:
    static void _prune(const QString &folder);
};

}  // namespace tl
