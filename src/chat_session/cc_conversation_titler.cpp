/*
 * Turns the first exchange of a conversation into a title of at most ten characters. generate
 * first derives a fallback from the user's words alone, then asks the configured model clients one
 * after the other, and settles for the fallback when neither yields a usable answer. Answers pass
 * through clean, which strips what models tend to put around a title, while the fallback goes
 * through _stripPunct. Failures of the model path end in the fallback rather than reaching the
 * caller. Lengths are counted in code points throughout.
 */
#include "chat_session/cc_conversation_titler.h"

#include <QRegularExpression>
#include <QTimer>

#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/abort_signal.h"
#include "utils/log.h"

namespace tl {

namespace {

bool titlerIsWhitespace(char32_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x3000; }

bool titlerIsListedPunct(char32_t c) {
    // Covers ASCII and full-width marks; a character absent from this table, such as a slash,
    // stays in the heuristic title.
    static const char32_t kPunct[] = {0x2E,   0x2C,   0x21,   0x3F,   0x3B,   0x3A,   0x22,   0x27,   0x60,
                                      0x2D,   0x5F,   0x7E,   0x3002, 0xFF0C, 0x3001, 0xFF01, 0xFF1F, 0xFF1B,
                                      0xFF1A, 0x201C, 0x201D, 0x2018, 0x2019, 0xFF08, 0xFF09, 0x28,   0x29,
                                      0x300C, 0x300D, 0x300E, 0x300F, 0x300A, 0x300B, 0x3010, 0x3011};
    for (char32_t p : kPunct)
        if (p == c) return true;
    return false;
}

// The two sets are tested separately, one against the first character and one against the last, so
// the order of entries carries no meaning. The straight quotes and the backtick stand in both
// because they open and close alike.
const QString &titlerOpeningMarks() {
    static const QString marks = QString::fromUcs4(
        std::u32string{0x22, 0x27, 0x60, 0x300C, 0x300E, 0x300A, 0x3008, 0x3010, 0x2018, 0x201C}.c_str());
    return marks;
}
const QString &titlerClosingMarks() {
    static const QString marks = QString::fromUcs4(
        std::u32string{0x22, 0x27, 0x60, 0x300D, 0x300F, 0x300B, 0x3009, 0x3011, 0x2019, 0x201D}.c_str());
    return marks;
}

/// Aborts `signal` after `limit` unless it is stopped first.
struct TitleDeadline {
    // Lives on the stack of one request. Leaving the scope, by return or by exception, destroys
    // the timer, so a finished request is not aborted later. The lambda holds its own copy of the
    // signal pointer. The timer needs a running event loop in this thread to fire.
    explicit TitleDeadline(std::chrono::milliseconds limit) : signal(makeAbortSignal()) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [s = signal] { s->abort(); });
        timer.start(limit);
    }
    AbortSignalPtr signal;
    QTimer timer;
};

}  // namespace

ConversationTitler::ConversationTitler(ClientsSource clients, CostSource cost, std::chrono::milliseconds requestLimit)
    : _clients(std::move(clients)), _cost(std::move(cost)), _limit(requestLimit) {}

QString ConversationTitler::systemText() {
    return QStringLiteral(
        "你是一个给对话自动起标题的助手。严格按要求输出：\n"
        "• 只输出标题文字本身，不要引号、不要标点、不要\"标题：\"前缀、不要多余解释。\n"
        "• 必须是简体中文，≤10 个字。\n"
        "• 概括用户意图 + 相关的植物/果树或场景，例如：\"柿子施肥建议\"、\"柠檬黄叶诊断\"。\n"
        "• 标题要能让用户一眼认出这次对话在聊什么。");
}

// Works on UTF-32 so that a cut never splits a surrogate pair: an emoji counts as one, though
// QString stores it as two units. A negative limit counts as zero and gives an empty string.
QString ConversationTitler::truncate(const QString &text, int limit) {
    const std::u32string chars = text.toStdU32String();
    if (chars.size() <= std::size_t(std::max(0, limit))) return text;
    return QString::fromStdU32String(chars.substr(0, std::size_t(std::max(0, limit))));
}

QString ConversationTitler::buildPrompt(const QString &userText, const QString &reply) {
    // The caps of 200 and 300 code points keep the prompt small however long the exchange was.
    return QStringLiteral("用户刚刚说：\n") + truncate(userText, 200) + QStringLiteral("\n\n助手回复：\n") +
           truncate(reply, 300) + QStringLiteral("\n\n请给这段对话起一个标题（≤10字）。");
}

QString ConversationTitler::_stripWrappingQuotes(const QString &text) {
    std::u32string s = text.toStdU32String();
    const std::u32string open = titlerOpeningMarks().toStdU32String();
    const std::u32string close = titlerClosingMarks().toStdU32String();
    // Peels one layer per pass, so a title in corner brackets that itself holds straight quotes
    // takes two passes. The size check keeps a lone quote mark from being treated as both ends.
    while (s.size() >= 2 && open.find(s.front()) != std::u32string::npos &&
           close.find(s.back()) != std::u32string::npos) {
        s = QString::fromStdU32String(s.substr(1, s.size() - 2)).trimmed().toStdU32String();
    }
    return QString::fromStdU32String(s);
}

