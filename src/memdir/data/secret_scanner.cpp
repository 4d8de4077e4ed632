#include "memdir/data/secret_scanner.h"

#include <vector>

#include "utils/ecma_regex.h"

namespace tl {

namespace {

struct SecretRuleSpec {
    const char *id;
    QString pattern;
    bool caseInsensitive;
};

struct CompiledSecretRule {
    QString id;
    EcmaRegex regex;
};

// A token that starts at a word boundary and ends where a quoted or shell string would: a quote,
// white space, a semicolon, an escaped line break, or the end of the text.
QString standardBounded(const QString &token) {
    return QStringLiteral("\\b(") + token + QStringLiteral(")(?:[`'\"\\s;]|\\\\[nr]|$)");
}

QString wordBounded(const QString &token) { return QStringLiteral("\\b(") + token + QStringLiteral(")\\b"); }

std::vector<SecretRuleSpec> secretRuleTable() {
    // One vendor's prefix is assembled from its parts when the table is built.
    const QString modelKeyPrefix = QStringList{QStringLiteral("sk"), QStringLiteral("ant"), QStringLiteral("api03")}.join(u'-');
    const QString base64 = QStringLiteral("[A-Za-z0-9+/]");
    return {
        {"aws-access-token", wordBounded(QStringLiteral("(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16}")), false},
        {"gcp-api-key", standardBounded(QStringLiteral("AIza[\\w-]{35}")), false},
        {"azure-ad-client-secret",
         QStringLiteral("(?:^|[\\\\'\"`\\s>=:(,)])([a-zA-Z0-9_~.]{3}\\dQ~[a-zA-Z0-9_~.-]{31,34})(?:$|[\\\\'\"`\\s<),])"), false},
        {"digitalocean-pat", standardBounded(QStringLiteral("dop_v1_[a-f0-9]{64}")), false},
        {"digitalocean-access-token", standardBounded(QStringLiteral("doo_v1_[a-f0-9]{64}")), false},
        {"varavavav-api-key", standardBounded(modelKeyPrefix + QStringLiteral("-[a-zA-Z0-9_\\-]{93}AA")), false},
        {"varavavav-admin-api-key", standardBounded(QStringLiteral("sk-ant-admin01-[a-zA-Z0-9_\\-]{93}AA")), false},
        {"openai-api-key",
         standardBounded(QStringLiteral("sk-(?:proj|svcacct|admin)-(?:[A-Za-z0-9_-]{74}|[A-Za-z0-9_-]{58})T3BlbkFJ"
                                        "(?:[A-Za-z0-9_-]{74}|[A-Za-z0-9_-]{58})\\b|sk-[a-zA-Z0-9]{20}T3BlbkFJ[a-zA-Z0-9]{20}")),
         false},
        {"huggingface-access-token", standardBounded(QStringLiteral("hf_[a-zA-Z]{34}")), false},
        {"github-pat", QStringLiteral("ghp_[0-9a-zA-Z]{36}"), false},
        {"github-fine-grained-pat", QStringLiteral("github_pat_\\w{82}"), false},
        {"github-app-token", QStringLiteral("(?:ghu|ghs)_[0-9a-zA-Z]{36}"), false},
        {"github-oauth", QStringLiteral("gho_[0-9a-zA-Z]{36}"), false},
        {"github-refresh-token", QStringLiteral("ghr_[0-9a-zA-Z]{36}"), false},
        {"gitlab-pat", QStringLiteral("glpat-[\\w-]{20}"), false},
        {"gitlab-deploy-token", QStringLiteral("gldt-[0-9a-zA-Z_\\-]{20}"), false},
        {"slack-bot-token", QStringLiteral("xoxb-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*"), false},
        {"slack-user-token", QStringLiteral("xox[pe](?:-[0-9]{10,13}){3}-[a-zA-Z0-9-]{28,34}"), false},
        {"slack-app-token", QStringLiteral("xapp-\\d-[A-Z0-9]+-\\d+-[a-z0-9]+"), true},
        {"twilio-api-key", QStringLiteral("SK[0-9a-fA-F]{32}"), false},
        {"sendgrid-api-token", standardBounded(QStringLiteral("SG\\.[a-zA-Z0-9=_\\-.]{66}")), false},
        {"npm-access-token", standardBounded(QStringLiteral("npm_[a-zA-Z0-9]{36}")), false},
        {"pypi-upload-token", QStringLiteral("pypi-AgEIcHlwaS5vcmc[\\w-]{50,1000}"), false},
        {"databricks-api-token", standardBounded(QStringLiteral("dapi[a-f0-9]{32}(?:-\\d)?")), false},
        {"hashicorp-tf-api-token", QStringLiteral("[a-zA-Z0-9]{14}\\.atlasv1\\.[a-zA-Z0-9\\-_=]{60,70}"), false},
        {"pulumi-api-token", standardBounded(QStringLiteral("pul-[a-f0-9]{40}")), false},
        {"postman-api-token", standardBounded(QStringLiteral("PMAK-[a-fA-F0-9]{24}-[a-fA-F0-9]{34}")), false},
        {"grafana-api-key", standardBounded(QStringLiteral("eyJrIjoi") + base64 + QStringLiteral("{70,400}={0,3}")), false},
        {"grafana-cloud-api-token", standardBounded(QStringLiteral("glc_") + base64 + QStringLiteral("{32,400}={0,3}")), false},
        {"grafana-service-account-token", standardBounded(QStringLiteral("glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}")), false},
        {"sentry-user-token", standardBounded(QStringLiteral("sntryu_[a-f0-9]{64}")), false},
        {"sentry-org-token",
         QStringLiteral("\\bsntrys_eyJpYXQiO") + base64 + QStringLiteral("{10,200}(?:LCJyZWdpb25fdXJs|InJlZ2lvbl91cmwi|cmVnaW9uX3VybCI6)") +
             base64 + QStringLiteral("{10,200}={0,2}_") + base64 + QStringLiteral("{43}"),
         false},
        {"stripe-access-token", standardBounded(QStringLiteral("(?:sk|rk)_(?:test|live|prod)_[a-zA-Z0-9]{10,99}")), false},
        {"shopify-access-token", QStringLiteral("shpat_[a-fA-F0-9]{32}"), false},
        {"shopify-shared-secret", QStringLiteral("shpss_[a-fA-F0-9]{32}"), false},
        {"private-key",
         QStringLiteral("-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----[\\s\\S]{64,}?"
                        "-----END[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----"),
         true},
    };
}

// Compiled once, on first use, and kept for the rest of the run.
const std::vector<CompiledSecretRule> &detectRules() {
    static const std::vector<CompiledSecretRule> rules = [] {
        std::vector<CompiledSecretRule> compiled;
        for (const SecretRuleSpec &spec : secretRuleTable()) {
            EcmaRegexFlags flags;
            flags.ignoreCase = spec.caseInsensitive;
            compiled.push_back({QString::fromLatin1(spec.id), EcmaRegex(spec.pattern, flags)});
        }
        return compiled;
    }();
    return rules;
}

}  // namespace

QList<SecretMatch> scanForSecrets(const QString &text) {
    QList<SecretMatch> matches;
    if (text.isEmpty()) return matches;
    for (const CompiledSecretRule &rule : detectRules()) {
        if (rule.regex.test(text)) matches.append(SecretMatch{rule.id});
    }
    return matches;
}

bool containsSecrets(const QString &text) {
    if (text.isEmpty()) return false;
    for (const CompiledSecretRule &rule : detectRules())
        if (rule.regex.test(text)) return true;
    return false;
}

QStringList secretRuleIdsIn(const QString &text) {
    QStringList ids;
    for (const SecretMatch &match : scanForSecrets(text)) ids << match.ruleId;
    return ids;
}

QStringList secretRuleIds() {
    QStringList ids;
    for (const CompiledSecretRule &rule : detectRules()) ids << rule.id;
    return ids;
}

}  // namespace tl
