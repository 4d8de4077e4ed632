// The credential detector: every rule finds its token format and lets a near miss through,
// results come in table order with one match per rule, and the boundaries hold.
#include <gtest/gtest.h>

#include "memdir/data/secret_scanner.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Test tokens are assembled here so that no credential-shaped literal sits in the sources.
QString rep(const char *unit, int count) { return QString::fromLatin1(unit).repeated(count); }
QString cat(std::initializer_list<QString> parts) {
    QString out;
    for (const QString &part : parts) out += part;
    return out;
}

struct RuleCase {
    const char *id;
    QString positive;
    QString negative;  // a near miss: wrong prefix, length or characters
};

std::vector<RuleCase> ruleCases() {
    const QString b64Json = QStringLiteral("eyJ");
    return {
        {"aws-access-token", cat({"AKIA", rep("Z", 16)}), cat({"AKIA", rep("Z", 15), "1"})},
        {"gcp-api-key", cat({"AIza", rep("x", 35)}), cat({"AIza", rep("x", 34)})},
        {"azure-ad-client-secret", cat({"secret=", "abc", "1", "Q~", rep("a", 32)}), cat({"secret=", "abc", "1", "Q-", rep("a", 32)})},
        {"digitalocean-pat", cat({"dop_v1_", rep("a", 64)}), cat({"dop_v1_", rep("A", 64)})},
        {"digitalocean-access-token", cat({"doo_v1_", rep("b", 64)}), cat({"doo_v1_", rep("b", 63)})},
        {"varavavav-api-key", cat({"sk-ant-", "api03-", rep("a", 93), "AA"}), cat({"sk-ant-", "api03-", rep("a", 93), "BB"})},
        {"varavavav-admin-api-key", cat({"sk-ant-", "admin01-", rep("a", 93), "AA"}), cat({"sk-ant-", "admin02-", rep("a", 93), "AA"})},
        {"openai-api-key", cat({"sk-", "proj-", rep("a", 58), "T3Blbk", "FJ", rep("b", 58)}),
         cat({"sk-", "proj-", rep("a", 58), "T3Blbk", "XX", rep("b", 58)})},
        {"huggingface-access-token", cat({"hf_", rep("a", 34)}), cat({"hf_", rep("1", 34)})},
        {"github-pat", cat({"ghp_", rep("a", 36)}), cat({"ghp_", rep("a", 35)})},
        {"github-fine-grained-pat", cat({"github_pat_", rep("a", 82)}), cat({"github_pat_", rep("a", 81)})},
        {"github-app-token", cat({"ghs_", rep("a", 36)}), cat({"ghx_", rep("a", 36)})},
        {"github-oauth", cat({"gho_", rep("a", 36)}), cat({"gho_", rep("-", 36)})},
        {"github-refresh-token", cat({"ghr_", rep("a", 36)}), cat({"ghr_", rep("a", 20)})},
        {"gitlab-pat", cat({"glpat-", rep("a", 20)}), cat({"glpat-", rep("a", 19)})},
        {"gitlab-deploy-token", cat({"gldt-", rep("a", 20)}), cat({"gldt-", rep("a", 19)})},
        {"slack-bot-token", cat({"xoxb-", rep("1", 10), "-", rep("2", 12), "abc"}), cat({"xoxb-", rep("1", 9), "-", rep("2", 12)})},
        {"slack-user-token", cat({"xoxp-", rep("1", 10), "-", rep("2", 10), "-", rep("3", 10), "-", rep("a", 30)}),
         cat({"xoxp-", rep("1", 10), "-", rep("2", 10), "-", rep("a", 30)})},
        {"slack-app-token", cat({"XAPP-", "1-", "A0B1-", "123-", "abcdef"}), cat({"xapp-", "x-", "A0B1-", "123-", "abcdef"})},
        {"twilio-api-key", cat({"SK", rep("0a", 16)}), cat({"SK", rep("0g", 16)})},
        {"sendgrid-api-token", cat({"SG.", rep("a", 66)}), cat({"SG.", rep("a", 65)})},
        {"npm-access-token", cat({"npm_", rep("a", 36)}), cat({"npm_", rep("a", 35)})},
        {"pypi-upload-token", cat({"pypi-", "AgEIcHlwaS5vcmc", rep("a", 50)}), cat({"pypi-", "AgEIcHlwaS5vcmc", rep("a", 49)})},
        {"databricks-api-token", cat({"dapi", rep("a", 32), "-1"}), cat({"dapi", rep("g", 32)})},
        {"hashicorp-tf-api-token", cat({rep("a", 14), ".atlas", "v1.", rep("b", 60)}), cat({rep("a", 14), ".atlas", "v2.", rep("b", 60)})},
        {"pulumi-api-token", cat({"pul-", rep("a", 40)}), cat({"pul-", rep("a", 39)})},
        {"postman-api-token", cat({"PMAK-", rep("a", 24), "-", rep("b", 34)}), cat({"PMAK-", rep("a", 24), "_", rep("b", 34)})},
        {"grafana-api-key", cat({b64Json, "rIjoi", rep("a", 70), "=="}), cat({b64Json, "rIjoi", rep("a", 69)})},
        {"grafana-cloud-api-token", cat({"glc_", rep("a", 32)}), cat({"glc_", rep("a", 31)})},
        {"grafana-service-account-token", cat({"glsa_", rep("a", 32), "_", rep("f", 8)}), cat({"glsa_", rep("a", 32), "_", rep("g", 8)})},
        {"sentry-user-token", cat({"sntryu_", rep("a", 64)}), cat({"sntryu_", rep("a", 63)})},
        {"sentry-org-token", cat({"sntrys_", b64Json, "pYXQiO", rep("a", 10), "LCJyZWdpb25fdXJs", rep("b", 10), "_", rep("c", 43)}),
         cat({"sntrys_", b64Json, "pYXQiO", rep("a", 10), "XXXXXXXXXXXXXXXX", rep("b", 10), "_", rep("c", 43)})},
        {"stripe-access-token", cat({"sk_", "live_", rep("a", 24)}), cat({"sk_", "demo_", rep("a", 24)})},
        {"shopify-access-token", cat({"shpat_", rep("a", 32)}), cat({"shpat_", rep("a", 31)})},
        {"shopify-shared-secret", cat({"shpss_", rep("a", 32)}), cat({"shpss_", rep("z", 32)})},
        {"private-key", cat({"-----BEGIN RSA PRIVATE KEY-----\n", rep("A", 64), "\n-----END RSA PRIVATE KEY-----"}),
         cat({"-----BEGIN RSA PRIVATE KEY-----\n", rep("A", 20), "\n-----END RSA PRIVATE KEY-----"})},
    };
}

}  // namespace

