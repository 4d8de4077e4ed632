/*
 * Keeps the prompt texts in a compiled-in table and copies them into a hash that lookups read. An
 * instance starts empty and is filled by loadAll(), while shipped() hands out one shared instance
 * that is already filled. Looking up a name that was not loaded throws, but knownPrompts() reads
 * the table itself and so works without any loading.
 */
#include "constants/prompt_library.h"

#include "utils/errors.h"

namespace tl {

namespace {

// The name is read as Latin-1 and the body as UTF-16 up to its terminating zero, so neither may be
// null.
struct ShippedPrompt {
    const char *name;
    const char16_t *body;
};

// The vision model sees the user's images and text; its answer is handed to a chat model that
// cannot see the images, so it has to carry everything the chat model needs.
const ShippedPrompt kShippedPrompts[] = {
    {PromptLibrary::kVisionChatAssist,
     u"You are the eyes of a chat assistant that cannot see images. The user has sent one or more images, "
     u"possibly with a message. Describe what the images show so that the assistant can answer the user "
     u"without seeing them.\n"
     u"\n"
     u"- Transcribe all visible text exactly (code, error messages, labels, numbers, tables), keeping its layout "
     u"where it matters.\n"
     u"- Describe the content, structure and important details: for screenshots the application, windows, "
     u"controls and their state; for diagrams and charts the elements, relations and values; for photos the "
     u"objects, people, setting and notable features.\n"
     u"- When the user's message asks something about the images, focus on what is needed to answer it, and "
     u"point out anything relevant that looks wrong or unusual.\n"
     u"- When there are several images, describe each in order, numbered.\n"
     u"- Report only what is visible. Do not answer the user's question yourself and do not speculate beyond "
     u"the images; say so when something is unreadable or unclear.\n"
     u"- Write in the language of the user's message; without a message, write in English."},
};

}  // namespace

void PromptLibrary::_loadShipped() {
    // Inserting under an existing key replaces its value, so loading twice leaves the same
    // entries.
    for (const auto &prompt : kShippedPrompts)
        _bodies.insert(QString::fromLatin1(prompt.name), QString::fromUtf16(prompt.body));
}

QCoro::Task<void> PromptLibrary::loadAll() {
    _loadShipped();
    // Nothing is awaited; this statement is what makes the function a coroutine.
    co_return;
}

std::shared_ptr<const PromptLibrary> PromptLibrary::shipped() {
    // Built on the first call, once even when threads race for it; callers then share a const
    // object, so none can change its entries.
    static const std::shared_ptr<const PromptLibrary> library = [] {
        auto loaded = std::make_shared<PromptLibrary>();
        loaded->_loadShipped();
        return loaded;
    }();
    return library;
}

QString PromptLibrary::body(const QString &name) const {
    auto it = _bodies.constFind(name);
    // An unknown name and a library not yet loaded both end here, with the same message.
    if (it == _bodies.constEnd())
        throw StateError(QStringLiteral("Prompt \"") + name +
                         QStringLiteral("\" not loaded. Did you call PromptLibrary.loadAll() first?"));
    return *it;
}

QStringList PromptLibrary::knownPrompts() {
    QStringList names;
    for (const auto &prompt : kShippedPrompts) names << QString::fromLatin1(prompt.name);
    return names;
}

}  // namespace tl
