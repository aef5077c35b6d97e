#pragma once
// Catches the next modal message box, records what it shows and presses its OK button, so a
// test can go through code that waits for the user.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

struct SeenBox {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QList<QAbstractButton*>::size_type buttonCount = 0;
};

class ModalBoxCatcher {
 public:
  ModalBoxCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      box_ = {true, box->windowTitle(), box->text(), box->icon(), box->buttons().size()};
      timer_.stop();
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(5);
  }
  const SeenBox& box() const { return box_; }

 private:
  QTimer timer_;
  SeenBox box_;
};
