/*
 * Installs plugins and skills from plain folders and from zip archives, then checks both traces of
 * an install: the files in the versioned cache folder and the record in the store. A test writes a
 * source below path(), installs it for "u1", and compares what versionedCachePath() and store()
 * give back. Expected failures go through formatErrorOf(), which turns the exception into its
 * message. Archives with odd entry names are built entry by entry and go straight to
 * extractZipArchive(), without an install around them.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_installer.h"
#include "plugin_system/plugin_zip_extract.h"
#include "plugin_install_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

using PluginDirectoryInstallTest = PluginInstallFixture;

/// A zip with exactly these entry names and contents (names written as they stand).
void writeRawZip(const QString &file, const QList<QPair<QByteArray, QByteArray>> &entries) {
    archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    // A fatal assertion returns from this helper only, which is why the helper has to be void.
    ASSERT_EQ(archive_write_open_filename(a, QFile::encodeName(file).constData()), ARCHIVE_OK);
    for (const auto &[name, bytes] : entries) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.constData());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size belongs in the entry before its header is written, because the data that
        // follows is counted against it.
        archive_entry_set_size(e, bytes.size());
        archive_write_header(a, e);
        archive_write_data(a, bytes.constData(), bytes.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory; until then the file is not a complete archive.
    archive_write_close(a);
    archive_write_free(a);
}

// Gives the message of a PluginFormatError, or an empty string when f() returns normally. An
// exception of another type passes through and fails the test.
QString formatErrorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const PluginFormatError &e) {
        return e.message();
    }
    return {};
}

}  // namespace

TEST_F(PluginDirectoryInstallTest, BareSkillFolder) {
    writeFile(path("dl/pdf/SKILL.md"), "---\nname: pdf-tools\ndescription: PDFs\n---\nUse it.\n");
    writeFile(path("dl/pdf/scripts/run.py"), "print(1)\n");
    const QString id = PluginInstallManager::installPluginFromDirectory("u1", path("dl/pdf"));
    // The id takes the frontmatter name, not the folder name "pdf"; a folder install has "local"
    // after the "@".
    EXPECT_EQ(id, "pdf-tools@local");
    // The folder and the record say "unknown" (no manifest); the generated manifest says 1.0.0.
    const QString dest = versionedCachePath("u1", id, "unknown");
    EXPECT_TRUE(dest.endsWith("/cache/local/pdf-tools/unknown"));
    // A bare skill is wrapped into a plugin: dl/pdf/SKILL.md lands in skills/pdf-tools/ with its
    // bytes unchanged, and the files beside it come along.
    EXPECT_EQ(readFile(dest + "/skills/pdf-tools/SKILL.md"), "---\nname: pdf-tools\ndescription: PDFs\n---\nUse it.\n");
    EXPECT_TRUE(exists(dest + "/skills/pdf-tools/scripts/run.py"));
    EXPECT_EQ(readFile(dest + "/.zazova-plugin/plugin.json"), R"({"name":"pdf-tools","version":"1.0.0"})");
    const auto list = store().installationsOf(id);
    // Fatal, because at(0) below needs an entry.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0).installPath, dest);
    EXPECT_EQ(list.at(0).version, "unknown");
    EXPECT_EQ(list.at(0).scope, PluginScope::user);

    // Without a frontmatter name the folder names it; at project scope the project is recorded.
    writeFile(path("dl/notes/SKILL.md"), "Just notes.\n");
    DirectoryInstallOptions project;
    project.scope = PluginScope::project;
    project.projectPath = "/proj";
    EXPECT_EQ(PluginInstallManager::installPluginFromDirectory("u1", path("dl/notes"), project), "notes@local");
    EXPECT_EQ(store().installationsOf("notes@local").at(0).projectPath, "/proj");

    // A skills/ collection is copied whole and named after its first skill.
    writeFile(path("dl/set/skills/b-skill/SKILL.md"), "---\nname: second\n---\n");
    // Written after b-skill, yet it names the plugin, so the order of creation does not decide
    // which skill is first.
    writeFile(path("dl/set/skills/a-skill/SKILL.md"), "---\nname: first\n---\n");
    EXPECT_EQ(PluginInstallManager::installPluginFromDirectory("u1", path("dl/set")), "first@local");
    EXPECT_TRUE(exists(versionedCachePath("u1", "first@local", "unknown") + "/skills/b-skill/SKILL.md"));
}

TEST_F(PluginDirectoryInstallTest, PluginFolderLayoutsAndErrors) {
    writeFile(path("p/plugin.json"), R"({"name":"tools","version":"2.0.0"})");
    writeFile(path("p/commands/hello.md"), "hi");
    EXPECT_EQ(PluginInstallManager::installPluginFromDirectory("u1", path("p")), "tools@local");
    const QString dest = versionedCachePath("u1", "tools@local", "2.0.0");
    // A manifest at the top of the source is moved into .zazova-plugin/ in the copy, with its text
    // as it was; the next check shows that none stays at the top.
    EXPECT_EQ(readFile(dest + "/.zazova-plugin/plugin.json"), R"({"name":"tools","version":"2.0.0"})");
    EXPECT_FALSE(exists(dest + "/plugin.json"));
    EXPECT_TRUE(exists(dest + "/commands/hello.md"));

    // Reinstalling the same version replaces the folder whole.
    QFile::remove(path("p/commands/hello.md"));
    writeFile(path("p/commands/bye.md"), "bye");
    PluginInstallManager::installPluginFromDirectory("u1", path("p"));
    EXPECT_FALSE(exists(dest + "/commands/hello.md"));
    EXPECT_TRUE(exists(dest + "/commands/bye.md"));
    // The second install replaced the record for the same id instead of adding another.
    EXPECT_EQ(store().installationsOf("tools@local").size(), 1);

    // Here the manifest already lies in its own folder but names no version, so the record falls
    // back to "unknown".
    writeFile(path("nov/.zazova-plugin/plugin.json"), R"({"name":"nov"})");
    PluginInstallManager::installPluginFromDirectory("u1", path("nov"));
    EXPECT_EQ(store().installationsOf("nov@local").at(0).version, "unknown");

    // A version of ".." stays inside the plugin's own folder.
    writeFile(path("dots/plugin.json"), R"({"name":"dots","version":".."})");
    // Taken literally, cache/local/dots/.. is cache/local itself. Since an install replaces its
    // target folder whole, this file would vanish if the version were used as it stands.
    writeFile(plugins + "/cache/local/keep.txt", "keep");
    PluginInstallManager::installPluginFromDirectory("u1", path("dots"));
    EXPECT_TRUE(exists(plugins + "/cache/local/dots/unknown/.zazova-plugin/plugin.json"));
    EXPECT_EQ(readFile(plugins + "/cache/local/keep.txt"), "keep");

    // A manifest whose name has a space does not count as one, and with no SKILL.md to fall back
    // on the folder is refused as if it held neither.
    writeFile(path("bad/plugin.json"), R"({"name":"has space"})");
    EXPECT_EQ(formatErrorOf([&] { PluginInstallManager::installPluginFromDirectory("u1", path("bad")); }),
              "No plugin.json or SKILL.md found — not a plugin or skill");
    EXPECT_EQ(formatErrorOf([&] { PluginInstallManager::installPluginFromDirectory("u1", path("missing")); }),
              "Source directory not found: " + path("missing"));
    EXPECT_FALSE(store().installationsOf("has space@local").size());
}

TEST_F(PluginDirectoryInstallTest, SkillNamesAreOneFolderName) {
    // The last name passes two levels of escaping: the C++ literal puts two backslashes into the
    // file, and the double-quoted YAML string turns them into one.
    for (const QByteArray &name : QList<QByteArray>{"../../escape", "a/b", "..", "a\\\\b"}) {
        SCOPED_TRACE(name.toStdString());
        QDir(path("evil")).removeRecursively();
        writeFile(path("evil/SKILL.md"), "---\nname: \"" + name + "\"\n---\nx\n");
        EXPECT_TRUE(formatErrorOf([&] { PluginInstallManager::installPluginFromDirectory("u1", path("evil")); })
                        .startsWith("Invalid skill name"));
    }
    // Checked after all four rounds: a refused name leaves no record behind.
    EXPECT_TRUE(store().plugins.isEmpty());
    EXPECT_FALSE(exists(plugins + "/cache/escape"));
}

TEST_F(PluginDirectoryInstallTest, ZipArchivesWrappedOrFlat) {
    // A wrapped archive as a Mac makes it: one folder and "__MACOSX" beside it.
    writeFile(path("z1/my-skill/SKILL.md"), "---\nname: zipped\n---\nbody\n");
    // With this folder the archive has two top-level entries, so my-skill counts as the single
    // wrapping folder only if "__MACOSX" is ignored.
    writeFile(path("z1/__MACOSX/my-skill/._SKILL.md"), "junk");
    zipFolder(path("z1"), path("wrapped.zip"));
    EXPECT_EQ(PluginInstaller::installFromZip("u1", path("wrapped.zip"), std::nullopt, PluginScope::user), "zipped@local");
    EXPECT_TRUE(exists(versionedCachePath("u1", "zipped@local", "unknown") + "/skills/zipped/SKILL.md"));

    // The flat form: the manifest folder sits at the top of the archive, with nothing to unwrap.
    writeFile(path("z2/.zazova-plugin/plugin.json"), R"({"name":"flat","version":"1.2.3"})");
    zipFolder(path("z2"), path("flat.zip"));
    EXPECT_EQ(PluginInstaller::installFromZip("u1", path("flat.zip"), QString("/proj"), PluginScope::local), "flat@local");
    EXPECT_EQ(store().installationsOf("flat@local").at(0).scope, PluginScope::local);

    // Only one wrapping folder is taken off. After outer/ the manifest is still one level down in
    // inner/, so nothing is found.
    writeFile(path("z3/outer/inner/plugin.json"), R"({"name":"deep"})");
    zipFolder(path("z3"), path("deep.zip"));
    EXPECT_EQ(formatErrorOf([&] { PluginInstaller::installFromZip("u1", path("deep.zip"), std::nullopt, PluginScope::user); }),
              "No plugin.json or SKILL.md found in archive");

    writeFile(path("not-a.zip"), "plain text");
    // A file that is no zip at all ends in the same exception type as an archive without a plugin.
    EXPECT_THROW(PluginInstaller::installFromZip("u1", path("not-a.zip"), std::nullopt, PluginScope::user), PluginFormatError);
}

TEST_F(PluginDirectoryInstallTest, ZipEntriesStayInsideAndWithinLimits) {
    // Three names point outside the target by a leading "..", an absolute path, and a ".." behind
    // a normal folder. The ordinary entry comes last to show that the others are skipped and
    // extraction goes on.
    writeRawZip(path("evil.zip"), {{"../escaped.txt", "bad"},
                                   {"/abs.txt", "bad"},
                                   {"ok/../../escaped2.txt", "bad"},
                                   {"SKILL.md", "---\nname: safe\n---\n"}});
    QDir().mkpath(path("out/x"));
    extractZipArchive(path("evil.zip"), path("out/x"));
    EXPECT_TRUE(exists(path("out/x/SKILL.md")));
    // From out/x the name "../escaped.txt" resolves to this path.
    EXPECT_FALSE(exists(path("out/escaped.txt")));
    EXPECT_FALSE(exists(path("escaped2.txt")));
    // The absolute entry is dropped, not placed below the target with its slash removed.
    EXPECT_FALSE(exists(path("out/x/abs.txt")));
    EXPECT_FALSE(exists("/abs.txt"));

    writeRawZip(path("many.zip"), {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // The limits are the number of entries, then the total of bytes. Three entries of one byte
    // each break the first (2) and stay far below the second (1000).
    EXPECT_THROW(extractZipArchive(path("many.zip"), path("out/m"), {2, 1000}), PluginFormatError);
    writeRawZip(path("big.zip"), {{"a", QByteArray(5000, 'x')}});
    // The other way round: one entry is within 10, but its 5000 bytes exceed 4096. The data
    // compresses very well, so the unpacked size is what counts.
    EXPECT_THROW(extractZipArchive(path("big.zip"), path("out/b"), {10, 4096}), PluginFormatError);
}

}  // namespace TL_UNITY_ID
