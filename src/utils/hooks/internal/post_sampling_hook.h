#pragma once
// Internal hooks look at each new assistant message before the turn goes on. The built-in one,
// the secret scanner, refuses output that contains credentials so the model redacts them.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_dispatcher.h"

namespace tl {

/// The verdict of a post-sampling check: block with a message for the model, or continue.
struct HookBlock {
    QString message;
    bool operator==(const HookBlock &) const = default;
};
struct HookContinue {
    bool operator==(const HookContinue &) const = default;
};
using HookResult = std::variant<HookContinue, HookBlock>;

class PostSamplingHook {
public:
    virtual ~PostSamplingHook() = default;
    virtual QString name() const = 0;
    /// `assistantText`: the text content of the assistant message (none when it has no text).
    virtual QCoro::Task<HookResult> check(std::optional<QString> assistantText) const = 0;
};

/// The credential detector: the rule identifier of every match, at most one per rule, in rule
/// order. The memory subsystem owns the rule table; none means no findings.
using SecretScanFunction = std::function<QStringList(const QString &text)>;

class SecretScannerHook : public PostSamplingHook {
public:
    explicit SecretScannerHook(SecretScanFunction scan) : _scan(std::move(scan)) {}
    QString name() const override { return QStringLiteral("secret_scanner"); }
    QCoro::Task<HookResult> check(std::optional<QString> assistantText) const override;

private:
    SecretScanFunction _scan;
};

/// The registry entry of the secret scanner (PostSampling, "secret_scanner") over `scan`.
InternalHookEntry internalEntryFor(SecretScanFunction scan);
/// Registers the built-in internal hooks; repeated calls leave one entry each.
void initBuiltinInternalHooks(SecretScanFunction scan);

}  // namespace tl
