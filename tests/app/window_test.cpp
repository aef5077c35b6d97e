// The window as built from its description, the lists' typing rules, the log, start-up and
// shutdown.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/tform1.h"
#include "fixtures/fake_socket_api.h"
#include "modal_box.h"

namespace {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { form = std::make_unique<TForm1>(vcl::Application, sockets); }

  template <typename T>
  T* control(const char* name) {
    auto* widget = form->findChild<QWidget*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return dynamic_cast<T*>(widget);
  }

  fixtures::FakeSocketApi sockets;
  std::unique_ptr<TForm1> form;
};

// ---- The description -------------------------------------------------------------------

struct Placed {
  const char* name;
  int left, top, width, height;
  const char* caption;
};

TEST_F(WindowTest, WindowHasItsCaptionPlaceSizeAndFont) {
  EXPECT_EQ(form->windowTitle(), "Corvane DIO Tester");
  EXPECT_EQ(form->pos(), QPoint(72, 143));
  // 779 x 347 with a usual frame: 4 pixels each side and a 19-pixel title bar.
  EXPECT_EQ(form->size(), QSize(771, 320));
  EXPECT_EQ(form->font().family(), "MS Sans Serif");
  EXPECT_EQ(form->font().pointSize(), 8);
  EXPECT_FALSE(form->font().bold() || form->font().italic() || form->font().underline());
  EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
}

TEST_F(WindowTest, LabelsStandWhereDescribedAsWideAsTheirCaptions) {
  const Placed labels[] = {
      {"Label1", 16, 8, 0, 13, "DIO No."},
      {"Label6", 72, 8, 0, 13, "Input/Output"},
      {"Label7", 168, 8, 0, 13, "Low/High"},
      {"Command", 256, 8, 0, 13, "Command"},
      {"Label13", 384, 8, 0, 13, "Received Information:"},
      {"Label2", 16, 32, 0, 13, "DIO 0"},
      {"Label3", 16, 56, 0, 13, "DIO 1"},
      {"Label4", 16, 80, 0, 13, "DIO 2"},
      {"Label5", 16, 104, 0, 13, "DIO 3"},
      {"Label15", 16, 128, 0, 13, "DIO 4"},
      {"Label16", 16, 152, 0, 13, "DIO 5"},
      {"Label17", 16, 176, 0, 13, "DIO 6"},
      {"Label18", 16, 200, 0, 13, "DIO 7"},
      {"Label12", 8, 232, 0, 13, "Corvane IP"},
      {"Label14", 128, 232, 0, 13, "TCP port number"},
  };
  for (const auto& l : labels) {
    SCOPED_TRACE(l.name);
    auto* label = control<vcl::TLabel>(l.name);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), l.caption);
    EXPECT_EQ(label->pos(), QPoint(l.left, l.top));
    EXPECT_EQ(label->height(), l.height);
    EXPECT_EQ(label->width(), label->fontMetrics().horizontalAdvance(l.caption));
    EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
  }
}

TEST_F(WindowTest, ButtonsAndEditBoxesStandWhereDescribed) {
  std::vector<Placed> buttons = {
      {"CTOS", 8, 280, 105, 17, "Connect to server"},
      {"discon", 120, 280, 105, 17, "Disconnect to server"},
      {"WAll", 240, 280, 57, 17, "Write All"},
      {"RAll", 312, 280, 57, 17, "Read All"},
  };
  for (int i = 0; i < 8; ++i) {
    static const char* const writes[] = {"W0", "W1", "W2", "W3", "W4", "W5", "W6", "W7"};
    static const char* const reads[] = {"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7"};
    buttons.push_back({writes[i], 256, 32 + 24 * i, 49, 17, "Write"});
    buttons.push_back({reads[i], 312, 32 + 24 * i, 49, 17, "Read"});
  }
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.name);
    auto* button = control<vcl::TButton>(b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->geometry(), QRect(b.left, b.top, b.width, b.height));
    EXPECT_EQ(button->text(), b.caption);
    EXPECT_TRUE(button->OnClick) << "no click handler bound";
    EXPECT_TRUE(button->isEnabled());
  }

  const Placed edits[] = {{"NEIP", 8, 248, 105, 21, "127.0.0.1"},
                          {"TCPPort", 120, 248, 105, 21, "5001"}};
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    auto* edit = control<vcl::TEdit>(e.name);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->geometry(), QRect(e.left, e.top, e.width, e.height));
    EXPECT_EQ(edit->text(), e.caption);
  }

  auto* memo = control<vcl::TMemo>("Memo1");
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->geometry(), QRect(384, 24, 369, 273));
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_NE(memo->palette().color(QPalette::Base), form->palette().color(QPalette::Window));
}

