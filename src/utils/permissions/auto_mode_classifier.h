#pragma once
// The auto-mode judge: a small, fast language model reads the recent conversation and the
// proposed tool call and says whether the call must be blocked. It only reports; the decision
// engine turns its verdict into allow, deny or a question. A quick stage answers first; a
// second, more careful stage runs when the quick one blocks or fails, and may overturn a block.
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/json.h"

namespace tl {

enum class AutoModeClassifierStage { fast, thinking };
/// "fast" or "thinking".
QString autoModeClassifierStageName(AutoModeClassifierStage stage);
/// "AutoModeClassifierStage." followed by the value's name.
QString autoModeClassifierStageDebugText(AutoModeClassifierStage stage);

struct AutoModeClassifierResult {
    bool shouldBlock = false;
    QString reason;
    bool unavailable = false;        // no usable verdict (no model, both stages failed)
    bool transcriptTooLong = false;  // the prompt would not fit; the model was not asked
    AutoModeClassifierStage stage = AutoModeClassifierStage::fast;
    bool operator==(const AutoModeClassifierResult &) const = default;

    static const AutoModeClassifierResult &unavailableResult();
    static const AutoModeClassifierResult &tooLong();
    static const AutoModeClassifierResult &emptyHandoff();
};

/// One JSON completion the classifier asks for.
struct AutoModeModelCall {
    QString systemPrompt;
    QString userPrompt;
    qint64 maxTokens = 0;
    double temperature = 0.0;
    int retries = 0;
    std::chrono::milliseconds timeout{25000};
    AbortSignalPtr signal;
};

/// The model the classifier talks to: the composition wraps the small fast model's chat
/// sub-model and the JSON completion client (which also charges the session's cost) in this.
struct AutoModeClassifierModel {
    /// Whether the chat sub-model has a base URL, a key and a model name.
    bool usable = false;
    /// Tokens; zero or less when unknown.
    qint64 contextWindow = 0;
    /// One JSON object, or an exception (time-out, HTTP error, no object in the answer).
    std::function<QCoro::Task<Json>(AutoModeModelCall call)> completeJson;
};

class AutoModeClassifier {
public:
    using ModelResolver = std::function<QCoro::Task<std::optional<AutoModeClassifierModel>>()>;
    using MessageSource = std::function<MessageList()>;
    /// A short text for a tool call in the transcript, or none.
    using ToolSummarizer = std::function<std::optional<QString>(const QString &toolName, const Json &arguments)>;

    AutoModeClassifier(ModelResolver modelResolver, MessageSource messageSource, QStringList allowRules,
                       QStringList softDenyRules, QStringList environmentNotes,
                       std::chrono::milliseconds timeout = std::chrono::seconds(25), ToolSummarizer toolSummarizer = {});
    virtual ~AutoModeClassifier() = default;

    /// `classifierInput` is the tool's own text for the classifier, or none.
    virtual QCoro::Task<AutoModeClassifierResult> classify(std::optional<QString> classifierInput, QString argumentsJson,
                                                           AbortSignalPtr signal, QString toolName);
    /// Reviews a sub-agent's work when it hands control back.
    QCoro::Task<AutoModeClassifierResult> classifyHandoff(MessageList messages, AbortSignalPtr signal);

    /// A classifier like this one that reads its transcript from `source`.
    std::shared_ptr<AutoModeClassifier> withMessageSource(MessageSource source) const;

    const QStringList &allowRules() const { return _allowRules; }
    const QStringList &softDenyRules() const { return _softDenyRules; }
    const QStringList &environmentNotes() const { return _environmentNotes; }

private:
    QCoro::Task<AutoModeClassifierResult> _classify(QString action, AbortSignalPtr signal, QString transcript);

    ModelResolver _modelResolver;
    MessageSource _messageSource;
    QStringList _allowRules;
    QStringList _softDenyRules;
    QStringList _environmentNotes;
    std::chrono::milliseconds _timeout;
    ToolSummarizer _toolSummarizer;
};

/// The tools that auto mode lets through without asking the classifier.
bool isAutoModeAllowlistedTool(const QString &toolName);
const QStringList &autoModeAllowlistedTools();
const QStringList &autoModeDefaultAllowLines();
const QStringList &autoModeDefaultBlockLines();

QString buildAutoModeSystemPrompt(const QStringList &allow, const QStringList &environment, const QStringList &softDeny);
QString buildAutoModeUserPrompt(const QString &action, AutoModeClassifierStage stage, const QString &transcript);
QString formatTranscript(const MessageList &messages, const AutoModeClassifier::ToolSummarizer &summarizer);
QString formatActionForClassifier(const QString &argumentsJson, const QString &toolName);

}  // namespace tl
