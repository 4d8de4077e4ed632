/*
 * Builds a 1200 by 800 main window whose central widget stacks a bold title over a subtitle; the
 * equal stretches above and below keep the pair vertically centred, and Qt's parent ownership
 * frees the widgets with the window.
 */
#include "app/main_window.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tl {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("TolvaneEngine"));
    resize(1200, 800);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    auto *title = new QLabel(QStringLiteral("Tolvane"), central);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(28);
    font.setBold(true);
    title->setFont(font);
    auto *subtitle = new QLabel(QStringLiteral("你的桌面 AI 助手"), central);
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addStretch();
    setCentralWidget(central);
}

}  // namespace tl
