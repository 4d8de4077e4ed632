/*
 * Sorts an error text by the marker strings it contains and prepares the texts shown for it. The
 * functions keep no state and do not call one another, so the caller picks the texts that suit the
 * category.
 */
#include "app/chat/cc_chat_error_body.h"

#include <QStringList>

namespace tl {

// Matching is case-sensitive and the network markers go first: a text with both "Connection
// refused" and "API 密钥" is a networkRestriction.
ChatErrorCategory classifyChatError(const QString &errorText) {
    static const char *const network[] = {"HandshakeException", "WRONG_VERSION_NUMBER", "Failed host lookup",
                                          "Connection reset",   "Connection closed",    "Connection refused",
                                          "SocketException",    "errno = 54",           "TLS handshake"};
    for (const char *marker : network)
        if (errorText.contains(QLatin1String(marker))) return ChatErrorCategory::networkRestriction;
    if (errorText.contains(QStringLiteral("API 密钥"))) return ChatErrorCategory::missingConfig;
    if (errorText.contains(QLatin1String("REPLACE_KEY_HERE")) || errorText.contains(QLatin1String("REPLACE_ME")))
        return ChatErrorCategory::missingConfig;
    return ChatErrorCategory::unknown;
}

QString chatErrorCategoryName(ChatErrorCategory category) {
    switch (category) {
    case ChatErrorCategory::networkRestriction: return QStringLiteral("networkRestriction");
    case ChatErrorCategory::missingConfig: return QStringLiteral("missingConfig");
    case ChatErrorCategory::unknown: return QStringLiteral("unknown");
    }
    // Reached for a value outside the enumerators. Leaving out a default case lets compilers warn
    // when a new category has no name.
    return QStringLiteral("unknown");
}

QString chatErrorMessage(const QString &errorText) {
    QString text = errorText;
    // Removes every occurrence, not just a leading one: "StateError: a StateError: b" becomes "a
    // b".
    return text.remove(QStringLiteral("StateError: "));
}

QString chatErrorRawText(const QString &errorText) {
    // Counts UTF-16 units: 240 pass unchanged, 241 become the first 240 plus "…".
    if (errorText.size() <= 240) return errorText;
    return errorText.left(240) + QStringLiteral("…");
}

QString chatErrorNetworkExplanation() {
    return QStringList{
        QStringLiteral("无法连接到模型服务。这通常不是 API 密钥配置问题，而是网络链路被拦截，常见原因："),
        QStringLiteral("· 公司安全软件 / 防火墙拦截了出站请求"),
        QStringLiteral("· 公司代理或终端安全产品改写了 TLS 握手包"),
        QStringLiteral("· VPN 未启用、启用后未走全局、或代理被禁用"),
        QStringLiteral("· 当前网络无法解析或到达该域名"),
        QString(),
        QStringLiteral("建议先切换网络（关 VPN / 切 Wi-Fi / 用手机热点）后点击\"重试\"。"),
    }.join(QLatin1Char('\n'));
}

}  // namespace tl
