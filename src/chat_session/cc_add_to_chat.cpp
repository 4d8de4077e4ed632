#include "chat_session/cc_add_to_chat.h"

#include <QPointer>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"

namespace tl {

QString chatFileRefFileName(const ChatFileRef &ref) {
    QString path = ref.path;
    path.replace(u'\\', u'/');
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

void addFileToChat(DurevudChatProviders &providers, const ChatSidebarAccess &sidebar, const QString &path,
                   std::optional<int> startLine, std::optional<int> endLine) {
    if (path.isEmpty()) return;
    const ChatFileRef ref{path, startLine, endLine};
    if (!sidebar.showAiTab || !sidebar.isAiTabShown || sidebar.isAiTabShown()) {
        if (DurevudChatSessionController *c = providers.activeController()) c->addFile(ref);
        return;
    }
    // The controller is the one active when the switch is asked for; the composer that shows its
    // chip exists only after the switch has been drawn.
    QPointer<DurevudChatSessionController> target(providers.activeController());
    sidebar.showAiTab([target, ref] {
        if (target && target->mounted()) target->addFile(ref);
    });
}

}  // namespace tl
