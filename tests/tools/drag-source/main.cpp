// A small desktop program the display tests drag files from: a window titled "drag-source" at
// the given place; a press inside it starts a drag of the given files as file URLs (what a file
// manager offers). It prints ">> SHOWN" once mapped and ">> DROPPED <action>" when the drag ends,
// then quits.
//   drag-source --at X,Y FILE...
#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

class SourceWindow : public QRasterWindow {
public:
    explicit SourceWindow(QList<QUrl> urls) : _urls(std::move(urls)) { setTitle(QStringLiteral("drag-source")); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(QRect(QPoint(), size()), QColor(0xE2, 0xE8, 0xF0));
        p.drawText(QRect(QPoint(), size()), Qt::AlignCenter, QString::number(_urls.size()) + QStringLiteral(" files"));
    }
    void exposeEvent(QExposeEvent *e) override {
        QRasterWindow::exposeEvent(e);
        if (isExposed() && !_announced) {
            _announced = true;
            std::printf(">> SHOWN\n");
            std::fflush(stdout);
        }
    }
    void mousePressEvent(QMouseEvent *) override {
        if (_dragging) return;
        _dragging = true;
        // Started from the event loop, so the press has been taken before the drag grabs the pointer.
        QTimer::singleShot(0, this, [this] {
            auto *drag = new QDrag(this);
            auto *data = new QMimeData;
            data->setUrls(_urls);
            drag->setMimeData(data);
            const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
            std::printf(">> DROPPED %d\n", int(action));
            std::fflush(stdout);
            QTimer::singleShot(100, qApp, &QCoreApplication::quit);
        });
    }

private:
    QList<QUrl> _urls;
    bool _announced = false;
    bool _dragging = false;
};

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QPoint at(0, 0);
    if (args.size() >= 2 && args[0] == QStringLiteral("--at")) {
        at = QPoint(args[1].section(',', 0, 0).toInt(), args[1].section(',', 1, 1).toInt());
        args = args.mid(2);
    }
    QList<QUrl> urls;
    for (const QString &path : std::as_const(args)) urls << QUrl::fromLocalFile(path);
    SourceWindow window(urls);
    window.setFlag(Qt::FramelessWindowHint);
    window.setGeometry(QRect(at, QSize(120, 120)));
    window.show();
    return app.exec();
}