TEST_F(WindowTest, ListsHaveTheirItemsStyleAndCompletion) {
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const int top = 32 + 24 * i;
    const auto style = i < 4 ? vcl::TComboBox::csDropDownList : vcl::TComboBox::csDropDown;
    auto* mode = control<vcl::TComboBox>(("IO" + std::to_string(i)).c_str());
    auto* level = control<vcl::TComboBox>(("LH" + std::to_string(i)).c_str());
    ASSERT_TRUE(mode && level);
    EXPECT_EQ(mode->geometry(), QRect(72, top, 81, 21));
    EXPECT_EQ(level->geometry(), QRect(168, top, 73, 21));
    EXPECT_EQ(mode->Style(), style);
    EXPECT_EQ(level->Style(), style);
    EXPECT_EQ(mode->AutoComplete(), i != 3);
    EXPECT_TRUE(level->AutoComplete());
    ASSERT_EQ(mode->count(), 2);
    EXPECT_EQ(mode->itemText(0), "Input");
    EXPECT_EQ(mode->itemText(1), "Output");
    ASSERT_EQ(level->count(), 2);
    EXPECT_EQ(level->itemText(0), "Low");
    EXPECT_EQ(level->itemText(1), "High");
  }
}

TEST_F(WindowTest, DroppedDownListsShowTheirItemsThirteenPixelsHigh) {
  form->show();
  for (int i = 0; i < 8; ++i) {
    for (vcl::TComboBox* list : {form->IOBox[i], form->LHBox[i]}) {
      SCOPED_TRACE(list->objectName().toStdString());
      list->showPopup();
      const QAbstractItemView* view = list->view();
      ASSERT_TRUE(view->isVisible());
      const QRect first = view->visualRect(list->model()->index(0, list->modelColumn()));
      const QRect second = view->visualRect(list->model()->index(1, list->modelColumn()));
      EXPECT_EQ(first.height(), 13);
      EXPECT_EQ(second.height(), 13);
      EXPECT_EQ(second.top(), first.bottom() + 1);
      EXPECT_LT(second.bottom(), view->viewport()->height()) << "the second item is cut off";
      list->hidePopup();
    }
  }
}

TEST_F(WindowTest, TabOrderFollowsTheDescription) {
  const QStringList expected = {"IO0", "IO1",  "IO2",  "IO3",   "LH0",  "LH1",    "LH2",     "LH3",
                                "W0",  "W1",   "W2",   "W3",    "WAll", "R0",     "R1",      "R2",
                                "R3",  "RAll", "NEIP", "Memo1", "CTOS", "discon", "TCPPort", "IO4",
                                "IO5", "IO6",  "IO7",  "LH4",   "LH5",  "LH6",    "LH7",     "W4",
                                "R4",  "W5",   "R5",   "W6",    "R6",   "W7",     "R7"};
  // Walk the focus chain once round from IO0, keeping the named controls that take focus.
  QStringList order;
  QWidget* start = form->IO0;
  QWidget* w = start;
  do {
    if (w->focusPolicy() & Qt::TabFocus && expected.contains(w->objectName()) &&
        (order.isEmpty() || order.back() != w->objectName())) {
      order.push_back(w->objectName());
    }
    w = w->nextInFocusChain();
  } while (w != start && order.size() <= expected.size());
  EXPECT_EQ(order, expected);
}

TEST_F(WindowTest, OpensWithNothingChosenAnEmptyLogAndFilledArrays) {
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(form->IOBox[i]->ItemIndex(), -1);
    EXPECT_EQ(form->LHBox[i]->ItemIndex(), -1);
    EXPECT_EQ(form->IOBox[i]->currentText(), "");
    EXPECT_EQ(form->LHBox[i]->currentText(), "");
  }
  EXPECT_EQ(form->IOBox[0], form->IO0);
  EXPECT_EQ(form->IOBox[7], form->IO7);
  EXPECT_EQ(form->LHBox[4], form->LH4);
  EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
  EXPECT_EQ(form->TCPPort->text(), "5001");
  EXPECT_EQ(form->Connected, 0);
  EXPECT_EQ(sockets.startupVersion, net::WINSOCK_VERSION_2_2);
  EXPECT_EQ(sockets.cleanupCalls, 0);
}

TEST_F(WindowTest, ResizingMovesNoControl) {
  const QRect before = form->W7->geometry();
  const QRect memoBefore = form->Memo1->geometry();
  form->resize(1200, 900);
  EXPECT_EQ(form->W7->geometry(), before);
  EXPECT_EQ(form->Memo1->geometry(), memoBefore);
}

// ---- Typing into the lists ---------------------------------------------------------------

struct Typing {
  const char* list;
  const char* keys;
  int index;
  const char* shown;
};

void PrintTo(const Typing& t, std::ostream* os) {
  *os << t.list << " typed \"" << t.keys << "\"";
}

