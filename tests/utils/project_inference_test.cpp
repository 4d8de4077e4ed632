/*
 * Runs inferProjectFromPath over one fixed list of candidate projects and a table of paths, with
 * "cur" as the id of the current project. A row gives the hit it expects, or nullopt where no
 * project may be suggested. List order is part of the input: reordering the candidates changes
 * which hit is right.
 */
#include <gtest/gtest.h>

#include "utils/project/project_inference.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(ProjectInference, FindsFirstOtherUserProjectContainingThePath) {
    // The trailing slash on p1's root must not show up in the hit, which reports /w/one. p3 lies
    // inside p1 but comes later, so /w/one/inner/x still resolves to p1.
    const std::vector<ProjectInferenceCandidate> projects = {
        {{"sb", "Sandbox", ProjectKind::sandbox, {}}, "/w", {}},
        {{"cur", "Current", ProjectKind::user, {}}, "/w/cur", {}},
        {{"p1", "One", ProjectKind::user, {}}, "/w/one/", {"/data/shared", "/w/cur/vendored"}},
        {{"p2", "Two", ProjectKind::user, {}}, "/w/two", {}},
        {{"p3", "Nested", ProjectKind::user, {}}, "/w/one/inner", {}},
    };
    const struct {
        const char *name;
        QString path;
        std::optional<ProjectInferenceHit> hit;
    } cases[] = {
        {"inside a root", "/w/two/src/a.txt", ProjectInferenceHit{"p2", "Two", "/w/two"}},
        {"root itself", "/w/two", ProjectInferenceHit{"p2", "Two", "/w/two"}},
        {"additional dir itself", "/data/shared", ProjectInferenceHit{"p1", "One", "/data/shared"}},
        {"first project wins", "/w/one/inner/x", ProjectInferenceHit{"p1", "One", "/w/one"}},
        {"normalised path", "/w/two/src/../b.txt", ProjectInferenceHit{"p2", "Two", "/w/two"}},
        {"current project is skipped", "/w/cur/main.c", std::nullopt},
        {"but another project's folder inside it counts", "/w/cur/vendored/lib.c",
         ProjectInferenceHit{"p1", "One", "/w/cur/vendored"}},
        {"sandbox kind is skipped", "/w/elsewhere", std::nullopt},
        {"prefix is not containment", "/w/twofold/a", std::nullopt},
        {"case differs", "/W/two/a", std::nullopt},
        {"relative", "two/a", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = inferProjectFromPath(c.path, projects, "cur");
        // A missing result becomes nullopt, so hits and misses go through the same comparison.
        EXPECT_EQ(result ? std::optional(result->toHit()) : std::nullopt, c.hit);
    }
}

}  // namespace TL_UNITY_ID
