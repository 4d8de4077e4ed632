#pragma once
#include <QMainWindow>

namespace tl {

/// The application frame. Pages are mounted into it by the app shell.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};

}  // namespace tl