class ListTyping : public WindowTest, public ::testing::WithParamInterface<Typing> {};

TEST_P(ListTyping, ChoosesOnlyWhatTheTypedTextBegins) {
  const Typing& t = GetParam();
  auto* list = control<vcl::TComboBox>(t.list);
  ASSERT_NE(list, nullptr);
  // Keys come from the keyboard to the list; they reach an editable list's box straight when
  // the box has the focus. Both ways give the same result.
  std::vector<QWidget*> targets = {list};
  if (list->isEditable()) targets.push_back(list->lineEdit());
  for (QWidget* target : targets) {
    SCOPED_TRACE(target->metaObject()->className());
    list->SetItemIndex(-1);
    for (const char* k = t.keys; *k != '\0'; ++k) {
      if (*k == '\b') {
        QTest::keyClick(target, Qt::Key_Backspace);
      } else {
        QTest::keyClicks(target, QString(QChar(*k)));
      }
    }
    EXPECT_EQ(list->ItemIndex(), t.index);
    EXPECT_EQ(list->currentText(), t.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListTyping,
    ::testing::Values(Typing{"IO4", "o", 1, "Output"},  // completes
                      Typing{"IO4", "O", 1, "Output"},  // whatever the case
                      Typing{"LH5", "x", -1, "x"},      // begins no item: shown, not chosen
                      Typing{"LH4", "h", 1, "High"},    //
                      Typing{"LH4", "hx", -1, "Hx"},    // replaces the completed part
                      Typing{"LH6", "lo", 0, "Low"},    // a longer beginning
                      Typing{"IO5", "o\b", -1, "O"},    // a deletion chooses nothing
                      Typing{"IO6", "i", 0, "Input"},   //
                      Typing{"IO0", "o", 1, "Output"},  // drop-down list: chooses, no typing
                      Typing{"LH2", "h", 1, "High"},    //
                      Typing{"IO1", "x", -1, ""},       // takes no typed text
                      Typing{"IO3", "o", 1, "Output"},  // no completion: by first letter
                      Typing{"IO3", "oi", 0, "Input"},  // each key alone, not a beginning
                      Typing{"IO3", "ix", 0, "Input"},  // a letter that begins no item
                      Typing{"IO3", "i", 0, "Input"}),  //
    [](const auto& p) { return std::string(p.param.list) + "_" + std::to_string(p.index); });

TEST_F(WindowTest, CompletedPartIsSelectedSoTheNextCharacterReplacesIt) {
  QTest::keyClicks(form->IO4->lineEdit(), "o");
  EXPECT_EQ(form->IO4->lineEdit()->selectedText(), "utput");
  EXPECT_EQ(form->IO4->lineEdit()->text(), "Output");
}

TEST_F(WindowTest, SettingTheIndexChoosesAndShowsTheItem) {
  form->IO5->SetItemIndex(1);
  form->LH0->SetItemIndex(0);
  EXPECT_EQ(form->IO5->currentText(), "Output");
  EXPECT_EQ(form->LH0->currentText(), "Low");
  EXPECT_EQ(form->IO5->ItemIndex(), 1);
}

// ---- The log --------------------------------------------------------------------------------

TEST_F(WindowTest, LogKeepsMessagesInOrderOneLineEach) {
  form->AddLog("Send read byte DIO command.\r\n");
  form->AddLog("Connect to corvane server OK.(IP:");
  form->AddLog("10.0.0.1");
  form->AddLog(")\r\n");
  EXPECT_EQ(form->Memo1->toPlainText(),
            "Send read byte DIO command.\nConnect to corvane server OK.(IP:10.0.0.1)\n");
  EXPECT_EQ(form->Memo1->textCursor().position(), form->Memo1->toPlainText().size());
  EXPECT_FALSE(form->Memo1->textCursor().hasSelection());
  EXPECT_FALSE(form->Memo1->document()->isUndoAvailable());
}

TEST_F(WindowTest, LogWritesAtTheCaretAfterTheUserMovedIt) {
  form->AddLog("old\r\n");
  form->Memo1->moveCursor(QTextCursor::Start);
  form->AddLog("first\r\n");
  form->AddLog("second\r\n");
  EXPECT_EQ(form->Memo1->toPlainText(), "first\nsecond\nold\n");
}

TEST_F(WindowTest, LogReplacesTheUsersSelection) {
  form->AddLog("one word two\r\n");
  QTextCursor c = form->Memo1->textCursor();
  c.setPosition(4);
  c.setPosition(8, QTextCursor::KeepAnchor);
  form->Memo1->setTextCursor(c);
  form->Memo1->clearFocus();
  form->AddLog("Server response OK.\r\n");
  EXPECT_EQ(form->Memo1->toPlainText(), "one Server response OK.\n two\n");
}

TEST_F(WindowTest, LogScrollsToTheNewestMessage) {
  form->show();
  for (int i = 0; i < 200; ++i) form->AddLog("Not connected to corvane server !\r\n");
  QScrollBar* bar = form->Memo1->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WindowTest, UserCannotTypeDeleteOrPasteIntoTheLog) {
  form->AddLog("kept\r\n");
  form->Memo1->setFocus();
  QTest::keyClicks(form->Memo1, "abc");
  QTest::keyClick(form->Memo1, Qt::Key_Backspace);
  QTest::keyClick(form->Memo1, Qt::Key_Delete);
  QApplication::clipboard()->setText("pasted");
  QTest::keyClick(form->Memo1, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(form->Memo1->toPlainText(), "kept\n");
}

// ---- Start-up and shutdown -----------------------------------------------------------------

TEST(StartUp, FailedSocketStartShowsItsBoxThenOpensTheWindowWithEmptyArrays) {
  fixtures::FakeSocketApi sockets;
  sockets.startupResult = 10091;
  std::unique_ptr<TForm1> form;
  {
    ModalBoxCatcher catcher;
    form = std::make_unique<TForm1>(vcl::Application, sockets);
    const SeenBox& box = catcher.box();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, "Winsock load fail !");
    EXPECT_EQ(box.title, "Corvane Tester");
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttonCount, 1);
  }
  EXPECT_EQ(sockets.events, (std::vector<std::string>{"WSAStartup", "WSACleanup"}));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(form->IOBox[i], nullptr);
    EXPECT_EQ(form->LHBox[i], nullptr);
  }
  form->show();
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());

  // Without a connection every command stops at the guard, before it would need the arrays.
  form->RAll->click();
  form->WAll->click();
  EXPECT_EQ(form->Memo1->toPlainText(),
            "Not connected to corvane server !\nNot connected to corvane server !\n");
  form.reset();
  EXPECT_EQ(sockets.cleanupCalls, 2);
  EXPECT_TRUE(sockets.closed.empty());
}

