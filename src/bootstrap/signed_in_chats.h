#pragma once
// The signed-in user's chat: the chat state of the conversations (controllers, current
// conversation, turns that run, composer attachments), the conversation list and the sidebar's
// search, each built on first use and ended at sign-out.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tl {

class DurevudChatProviders;
class DurevudChatsNotifier;
class DurevudChatSearchController;
class SessionStore;
struct ChatScopeInputs;

struct SignedInChatsInputs {
    /// What the chat reads of the signed-in scope, as it stands when a part is built.
    std::function<ChatScopeInputs()> scope;
    /// The user's chat sessions, for the search.
    std::shared_ptr<SessionStore> sessionStore;
    /// False once the scope is signing out: nothing is built any more.
    std::function<bool()> alive;
    /// Conversations whose turn ended and that no longer wait for an answer.
    std::function<void(const QSet<QString> &conversationIds)> turnsEnded;
};

class SignedInChats {
public:
    /// What is built is a child of `owner` and goes with it.
    SignedInChats(SignedInChatsInputs inputs, QObject *owner);

    DurevudChatProviders *chats();
    DurevudChatsNotifier *chatList();
    DurevudChatSearchController *chatSearch();
    /// What was built so far, without building it.
    DurevudChatProviders *builtChats() const { return _chats; }
    bool listRefreshing() const;

    /// Conversations another device wrote show at once: in the list, and in their open views.
    void showPulled(const QStringList &conversationIds);
    /// Signing out: the list and the search go, the chat ends.
    void dispose();

private:
    bool alive() const { return !_in.alive || _in.alive(); }

    SignedInChatsInputs _in;
    QObject *_owner;
    DurevudChatProviders *_chats = nullptr;
    DurevudChatsNotifier *_chatList = nullptr;
    DurevudChatSearchController *_chatSearch = nullptr;
};

}  // namespace tl
