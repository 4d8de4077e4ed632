#pragma once
// Prompt texts shipped with the application, loaded once and looked up by name.
#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tl {

class PromptLibrary {
public:
    /// The instructions of the vision model that describes a user's images for the chat model.
    static constexpr const char *kVisionChatAssist = "vision-chat-assist";

    /// Created empty: nothing can be looked up before loadAll().
    PromptLibrary() = default;

    /// Loads every shipped prompt.
    QCoro::Task<void> loadAll();
    /// The application's library, every shipped prompt loaded.
    static std::shared_ptr<const PromptLibrary> shipped();

    bool isLoaded(const QString &name) const { return _bodies.contains(name); }
    /// The body of a loaded prompt. Throws StateError
    /// "Prompt \"<name>\" not loaded. Did you call PromptLibrary.loadAll() first?" otherwise.
    QString body(const QString &name = QString::fromLatin1(kVisionChatAssist)) const;

    /// The names of the shipped prompts.
    static QStringList knownPrompts();

private:
    void _loadShipped();

    QHash<QString, QString> _bodies;
};

}  // namespace tl