TEST(Shutdown, ClosesTheSocketOnlyWhileConnected) {
  for (const int connected : {0, 1}) {
    SCOPED_TRACE(connected);
    fixtures::FakeSocketApi sockets;
    auto form = std::make_unique<TForm1>(vcl::Application, sockets);
    form->Connected = connected;
    form->Sock = 9;
    form.reset();
    EXPECT_EQ(sockets.cleanupCalls, 1);
    EXPECT_EQ(sockets.closed, connected ? std::vector<net::SOCKET>{9} : std::vector<net::SOCKET>{});
    // The library is ended first, then the socket closed.
    EXPECT_EQ(sockets.events.back(), connected ? "closesocket" : "WSACleanup");
  }
}

TEST(Shutdown, ClosingAfterDisconnectClosesNothingMore) {
  fixtures::FakeSocketApi sockets;
  sockets.connectScript = {0};
  auto form = std::make_unique<TForm1>(vcl::Application, sockets);
  form->CTOS->click();
  ASSERT_EQ(form->Connected, 1);
  form->discon->click();
  form.reset();
  EXPECT_EQ(sockets.closed.size(), 1u);
}

// ---- Exceptions ---------------------------------------------------------------------------

TEST(Exceptions, OneEscapingAHandlerIsShownAndTheLoopGoesOn) {
  fixtures::FakeSocketApi sockets;
  TForm1 form(vcl::Application, sockets);
  int clicks = 0;
  form.W0->OnClick = [&](vcl::TObject*) {
    ++clicks;
    throw vcl::Exception("Handler failed");
  };
  ModalBoxCatcher catcher;
  form.W0->click();
  ASSERT_TRUE(catcher.box().seen);
  EXPECT_EQ(catcher.box().text, "Handler failed");
  EXPECT_EQ(catcher.box().title, vcl::Application->Title());
  EXPECT_EQ(catcher.box().title, "app_tests");  // the program file's name
  form.R0->click();
  EXPECT_EQ(form.Memo1->toPlainText(), "Not connected to corvane server !\n");
  EXPECT_EQ(clicks, 1);
}

TEST(Exceptions, EntryShowsAnyEscapingExceptionAndReturnsZero) {
  struct Case {
    std::function<void()> create;
    const char* shown;
  };
  const Case cases[] = {
      {[] { throw vcl::Exception("Window creation failed"); }, "Window creation failed"},
      {[] { throw 42; }, ""},
      {[] { throw std::runtime_error("not the class library's"); }, ""},
  };
  for (const auto& c : cases) {
    ModalBoxCatcher catcher;
    EXPECT_EQ(app::runEntry(c.create), 0);
    ASSERT_TRUE(catcher.box().seen);
    EXPECT_EQ(catcher.box().text, c.shown);
    EXPECT_EQ(catcher.box().icon, QMessageBox::Critical);
  }
}

}  // namespace