// The order matters. The label is anchored at the start and would hide the opening quote, and a
// full stop inside the quotes shows up at the end only once they are gone: Title: "柿子施肥建议。" loses
// the label, then the quotes, then the stop, leaving 柿子施肥建议. The cut comes last so that removed
// characters don't use up the ten. An empty result means no title.
QString ConversationTitler::clean(const QString &answer) {
    QString t = answer.trimmed();
    static const QRegularExpression label(QStringLiteral("^\\s*(标题|title)\\s*[:：]\\s*"),
                                          QRegularExpression::CaseInsensitiveOption);
    t.remove(label);
    t = _stripWrappingQuotes(t);
    static const QRegularExpression trailing(QStringLiteral("[。、，,.!?！？；;：:]+$"));
    t.remove(trailing);
    t = t.trimmed();
    if (t.isEmpty()) return t;
    return truncate(t, 10);
}

namespace {
/// Words of scripts written without spaces (Chinese, Japanese, Korean) need none between them.
bool titlerIsSpacedWordChar(char32_t c) {
    // Digits belong to no particular script and fall to the default branch, so "plant 3" keeps its
    // space.
    if (!QChar::isLetterOrNumber(c)) return false;
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo: return false;
    default: return true;
    }
}
}  // namespace

QString ConversationTitler::_stripPunct(const QString &text) {
    // White space goes, except one space between two words of a spaced script ("Please create"),
    // which would otherwise run together.
    std::u32string out;
    bool spacePending = false;
    for (char32_t c : text.toStdU32String()) {
        if (titlerIsWhitespace(c)) {
            // Only remembered here, since whether a space is due depends on the next kept
            // character. A run of white space thus becomes one space at most, and trailing white
            // space leaves none.
            spacePending = true;
            continue;
        }
        // The pending flag survives skipped punctuation: "Hi - there" becomes "Hi there".
        // Punctuation alone sets no flag, so "don't" becomes "dont".
        if (titlerIsListedPunct(c)) continue;
        if (spacePending && !out.empty() && titlerIsSpacedWordChar(out.back()) && titlerIsSpacedWordChar(c))
            out.push_back(U' ');
        spacePending = false;
        out.push_back(c);
    }
    return QString::fromStdU32String(out);
}

std::optional<QString> ConversationTitler::heuristicFromUser(const QString &userText) {
    const QString rest = _stripPunct(userText.trimmed());
    if (rest.isEmpty()) return std::nullopt;
    // The cut can land just after a space: "Water the plants" gives "Water the " at ten
    // characters, hence the second trim.
    return truncate(rest, 10).trimmed();
}

// Empty only when the model gives nothing and the user's text has nothing left after stripping.
// The parameters are taken by value because the coroutine outlives the call that starts it.
QCoro::Task<std::optional<QString>> ConversationTitler::generate(QString reply, QString conversationId, QString userText) {
    const std::optional<QString> fallback = heuristicFromUser(userText);
    std::optional<QString> fromModel;
    try {
        auto ask = _tryLlm(userText, reply, conversationId);
        fromModel = co_await std::move(ask);
    } catch (...) {
        fromModel.reset();
    }
    if (fromModel && !fromModel->isEmpty()) co_return fromModel;
    co_return fallback;
}

QCoro::Task<std::optional<QString>> ConversationTitler::_tryLlm(QString userText, QString reply, QString conversationId) {
    // Held for the whole coroutine, because the call options below carry only its raw pointer.
    std::shared_ptr<SessionCostAccumulator> cost;
    if (!conversationId.isEmpty() && _cost) cost = _cost(conversationId);
    SmallFastChatClients clients;
    try {
        if (_clients) {
            auto read = _clients();
            clients = co_await std::move(read);
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[titler] no small fast model: ") + QString::fromUtf8(e.what()));
        // With both clients empty the branches below are skipped and the caller uses its fallback.
        clients = SmallFastChatClients{};
    }
    const QString prompt = buildPrompt(userText, reply);
    if (clients.openAi) {
        std::shared_ptr<OpenAiClient> client = clients.openAi;
        try {
            Json messages = Json::array();
            messages.push_back(Json{{"role", "system"}, {"content", toStd(systemText())}});
            messages.push_back(Json{{"role", "user"}, {"content", toStd(prompt)}});
            TitleDeadline deadline(_limit);
            ChatCallOptions options;
            options.cost = cost.get();
            options.sessionId = conversationId;
            options.signal = deadline.signal;
            options.timeout = _limit;
            auto call = client->chatCompletionRaw(std::move(messages), options);
            const LlmResponse response = co_await std::move(call);
            const QString title = clean(response.content);
            // An answer that cleans down to nothing counts as a failure and falls through to the
            // next client.
            if (!title.isEmpty()) co_return title;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[titler] title request failed: ") + QString::fromUtf8(e.what()));
        }
    }
    if (clients.varavavav) {
        std::shared_ptr<VaravavavChatClient> client = clients.varavavav;
        try {
            VaravavavPack pack;
            pack.system = systemText();
            pack.messages.push_back(Json{{"role", "user"}, {"content", toStd(prompt)}});
            // A fresh deadline, so time spent on the first client doesn't shorten this one; both
            // together may take about twice the limit.
            TitleDeadline deadline(_limit);
            ChatCallOptions options;
            options.cost = cost.get();
            options.sessionId = conversationId;
            options.signal = deadline.signal;
            options.timeout = _limit;
            auto call = client->chatCompletion(std::move(pack), options);
            const LlmResponse response = co_await std::move(call);
            const QString title = clean(response.content);
            if (!title.isEmpty()) co_return title;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[titler] title request failed: ") + QString::fromUtf8(e.what()));
        }
    }
    co_return std::nullopt;
}

}  // namespace tl
