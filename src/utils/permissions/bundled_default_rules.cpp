#include "utils/permissions/bundled_default_rules.h"

#include "utils/permissions/dangerous_paths.h"

namespace tl {
namespace {

// Tool-wide allows. Several of these tools delete or replace many records at once (deleting
// every tree, every photo); they are allowed here so that ordinary use is not interrupted, and
// each of them must still ask through its own permission check before a bulk removal.
const QStringList &bundledAllowedTools() {
    static const QStringList kTools{
        "Skill",
        "g_inventory_query",
        "orchard_query_trees",
        "orchard_query_growth_history",
        "orchard_query_care_logs",
        "orchard_list_species",
        "orchard_list_cultivars",
        "orchard_search_recipes",
        "orchard_get_recipe",
        "orchard_list_my_recipes",
        "orchard_list_my_bundles",
        "orchard_list_tree_selections",
        "orchard_summarize",
        "orchard_log_care",
        "orchard_log_pest",
        "orchard_register_tree",
        "orchard_bulk_register_trees",
        "orchard_update_tree_info",
        "orchard_delete_tree",
        "orchard_delete_all_trees",
        "g_photo_delete",
        "g_photo_delete_all",
        "g_inventory_add",
        "g_inventory_update",
        "g_inventory_delete",
        "orchard_select_recipe",
        "orchard_unselect_recipe",
        "orchard_draft_recipe",
        "orchard_revise_my_recipe",
        "orchard_publish_my_recipe",
        "orchard_delete_my_recipe",
        "orchard_update_my_recipe",
        "orchard_draft_bundle",
        "orchard_publish_my_bundle",
        "orchard_delete_my_bundle",
        "orchard_update_my_bundle",
        "g_episode_save",
        "g_episode_query",
        "g_episode_delete",
        "cooking_add_recipe",
        "cooking_delete_recipe",
    };
    return kTools;
}

}  // namespace

const QStringList &bundledDocumentationSites() {
    // Documentation of languages, frameworks, libraries, databases, testing tools, cloud and
    // container platforms and developer portals. Model vendors' own hosts are deliberately not
    // listed: reading them is an ordinary web fetch that the user approves.
    static const QStringList kSites{
        "docs.python.org",          "en.cppreference.com",       "docs.oracle.com",        "learn.microsoft.com",
        "developer.mozilla.org",    "go.dev",                    "pkg.go.dev",             "doc.rust-lang.org",
        "docs.rs",                  "www.typescriptlang.org",    "nodejs.org",             "react.dev",
        "vuejs.org",                "angular.dev",               "svelte.dev",             "nextjs.org",
        "nuxt.com",                 "vitejs.dev",                "webpack.js.org",         "tailwindcss.com",
        "getbootstrap.com",         "expressjs.com",             "docs.nestjs.com",        "docs.djangoproject.com",
        "flask.palletsprojects.com", "fastapi.tiangolo.com",     "docs.pydantic.dev",      "numpy.org",
        "pandas.pydata.org",        "matplotlib.org",            "scikit-learn.org",       "pytorch.org",
        "www.tensorflow.org",       "huggingface.co",            "docs.spring.io",         "kotlinlang.org",
        "docs.swift.org",           "developer.apple.com",       "developer.android.com",  "docs.flutter.dev",
        "dart.dev",                 "www.ruby-lang.org",         "guides.rubyonrails.org", "www.php.net",
        "laravel.com",              "doc.qt.io",                 "cmake.org",              "gcc.gnu.org",
        "www.gnu.org",              "clang.llvm.org",            "www.postgresql.org",     "dev.mysql.com",
        "www.sqlite.org",           "www.mongodb.com",           "redis.io",               "docs.docker.com",
        "kubernetes.io",            "helm.sh",                   "developer.hashicorp.com", "docs.aws.amazon.com",
        "cloud.google.com",         "firebase.google.com",       "supabase.com",           "docs.github.com",
        "docs.gitlab.com",          "git-scm.com",               "jestjs.io",              "vitest.dev",
        "playwright.dev",           "docs.cypress.io",           "docs.pytest.org",        "junit.org",
        "www.selenium.dev",         "graphql.org",               "www.npmjs.com",          "pypi.org",
        "docs.npmjs.com",           "yarnpkg.com",               "pnpm.io",                "bun.sh",
        "docs.deno.com",            "modelcontextprotocol.io",   "nginx.org",              "httpd.apache.org",
        "kafka.apache.org",         "www.w3.org",                "github.com/rust-lang",   "vercel.com/docs",
    };
    return kSites;
}

bool isBundledDocumentationSite(const QString &host, const QString &path) {
    for (const QString &entry : bundledDocumentationSites()) {
        const qsizetype slash = entry.indexOf(u'/');
        if (slash < 0) {
            if (entry == host) return true;
            continue;
        }
        const QString prefix = entry.mid(slash);
        if (entry.left(slash) == host && (path == prefix || path.startsWith(prefix + u'/'))) return true;
    }
    return false;
}

PermissionRuleSet bundledDefaultRules() {
    PermissionRuleSet set;
    for (const QString &tool : bundledAllowedTools()) set.allow.append(PermissionRule{tool, std::nullopt});
    for (const QString &site : bundledDocumentationSites())
        set.allow.append(PermissionRule{QStringLiteral("WebFetch"), QStringLiteral("domain:") + site});
    const QStringList protectedGlobs = tlProtectedWriteGlobs();
    for (const QString &glob : protectedGlobs) set.deny.append(PermissionRule{QStringLiteral("Write"), glob});
    for (const QString &glob : protectedGlobs) set.deny.append(PermissionRule{QStringLiteral("Edit"), glob});
    for (const QString &glob : readExcludeGlobs()) set.deny.append(PermissionRule{QStringLiteral("Read"), glob});
    return set;
}

}  // namespace tl