TEST(SecretScanner, EveryRuleFindsItsFormatAndNotANearMiss) {
    const std::vector<RuleCase> cases = ruleCases();
    ASSERT_EQ(int(cases.size()), 36);
    EXPECT_EQ(int(secretRuleIds().size()), 36);
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.id);
        const QString text = QStringLiteral("token = \"") + c.positive + QStringLiteral("\"\n");
        EXPECT_TRUE(secretRuleIdsIn(text).contains(QString::fromLatin1(c.id))) << text.toStdString();
        EXPECT_TRUE(containsSecrets(text));
        const QString miss = QStringLiteral("token = \"") + c.negative + QStringLiteral("\"\n");
        EXPECT_FALSE(secretRuleIdsIn(miss).contains(QString::fromLatin1(c.id))) << miss.toStdString();
    }
    // The table order is the rule ids' order.
    QStringList expected;
    for (const RuleCase &c : cases) expected << QString::fromLatin1(c.id);
    EXPECT_EQ(secretRuleIds(), expected);
}

TEST(SecretScanner, ReportsOneMatchPerRuleInTableOrder) {
    EXPECT_TRUE(scanForSecrets(QString()).isEmpty());
    EXPECT_FALSE(containsSecrets(QString()));
    EXPECT_FALSE(containsSecrets(QStringLiteral("nothing to see here")));

    const QString github = cat({"ghp_", rep("a", 36)});
    const QString npm = cat({"npm_", rep("b", 36)});
    const QList<SecretMatch> matches = scanForSecrets(npm + QStringLiteral(" and ") + github + QStringLiteral(" and ") +
                                                      cat({"ghp_", rep("c", 36)}));
    ASSERT_EQ(matches.size(), 2);
    EXPECT_EQ(matches.at(0).ruleId, "github-pat");
    EXPECT_EQ(matches.at(1).ruleId, "npm-access-token");
    EXPECT_EQ(matches.at(0).toString(), "SecretMatch(github-pat)");
}

TEST(SecretScanner, StandardBoundariesEndTokensLikeStrings) {
    const QString npm = cat({"npm_", rep("a", 36)});
    const struct {
        QString text;
        bool found;
    } cases[] = {
        {npm, true},
        {npm + QStringLiteral(" next"), true},
        {npm + QStringLiteral("'"), true},
        {npm + QStringLiteral("`"), true},
        {npm + QStringLiteral(";"), true},
        {npm + QStringLiteral("\\n"), true},
        {npm + QStringLiteral("\\r"), true},
        {npm + QStringLiteral("x"), false},
        {npm + QStringLiteral("9"), false},
        {npm + QStringLiteral("\\t"), false},
        {QStringLiteral("x") + npm, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(secretRuleIdsIn(c.text).contains(QStringLiteral("npm-access-token")), c.found);
    }
    // Rules without boundaries match inside longer words.
    EXPECT_TRUE(containsSecrets(QStringLiteral("prefix") + cat({"ghp_", rep("a", 36)}) + QStringLiteral("suffix")));
}

TEST(SecretScanner, PrivateKeyBlocksInAnyCase) {
    const QString lower = cat({"-----begin openssh private key-----\n", rep("b", 70), "\n-----end openssh private key-----"});
    EXPECT_EQ(secretRuleIdsIn(lower), QStringList{"private-key"});
    const QString mixedEnd = cat({"-----BEGIN EC PRIVATE KEY-----", rep("c", 64), "-----END PRIVATE KEY-----"});
    EXPECT_TRUE(containsSecrets(mixedEnd));
    EXPECT_FALSE(containsSecrets(cat({"-----BEGIN PUBLIC KEY-----\n", rep("d", 80), "\n-----END PUBLIC KEY-----"})));
}

}  // namespace TL_UNITY_ID
