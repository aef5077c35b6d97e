#pragma once
// The form and the controls of the tester's window, with the behaviour the window relies on,
// over Qt Widgets. Qt Designer builds them from the window's description by class name.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

#include "vcl/application.h"

namespace vcl {

using TNotifyEvent = std::function<void(TObject* sender)>;

class TForm : public QWidget {
 public:
  explicit TForm(QWidget* parent = nullptr);

 protected:
  // Called once the description has built every control: applies the settings the class
  // library gives every control by default.
  void Loaded();
};

// A label as wide as its caption.
class TLabel : public QLabel {
 public:
  explicit TLabel(QWidget* parent = nullptr) : QLabel(parent) {}
  void AutoSize();
};

class TButton : public QPushButton {
 public:
  explicit TButton(QWidget* parent = nullptr);
  TNotifyEvent OnClick;
};

class TEdit : public QLineEdit {
 public:
  explicit TEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}
  // The text up to its first NUL, as the class library's edit box holds it: a pasted NUL ends
  // the text, so what is read of it (parsed, logged) is all of it.
  std::string Text() const;
};

// A list of items with an optional box to type into. ItemIndex is the chosen item, -1 when
// nothing is chosen, whatever an editable box shows.
class TComboBox : public QComboBox {
 public:
  enum TComboBoxStyle { csDropDown, csDropDownList };
  // The height of each item of the dropped-down list: a line of the window's font.
  static constexpr int ITEM_HEIGHT = 13;

  explicit TComboBox(QWidget* parent = nullptr);

  int ItemIndex() const { return currentIndex(); }
  void SetItemIndex(int index);

  TComboBoxStyle Style() const { return isEditable() ? csDropDown : csDropDownList; }
  using QComboBox::setStyle;
  void setStyle(TComboBoxStyle style);

  bool AutoComplete() const { return autoComplete_; }
  void setAutoComplete(bool on) { autoComplete_ = on; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Keys reach an editable list's box through the list, or straight when the box has the
  // focus: both ways tell typing from other edits.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onTextEdited(const QString& text);
  int itemStartingWith(const QString& prefix) const;

  bool autoComplete_ = true;
  bool typingCharacter_ = false;
};

// The message log: read-only for the user, written only through ReplaceSel.
class TMemo : public QPlainTextEdit {
 public:
  explicit TMemo(QWidget* parent = nullptr);
  // Replaces the selection (or inserts at the caret) with the text, leaves the caret after it
  // and scrolls to it. A carriage return and line feed make one line break.
  void ReplaceSel(std::string_view text);
};

}  // namespace vcl

// The window's description names the controls as the class library does, without a namespace.
using vcl::TButton;
using vcl::TComboBox;
using vcl::TEdit;
using vcl::TLabel;
using vcl::TMemo;
