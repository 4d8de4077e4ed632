#pragma once
// A generated tree for comparing the search engines with ripgrep run directly: nested folders,
// a .gitignore with ignored files and folders, a version-control folder, a hidden file, a binary
// file, a file with a name that is not valid UTF-8 and more files than the glob result cap.
// Every file gets its own modification time so that orderings are fixed.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tl::test {

class SearchTree {
public:
    SearchTree() {
        root = QDir(dir.path()).canonicalPath();
        add(".gitignore", "ignored_dir/\n*.log\n");
        add("top.txt", "alpha needle\nbeta\n");
        add("a/one.txt", "needle one\nfiller\nfiller\nneedle again\n");
        add("a/b/two.md", "nothing here\n");
        add("a/b/c/three.txt", "line\nNEEDLE upper\nneedle lower\n");
        add("a/b/c/deep.cpp", "int needle = 1;\n");
        add("ignored_dir/hidden.txt", "needle ignored\n");
        add("noise.log", "needle in log\n");
        add(".hidden/secret.txt", "needle hidden\n");
        add(".git/config", "needle vcs\n");
        add("bin.dat", QByteArray("\0\0\0binary needle\n", 18));
        add("-dash.txt", "-starts with dash\n");
        // A name that is not valid UTF-8.
        rawAdd(std::string("caf\xe9.txt"), "needle latin1 name\n");
        for (int i = 0; i < 120; ++i)
            add(QStringLiteral("many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), QByteArray("needle ") + QByteArray::number(i) + "\n");
    }

    // QTemporaryDir cannot remove a name that is not valid UTF-8.
    ~SearchTree() { std::filesystem::remove_all(root.toStdString()); }

    QString path(const QString &rel) const { return root + u'/' + rel; }

    /// Runs rg directly in the tree and returns its output lines with the leading "./" removed.
    QStringList rg(const QStringList &args) const {
        QProcess p;
        p.setWorkingDirectory(root);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RIPGREP_CONFIG_PATH"), QString());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("rg"), args);
        p.waitForFinished(20000);
        QStringList out;
        for (QString line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1String("./"))) line = line.mid(2);
            out << line;
        }
        return out;
    }

    QTemporaryDir dir;
    QString root;

private:
    void add(const QString &rel, const QByteArray &bytes) { rawAdd(rel.toStdString(), bytes); }
    void rawAdd(const std::string &rel, const QByteArray &bytes) {
        const std::string full = root.toStdString() + "/" + rel;
        QDir().mkpath(QString::fromStdString(full.substr(0, full.rfind('/'))));
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return;
        [[maybe_unused]] auto n = ::write(fd, bytes.constData(), size_t(bytes.size()));
        ::close(fd);
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = 1700000000 + (++_clock) * 10;
        times[0].tv_usec = times[1].tv_usec = 0;
        ::utimes(full.c_str(), times);
    }
    int _clock = 0;
};

}  // namespace tl::test
