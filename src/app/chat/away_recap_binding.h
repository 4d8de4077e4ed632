#pragma once
// Drives the away recap of the open conversation from the application's state: hidden (or only
// inactive) for five minutes, an idle conversation gets a recap written by the small fast model;
// a busy one gets it when its turn ends while the application is still away.
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

namespace tl {

class AwayRecapDriver;
class ChatSessionContext;

class AwayRecapBinding : public QObject {
    Q_OBJECT
public:
    explicit AwayRecapBinding(ChatSessionContext *chat, std::chrono::milliseconds delay = defaultDelay());
    ~AwayRecapBinding() override;

    /// Five minutes; tests shorten it.
    static std::chrono::milliseconds defaultDelay();
    static void setDefaultDelayForTesting(std::chrono::milliseconds delay);

    /// Whether the application is in the foreground (from QGuiApplication, or a test).
    void setForeground(bool foreground);

private:
    QPointer<ChatSessionContext> _chat;
    std::unique_ptr<AwayRecapDriver> _driver;
    bool _busy = false;
};

}  // namespace tl
