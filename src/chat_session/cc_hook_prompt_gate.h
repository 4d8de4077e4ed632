#pragma once
// A one-shot answer slot: a waiting hook question (or a link of the question chain) settles
// once, with an answer or none, and whoever awaits `settled` resumes.
#include <QObject>
#include <QString>

#include <optional>

namespace tl {

class HookPromptGate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isSettled() const { return _settled; }
    const std::optional<QString> &answer() const { return _answer; }
    /// The first call wins; later calls do nothing.
    void settle(std::optional<QString> answer = std::nullopt) {
        if (_settled) return;
        _settled = true;
        _answer = std::move(answer);
        Q_EMIT settled();
    }

Q_SIGNALS:
    void settled();

private:
    bool _settled = false;
    std::optional<QString> _answer;
};

}  // namespace tl
