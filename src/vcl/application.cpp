#include "vcl/application.h"

#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <exception>

namespace vcl {

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  Application = this;
  // The window's font, where it is missing, is taken from a face of the same narrow metrics,
  // so that every caption fits its control.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                              QStringLiteral("DejaVu Sans Condensed")});
}

TApplication::~TApplication() {
  if (Application == this) Application = nullptr;
}

void TApplication::Run() {
  // The loop's own result is not the program's: the tester always exits with 0.
  (void)exec();
}

QString TApplication::Title() const {
  return QFileInfo(applicationFilePath()).completeBaseName();
}

void TApplication::ShowException(const Exception& e) {
  QMessageBox box(QMessageBox::Critical, Title(), QString::fromStdString(e.Message()),
                  QMessageBox::Ok);
  box.exec();
}

void TApplication::runHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const Exception& e) {
    ShowException(e);
  } catch (const std::exception& e) {
    ShowException(Exception(e.what()));
  } catch (...) {
    ShowException(Exception(""));
  }
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  // Exceptions must not cross Qt's event loop: show them here and let the loop go on.
  bool handled = false;
  runHandler([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

int MessageBoxA(HWND, const char* text, const char* caption, unsigned) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(caption), QString::fromUtf8(text),
                  QMessageBox::Ok);
  box.exec();
  return IDOK;
}

}  // namespace vcl
