// The code editor's language for a file name.
#include <gtest/gtest.h>

#include "services/coding_workspace/language_detection.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// Feeds a table of file names to detectMonacoLanguage and compares each result with the expected
// language. A name without a dot can match as a whole, so "go" and "sh" resolve while "Makefile"
// falls back to plaintext. Case is ignored in "main.PY" and "config.YML", and "archive.tar.gz" and
// the empty name end in plaintext too.
TEST(LanguageDetectionTest, WholeNamesThenExtensions) {
    const struct {
        const char *name;
        const char *language;
    } cases[] = {
        {"main.PY", "python"},       {"App.Kt", "kotlin"},          {"a.h", "cpp"},
        {".sh", "shell"},            {"sh", "shell"},               {".bashrc", "plaintext"},
        {"Makefile", "plaintext"},   {"README.", "plaintext"},      {"archive.tar.gz", "plaintext"},
        {"go", "go"},                {"notes.markdown", "plaintext"}, {"index.htm", "plaintext"},
        {"app.jsx", "plaintext"},    {"app.tsx", "plaintext"},      {"javascript", "javascript"},
        {"Cargo.rs", "rust"},        {"config.YML", "yaml"},        {"build.bash", "shell"},
        {"script.shell", "plaintext"}, {"", "plaintext"},           {".", "plaintext"},
        {"widget.dart", "dart"},     {"q.sql", "sql"},              {"page.html", "html"},
    };
    for (const auto &c : cases) {
        // The rows share one expectation, so the trace tells which name failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectMonacoLanguage(QString::fromUtf8(c.name)), QString::fromLatin1(c.language));
    }
}

}  // namespace TL_UNITY_ID
