#pragma once
// The application object, the class library's exception and the one message box the tester
// shows, over Qt Widgets.

#include <QApplication>
#include <QString>
#include <functional>
#include <string>

namespace vcl {

using TObject = QObject;
using TComponent = QObject;

// The class library's exception: a message and nothing else.
class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  void Initialize() {}
  // Runs the message loop until the main window closes.
  void Run();
  // The standard exception display: a modal error box with the message, titled with the
  // application's title (the program file's name).
  void ShowException(const Exception& e);
  QString Title() const;

  // Runs a handler, showing any exception that escapes it so the loop can go on.
  void runHandler(const std::function<void()>& handler);

  bool notify(QObject* receiver, QEvent* event) override;
};

// The one application object, from its construction to its end.
extern TApplication* Application;

// Message box styles and results; only what the tester uses.
using HWND = void*;
inline constexpr unsigned MB_OK = 0x0;
inline constexpr int IDOK = 1;

// A modal box with one OK button and no icon.
int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned type);

}  // namespace vcl
