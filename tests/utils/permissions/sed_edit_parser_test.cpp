#include <gtest/gtest.h>

#include "utils/permissions/sed_edit_parser.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(SedEditParser, RecognisesInPlaceSubstitutionsOnOneFile) {
    const struct {
        const char *command;
        std::optional<QString> file;
    } cases[] = {
        {"sed -i 's/foo/bar/g' src/app.txt", "src/app.txt"},
        {"sed -i.bak 's/a/b/' src/app.txt", "src/app.txt"},
        {"sed -i '' 's/a/b/' src/app.txt", "src/app.txt"},
        {"sed -i .orig 's/a/b/' src/app.txt", "src/app.txt"},
        {"sed -E -i 's/(a)/b/' src/app.txt", "src/app.txt"},
        {"sed -i -e 's/a/b/' src/app.txt", "src/app.txt"},
        {"sed --in-place --expression='s/a/b/' 'my file.txt'", "my file.txt"},
        {"sed -i 's/a\\/b/c/' f", "f"},
        {"sed -i 's/a/b/2g' f", "f"},
        {"   sed   -i    's/a/b/'   f  ", "f"},
        {"sed 's/a/b/' f", std::nullopt},
        {"sed -i 's/a/b/'", std::nullopt},
        {"sed -i 's/a/b/' f g", std::nullopt},
        {"sed -i -n 's/a/b/' f", std::nullopt},
        {"sed -i 's#a#b#' f", std::nullopt},
        {"sed -i 's/a/b' f", std::nullopt},
        {"sed -i 's/a/b/w x' f", std::nullopt},
        {"sed -i 's/a/b/c/' f", std::nullopt},
        {"sed -i '1d' f", std::nullopt},
        {"sed -i 's/a/b/' *.txt", std::nullopt},
        {"sed -i -e 's/a/b/' -e 's/c/d/' f", std::nullopt},
        {"sed -i 's/a/b/' 'f", std::nullopt},
        {"gsed -i s/a/b/ f", std::nullopt},
        {"sudo sed -i s/a/b/ f", std::nullopt},
        {"sed -i s/a/b/ f && rm g", std::nullopt},
    };
    for (const auto &c : cases) {
        const std::optional<SedEditInfo> info = parseSedEditCommand(c.command);
        ASSERT_EQ(info.has_value(), c.file.has_value()) << c.command;
        if (info) { EXPECT_EQ(info->filePath, *c.file) << c.command; }
    }
}

}  // namespace TL_UNITY_ID
