#include "vcl/controls.h"

#include <QKeyEvent>
#include <QPalette>
#include <QScrollBar>
#include <QStyledItemDelegate>

namespace vcl {

namespace {
// The system colour of scroll bars, which the log takes as its background.
const QColor SCROLL_BAR_COLOR(200, 200, 200);
}  // namespace

TForm::TForm(QWidget* parent) : QWidget(parent) {
  // The system colour of button faces as the window's background.
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Button));
  setPalette(p);
  setAutoFillBackground(true);
}

void TForm::Loaded() {
  for (TLabel* label : findChildren<TLabel*>()) label->AutoSize();
  for (TComboBox* box : findChildren<TComboBox*>()) box->SetItemIndex(-1);
}

void TLabel::AutoSize() {
  resize(fontMetrics().horizontalAdvance(text()), height());
}

TButton::TButton(QWidget* parent) : QPushButton(parent) {
  connect(this, &QPushButton::clicked, this, [this] {
    if (!OnClick) return;
    if (Application != nullptr) {
      Application->runHandler([this] { OnClick(this); });
    } else {
      OnClick(this);
    }
  });
}

std::string TEdit::Text() const {
  const QString shown = text();
  // Without a NUL, left(-1) is the whole text.
  return shown.left(shown.indexOf(QChar(u'\0'))).toStdString();
}

namespace {
// Draws the dropped-down items as a plain list, each as high as a line of text; the style's own
// popup items are menu entries with margins of their own.
class ListItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), TComboBox::ITEM_HEIGHT};
  }
};
}  // namespace

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
  setInsertPolicy(QComboBox::NoInsert);
  setItemDelegate(new ListItemDelegate(this));
}

void TComboBox::SetItemIndex(int index) {
  setCurrentIndex(index);
  if (index < 0 && isEditable()) lineEdit()->clear();
}

void TComboBox::setStyle(TComboBoxStyle style) {
  setEditable(style == csDropDown);
  if (!isEditable()) return;
  // Completion is ours: Qt's completer would choose nothing until the edit is finished.
  setCompleter(nullptr);
  connect(lineEdit(), &QLineEdit::textEdited, this, &TComboBox::onTextEdited);
  lineEdit()->installEventFilter(this);
}

namespace {
bool isPrintable(const QKeyEvent* event) {
  return !event->text().isEmpty() && event->text().at(0).isPrint();
}
}  // namespace

bool TComboBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched != lineEdit() || event->type() != QEvent::KeyPress ||
      !isPrintable(static_cast<QKeyEvent*>(event))) {
    return QComboBox::eventFilter(watched, event);
  }
  // Let the box take the typed character now, so that its edit is known to be typing.
  typingCharacter_ = true;
  const bool handled = lineEdit()->event(event);
  typingCharacter_ = false;
  return handled;
}

int TComboBox::itemStartingWith(const QString& prefix) const {
  if (prefix.isEmpty()) return -1;
  for (int i = 0; i < count(); ++i) {
    if (itemText(i).startsWith(prefix, Qt::CaseInsensitive)) return i;
  }
  return -1;
}

void TComboBox::keyPressEvent(QKeyEvent* event) {
  // A drop-down list chooses the item that typed text begins. Without completion each key is
  // taken alone, as a native list takes it: the item its character begins, if any.
  if (!isEditable() && !autoComplete_ && isPrintable(event)) {
    const int match = itemStartingWith(event->text().left(1));
    if (match >= 0) setCurrentIndex(match);
    event->accept();
    return;
  }
  // An editable list hands the key on to its box, where the edit is then known to be typing.
  typingCharacter_ = isEditable() && isPrintable(event);
  QComboBox::keyPressEvent(event);
  typingCharacter_ = false;
}

void TComboBox::onTextEdited(const QString& text) {
  QLineEdit* edit = lineEdit();
  const int caret = edit->cursorPosition();
  if (typingCharacter_ && autoComplete_) {
    const QString typed = text.left(caret);
    const int match = caret == text.size() ? itemStartingWith(typed) : -1;
    if (match >= 0) {
      setCurrentIndex(match);
      const QString full = itemText(match);
      edit->setText(full);
      // The completed part stays selected, so the next character replaces it.
      edit->setSelection(static_cast<int>(full.size()),
                         static_cast<int>(typed.size() - full.size()));
      return;
    }
  }
  // Any other change chooses nothing; the box keeps what the user made of it.
  setCurrentIndex(-1);
  edit->setText(text);
  edit->setCursorPosition(caret);
}

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  // Read-only, yet the caret moves and text can be selected with mouse and keyboard.
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setTabChangesFocus(true);
  document()->setUndoRedoEnabled(false);

  QPalette p = palette();
  p.setColor(QPalette::Base, SCROLL_BAR_COLOR);
  // A selection shows only while the log has the focus; it stays in place when it leaves.
  p.setColor(QPalette::Inactive, QPalette::Highlight, SCROLL_BAR_COLOR);
  p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Text));
  setPalette(p);
}

void TMemo::ReplaceSel(std::string_view text) {
  QString converted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  converted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QTextCursor cursor = textCursor();
  cursor.insertText(converted);
  setTextCursor(cursor);
  ensureCursorVisible();
}

}  // namespace vcl
