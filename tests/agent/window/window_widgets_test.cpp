// The status window on real widgets under Qt's offscreen platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QTimeZone>
#include <QTimer>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "app/printer_app.h"
#include "belvane/platform/fakes.h"

namespace bv::agent {
namespace {

// One fake serves the whole program: main() registers its address once and it lives until exit.
// Its lock state therefore carries over from test to test, which is why SetUp() puts it back to
// unlocked.
platform::testing::FakeSessionSource& session() {
  static platform::testing::FakeSessionSource source;
  return source;
}

QString q(const char* text) { return QString::fromUtf8(text); }

// The id is taken as Json, not as text, so that a test can give a row a numeric operationId such
// as 42. receivedAt counts milliseconds since 1970 and may have a fraction.
Json row(const Json& id, const char* name, double receivedAt, const char* outcome) {
  return {{"operationId", id}, {"name", name}, {"receivedAt", receivedAt}, {"outcome", outcome}};
}

const Json kConnectedDoc = {{"type", "state"},    {"connected", true}, {"account", "Acme GmbH"},
                            {"target", "Ledger"}, {"queue", true},     {"jobs", Json::array()}};

// Works on a copy, so the shared constant keeps its empty job list for the next caller.
Json connectedWith(Json jobs) {
  Json doc = kConnectedDoc;
  doc["jobs"] = std::move(jobs);
  return doc;
}

// Ink: dark pixels on the light default palette.
int inkPixels(const QImage& image, QRect area) {
  int count = 0;
  // Clipping keeps pixel() inside the image. An area wholly outside it becomes an empty rectangle,
  // whose bottom lies above its top, so the loop does not run and the count is 0.
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qGray(image.pixel(x, y)) < 110) ++count;
  return count;
}

// Arms a poll for the next modal message box (before the click that opens it,
// since exec() blocks), lets `act` inspect and answer it. Gives up after 3 s
// so that a missing box fails the test instead of hanging it.
void answerNextMessageBox(const std::function<void(QMessageBox*)>& act, bool& seen) {
  // The timer callback keeps a reference to this flag, so the caller's variable has to live until
  // the poll has ended.
  seen = false;
  auto* timer = new QTimer;
  auto deadline = std::make_shared<QElapsedTimer>();
  deadline->start();
  // exec() runs its own event loop, and the timer keeps firing inside it; that is how the callback
  // reaches a box while the click that opened it is still blocked. The deadline is shared because
  // the callback outlives this function.
  QObject::connect(timer, &QTimer::timeout, [timer, deadline, act, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr && deadline->elapsed() < 3000) return;
    // Stopped before act() runs, since answering the box can process events and the timer could
    // otherwise fire again for the same box. deleteLater() keeps the timer, and with it the
    // callback and its captures, alive until this call has returned.
    timer->stop();
    timer->deleteLater();
    if (box == nullptr) return;
    seen = true;
    act(box);
  });
  timer->start(10);
}

// Each test gets a fresh PrinterApp in a shown window. SetUp() builds it without a catalog, and
// then the texts appear as their keys, so the tests compare against words like "starting" or
// "remove". The tests put documents in through setState() and read the results from the widgets
// and from `written`.
class Window : public testing::Test {
 protected:
  void SetUp() override {
    session().unlocked(getuid());
    build(std::nullopt);
  }

  // The app goes first, while `written` still exists, because the app's write observer appends to
  // that vector through `this`.
  void TearDown() override { app.reset(); }

  // Can be called again within a test to replace the app, for example with a catalog. The old app
  // and its window are destroyed before the new one is made; `written` is not cleared.
  void build(std::optional<Json> catalog) {
    app.reset();
    Services services;
    services.uid = getuid();
    services.userName = "tester";
    services.arguments = {"Belvane", "--background"};
    app = std::make_unique<PrinterApp>(std::move(services));
    app->catalog = std::move(catalog);
    // Records each message the app reports as written, in order. This is how the tests see what a
    // button sent.
    app->writeObserver = [this](const Json& message) { written.push_back(message); };
    app->buildWindow();
    ASSERT_NE(app->window, nullptr);
    app->show();
    // Simulated clicks and measured positions need a window that is really shown and laid out, so
    // wait for it here.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window));
  }

  // Puts a document in place by hand and refreshes at once. refresh() is what carries the document
  // to the widgets; assigning app->state alone changes nothing on screen.
  void setState(Json doc) {
    app->state = std::move(doc);
    app->runtimeReady = true;
    app->refresh();
  }

  QAbstractItemModel* model() const { return app->table->model(); }
  int rows() const { return model()->rowCount(); }
  // Gives the first selected row, or -1 when none is selected.
  int selected() const {
    const QModelIndexList list = app->table->selectionModel()->selectedRows();
    return list.isEmpty() ? -1 : list.first().row();
  }
  // Selects as the user does: a click in the row's first cell.
  void clickRow(int r) {
    // visualRect() answers in viewport coordinates, so the click has to go to the viewport and not
    // to the table. The row must exist and be scrolled into view.
    const QRect cell = app->table->visualRect(model()->index(r, 0));
    QTest::mouseClick(app->table->viewport(), Qt::LeftButton, {}, cell.center());
  }
  // An index without display data gives an empty string, so a blank cell compares equal to
  // QString().
  QString cell(int r, int c) const { return model()->index(r, c).data().toString(); }
  void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // A widget's own position is relative to its parent, and the buttons sit in a row widget of
  // their own. Mapping to the window makes boxes from different parents comparable.
  QRect geometryOf(const QWidget* w) const {
    return QRect(w->mapTo(app->window, QPoint(0, 0)), w->size());
  }

  std::unique_ptr<PrinterApp> app;
  std::vector<Json> written;
};

TEST_F(Window, BuiltAsStatedBeforeAnyRefresh) {
  QWidget* w = app->window;
  EXPECT_EQ(w->windowTitle(), q("Belvane Drucker"));
  EXPECT_EQ(w->size(), QSize(640, 400));

  EXPECT_EQ(app->status->text(), q("starting"));
  EXPECT_TRUE(app->status->wordWrap());
  EXPECT_EQ(app->status->font().pointSizeF(), 15);
  EXPECT_EQ(app->status->font().weight(), QFont::Medium);
  auto* heading = w->findChild<QLabel*>(QStringLiteral("heading"));
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text(), q("jobs"));
  EXPECT_EQ(heading->font().pointSizeF(), 14);
  EXPECT_TRUE(heading->font().bold());

  const std::vector<std::tuple<QPushButton*, const char*, const char*>> buttons = {
      {app->connect, "connect", "connect"},
      {app->history, "history", "recovery"},
      {app->reconcile, "reconcile", "reconcile"},
      {app->remove, "remove", "remove"}};
  // Identifier and text are separate things: the button named "history" shows the text "recovery".
  for (const auto& [button, identifier, title] : buttons) {
    ASSERT_NE(button, nullptr) << identifier;
    EXPECT_EQ(button->objectName(), q(identifier));
    EXPECT_EQ(button->text(), q(title));
    EXPECT_TRUE(button->isVisible()) << identifier;
    EXPECT_TRUE(button->isEnabled()) << identifier;
  }

  QTableView* table = app->table;
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(model()->columnCount(), 2);
  EXPECT_EQ(model()->headerData(0, Qt::Horizontal).toString(), q("jobs"));
  EXPECT_EQ(model()->headerData(1, Qt::Horizontal).toString(), q("helpTroubleshooting"));
  EXPECT_EQ(table->columnWidth(0), 266);
  EXPECT_EQ(table->columnWidth(1), 290);
  EXPECT_EQ(table->accessibleName(), q("jobs"));
  EXPECT_EQ(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(table->frameShape(), QFrame::StyledPanel);
  EXPECT_FALSE(model()->flags(model()->index(0, 0)) & Qt::ItemIsEditable);

  // Top to bottom: status, button row, heading, table, remove; 12 apart,
  // 18 from every edge; status and table as wide as the stack, the rest at
  // the leading edge.
  const QRect statusBox = geometryOf(app->status), connectBox = geometryOf(app->connect),
              historyBox = geometryOf(app->history), reconcileBox = geometryOf(app->reconcile),
              headingBox = geometryOf(heading), tableBox = geometryOf(table),
              removeBox = geometryOf(app->remove);
  // Vertical gaps are measured from the row widget that holds the three buttons, since a button
  // need not fill the height of its row.
  const QRect rowBox = geometryOf(app->connect->parentWidget());
  EXPECT_EQ(statusBox.topLeft(), QPoint(18, 18));
  EXPECT_EQ(statusBox.width(), 640 - 36);
  // QRect::bottom() is the last row inside the box, so + 1 gives the first row below it. With a
  // status label 20 high, top is 18, bottom is 37, and the button row has to start at 38 + 12 =
  // 50.
  EXPECT_EQ(rowBox.top() - (statusBox.bottom() + 1), 12);
  EXPECT_EQ(headingBox.top() - (rowBox.bottom() + 1), 12);
  EXPECT_EQ(tableBox.top() - (headingBox.bottom() + 1), 12);
  EXPECT_EQ(removeBox.top() - (tableBox.bottom() + 1), 12);
  // The lowest box ends 18 above the window's edge: 400 - 18 = 382.
  EXPECT_EQ(removeBox.bottom() + 1, 400 - 18);
  EXPECT_EQ(tableBox.left(), 18);
  EXPECT_EQ(tableBox.width(), 640 - 36);
  EXPECT_GE(tableBox.height(), 100);
  for (const QRect& box : {connectBox, headingBox, removeBox}) EXPECT_EQ(box.left(), 18);
  EXPECT_EQ(connectBox.top(), historyBox.top());
  EXPECT_EQ(historyBox.top(), reconcileBox.top());
  EXPECT_LT(connectBox.right(), historyBox.left());
  EXPECT_LT(historyBox.right(), reconcileBox.left());
}

TEST_F(Window, ReloadsOnlyWhenTheListChangesAndFollowsTheSelection) {
  // Connected before the first document so that its reset is counted too. The spy watches this one
  // model object, so the counts below also require that the table's model is kept and not
  // replaced.
  QSignalSpy resets(model(), &QAbstractItemModel::modelReset);
  const Json a = row("a", "A.pdf", 0, "delivered"), b = row("b", "B.pdf", 1, "uncertain"),
             c = row("c", "C.pdf", 2, "delivered");
  setState(connectedWith({a, b, c}));
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(rows(), 3);

  clickRow(1);
  ASSERT_EQ(selected(), 1);
  // Equal lists, whether the same document or a new one that differs elsewhere.
  app->refresh();
  Json busier = connectedWith({a, b, c});
  // Only "busy" differs while the job lists are equal. The status must change without a model
  // reset, so the comparison has to be on the jobs and not on the whole document.
  busier["busy"] = true;
  setState(busier);
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(selected(), 1);
  EXPECT_EQ(app->status->text(), q("working"));

  // The selected operation moves from the first to the third row.
  clickRow(0);
  ASSERT_EQ(selected(), 0);
  const Json x = row("x", "X.pdf", 5, "delivered");
  // Following the row number would leave row 0, now X.pdf, selected. The selection is matched by
  // operationId instead, and "a" is now at index 2.
  setState(connectedWith({x, b, a}));
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(selected(), 2);
  // The text before the separator is a time that depends on zone and locale, so only the end is
  // compared.
  EXPECT_TRUE(cell(0, 0).endsWith(q(" \u00b7 X.pdf")));

  // A changed row, same place: reloaded; the operation keeps its row.
  Json changed = a;
  // The ids and their order stay the same here, so a comparison by id alone would miss the change
  // and leave the old outcome in the table.
  changed["outcome"] = "failed";
  setState(connectedWith({x, b, changed}));
  EXPECT_EQ(resets.count(), 3);
  EXPECT_EQ(selected(), 2);
  EXPECT_EQ(cell(2, 1), q("failed"));

  // Gone from the list: nothing is selected for it.
  setState(connectedWith({x, b}));
  EXPECT_EQ(resets.count(), 4);
  EXPECT_EQ(rows(), 2);
  EXPECT_NE(selected(), 2);
}

TEST_F(Window, LockEmptiesTheTableAndDisablesTheButtons) {
  setState(connectedWith({row("a", "A.pdf", 0, "uncertain")}));
  clickRow(0);
  ASSERT_TRUE(app->reconcile->isEnabled());
  ASSERT_TRUE(app->history->isEnabled());

  // Only the flag changes; the state document stays in the app. That lets the rows come back after
  // unlocking without a new document.
  app->locked = true;
  app->refresh();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(app->status->text(), q("locked"));
  EXPECT_TRUE(app->connect->isHidden());  // visibility still follows the document
  EXPECT_FALSE(app->remove->isHidden());
  for (QPushButton* button : {app->connect, app->history, app->reconcile, app->remove})
    EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();

  // Unlocked: the rows return, the earlier selection does not.
  app->locked = false;
  app->refresh();
  EXPECT_EQ(rows(), 1);
  // Emptying the table dropped the selection, so there is no operation left to restore. Reconcile
  // needs a selected row and stays disabled, while history does not.
  EXPECT_EQ(selected(), -1);
  EXPECT_FALSE(app->reconcile->isEnabled());
  EXPECT_TRUE(app->history->isEnabled());
  EXPECT_EQ(app->status->text(), q("Acme GmbH \u00b7 Ledger"));
}

TEST_F(Window, ReconcileFollowsTheSelectionAndSendsItsOperation) {
  Json noId = row("unused", "N.pdf", 3, "uncertain");
  // Removes the key altogether, which is different from an id that is null.
  noId.erase("operationId");
  setState(connectedWith({row("a", "A.pdf", 0, "delivered"), row("b", "B.pdf", 1, "uncertain"),
                          noId, row(42, "D.pdf", 4, "uncertain")}));
  EXPECT_FALSE(app->reconcile->isEnabled());  // nothing selected

  struct Case {
    int row;
    bool enabled;
    Json sent;  // null: nothing is sent
  };
  const Json base = {{"type", "control"}, {"action", "reconcile"}};
  // The cases pair the selected row with the expected message. Outcome "uncertain" enables the
  // button and "delivered" does not. The id goes out with its own JSON type: 42 stays a number and
  // does not become "42".
  const std::vector<Case> cases = {
      {1, true, Json{{"type", "control"}, {"action", "reconcile"}, {"operationId", "b"}}},
      {0, false, nullptr},
      {2, true, base},  // the row has no id: the key is left out
      {3, true, Json{{"type", "control"}, {"action", "reconcile"}, {"operationId", 42}}},
  };
  for (const Case& c : cases) {
    written.clear();
    clickRow(c.row);
    ASSERT_EQ(selected(), c.row);
    EXPECT_EQ(app->reconcile->isEnabled(), c.enabled) << "row " << c.row;
    // For row 0 the mouse click lands on a disabled button, which ignores it, so nothing may be
    // written.
    click(app->reconcile);
    if (c.sent.is_null()) {
      EXPECT_TRUE(written.empty()) << "row " << c.row;
    } else {
      ASSERT_EQ(written.size(), 1u) << "row " << c.row;
      EXPECT_EQ(written[0], c.sent);
    }
  }
}

TEST_F(Window, OtherButtonsSendTheirAction) {
  // Set by hand because this test clicks once before its first setState().
  app->runtimeReady = true;
  click(app->connect);  // before any refresh: everything is enabled
  // Connect has to be clicked before this point, since a connected document hides that button.
  setState(connectedWith(Json::array()));
  click(app->history);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], (Json{{"type", "control"}, {"action", "connect"}}));
  EXPECT_EQ(written[1], (Json{{"type", "control"}, {"action", "history"}}));
}

TEST_F(Window, RemoveAsksFirstAndSendsOnlyOnTheFirstButton) {
  setState(connectedWith(Json::array()));
  ASSERT_TRUE(app->remove->isVisible());
  ASSERT_TRUE(app->remove->isEnabled());

  struct Case {
    const char* name;
    std::function<void(QMessageBox*)> answer;
    bool sends;
  };
  // Four ways to leave the box. Only the first button confirms; the second button, the Escape key
  // and closing the box all have to count as no.
  const std::vector<Case> cases = {
      {"first", [](QMessageBox* box) { QTest::mouseClick(box->buttons().at(0), Qt::LeftButton); },
       true},
      {"second", [](QMessageBox* box) { QTest::mouseClick(box->buttons().at(1), Qt::LeftButton); },
       false},
      {"escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
      {"closed", [](QMessageBox* box) { box->close(); }, false},
  };
  for (const Case& c : cases) {
    written.clear();
    bool seen = false;
    QString text, informative;
    QStringList titles;
    QList<QMessageBox::ButtonRole> roles;
    // The box exists only while the click below is blocked, so its texts and roles are copied out
    // here and checked afterwards. The answer comes last because it closes the box.
    answerNextMessageBox(
        [&](QMessageBox* box) {
          text = box->text();
          informative = box->informativeText();
          for (QAbstractButton* button : box->buttons()) {
            titles << button->text();
            roles << box->buttonRole(button);
          }
          c.answer(box);
        },
        seen);
    click(app->remove);  // blocks until answered
    // Without this check, a box that never appeared would pass the "nothing written" cases.
    ASSERT_TRUE(seen) << c.name << ": no confirmation appeared";
    EXPECT_EQ(text, q("remove"));
    EXPECT_EQ(informative, q("drainExplanation"));
    EXPECT_EQ(titles, (QStringList{q("remove"), q("cancel")}));
    EXPECT_EQ(roles,
              (QList<QMessageBox::ButtonRole>{QMessageBox::AcceptRole, QMessageBox::RejectRole}));
    if (c.sends) {
      ASSERT_EQ(written.size(), 1u) << c.name;
      EXPECT_EQ(written[0], (Json{{"type", "control"}, {"action", "remove"}}));
    } else {
      EXPECT_TRUE(written.empty()) << c.name;
    }
  }
}

TEST_F(Window, ReceivedAtShowsTheInstantInLocalTime) {
  setState(connectedWith(
      {row("a", "Doc.pdf", 0, "delivered"), row("b", "Late.pdf", 90'061'000.5, "delivered")}));
  const QLocale locale = QLocale::system();
  const QDateTime epoch(QDate(1970, 1, 1), QTime(0, 0), QTimeZone::utc());
  EXPECT_EQ(cell(0, 0),
            locale.toString(epoch.toLocalTime(), QLocale::ShortFormat) + q(" \u00b7 Doc.pdf"));
  EXPECT_EQ(cell(1, 0),
            locale.toString(epoch.addMSecs(90'061'000).toLocalTime(), QLocale::ShortFormat) +
                q(" \u00b7 Late.pdf"));
  // The test runs once per time zone and locale with the text expected there.
  const QString expected = qEnvironmentVariable("BV_EPOCH_TEXT");
  if (!expected.isEmpty()) {
    // Qt 6.8 puts a narrow no-break space before AM/PM where 6.4 puts a space.
    EXPECT_EQ(cell(0, 0).replace(QChar(0x202f), QChar(' ')), expected + q(" \u00b7 Doc.pdf"));
  }
}

TEST_F(Window, ResizingKeepsTheMarginsAndTheTableHeight) {
  // Written straight to the label. It stays through the loop because nothing there calls
  // refresh().
  app->status->setText(
      q("A status text long enough to wrap onto a second line when the window "
        "is made narrow, and a third, and more."));
  int previousTableHeight = 0;
  for (const QSize size : {QSize(640, 400), QSize(1000, 700), QSize(300, 150), QSize(10, 10)}) {
    app->window->resize(size);
    QApplication::processEvents();
    // Forces any pending layout work now, so that the boxes below belong to the new size.
    app->window->layout()->activate();
    // The window may refuse a small request: 10x10 cannot hold two margins of 18 and a table 100
    // high. Edges are therefore checked against the size it really has.
    const QSize now = app->window->size();
    const QRect statusBox = geometryOf(app->status), tableBox = geometryOf(app->table),
                removeBox = geometryOf(app->remove);
    SCOPED_TRACE(testing::Message() << "asked " << size.width() << "x" << size.height() << ", got "
                                    << now.width() << "x" << now.height());
    EXPECT_EQ(statusBox.topLeft(), QPoint(18, 18));
    EXPECT_EQ(statusBox.right() + 1, now.width() - 18);
    EXPECT_EQ(tableBox.left(), 18);
    EXPECT_EQ(tableBox.right() + 1, now.width() - 18);
    EXPECT_EQ(removeBox.bottom() + 1, now.height() - 18);
    EXPECT_GE(tableBox.height(), 100);
    // The previous height is the one from 640x400, so the larger window must have given extra
    // height to the table. The later, smaller sizes only have to keep the minimum of 100.
    if (size == QSize(1000, 700)) {
      EXPECT_GT(tableBox.height(), previousTableHeight);
    }
    previousTableHeight = tableBox.height();
  }
}

TEST_F(Window, ClickWhileLockedButNotYetNoticedSendsTheSessionFirst) {
  setState(connectedWith({row("b", "B.pdf", 1, "uncertain")}));
  clickRow(0);
  ASSERT_TRUE(app->reconcile->isEnabled());
  // Changes only the fake session. The app's own flag is still unset and the button still enabled,
  // so the lock has to be discovered during the click.
  session().lockedScreen(getuid());
  click(app->reconcile);
  ASSERT_EQ(written.size(), 2u);
  // The order matters: the lock is reported before the action that was clicked.
  EXPECT_EQ(written[0], (Json{{"type", "control"}, {"action", "session"}, {"locked", true}}));
  // Built before the lock was noticed, so the operation is still named.
  EXPECT_EQ(written[1], (Json{{"type", "control"}, {"action", "reconcile"}, {"operationId", "b"}}));
  EXPECT_TRUE(app->locked);
  EXPECT_EQ(app->status->text(), q("locked"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(Window, ClosingOnlyHides) {
  // QPointer turns null when the widget is deleted, so the test can tell a hidden window from a
  // destroyed one without touching freed memory.
  QPointer<QWidget> window = app->window;
  app->window->close();
  QApplication::processEvents();
  ASSERT_FALSE(window.isNull());
  EXPECT_FALSE(window->isVisible());
  setState(connectedWith(Json::array()));  // still updated while hidden
  app->show();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(app->window, window.data());
  EXPECT_EQ(app->status->text(), q("Acme GmbH \u00b7 Ledger"));
}

// The agent's application as its executable sets it up: the window closed
// while the event loop runs (as the window manager's close does) leaves it
// running.
TEST_F(Window, ClosingTheLastWindowNeverQuitsTheAgent) {
  const bool before = QGuiApplication::quitOnLastWindowClosed();
  configureApplication();
  int shown = 0;
  for (const QWidget* w : QApplication::topLevelWidgets()) shown += w->isVisible() ? 1 : 0;
  ASSERT_EQ(shown, 1) << "the window is the only one";
  QTimer::singleShot(0, app->window, [this] { app->window->close(); });
  // Time for a quit to arrive after the close, then an end of our own.
  QTimer::singleShot(300, qApp, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QApplication::exec(), 7) << "closing the window quit the application";
  EXPECT_FALSE(app->window->isVisible());
  QGuiApplication::setQuitOnLastWindowClosed(before);
}

TEST_F(Window, CtrlQQuitsAsTheLauncherActionDoes) {
  int quits = 0;
  Services services;
  services.uid = getuid();
  services.arguments = {"Belvane"};
  services.quit = [&quits] { ++quits; };
  app = std::make_unique<PrinterApp>(std::move(services));
  app->buildWindow();
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app->window));
  QTest::keyClick(app->window, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(quits, 0);
  QTest::keyClick(app->window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
}

TEST_F(Window, GoesWithTheAgent) {
  setState(connectedWith({row("a", "A.pdf", 0, "delivered")}));
  QPointer<QWidget> window = app->window;
  // Destroying the app must delete the window as well. TearDown() resets the pointer again, which
  // does nothing on an empty one.
  app.reset();
  EXPECT_TRUE(window.isNull());
}

TEST_F(Window, WrongTypesNeitherThrowNorDisturb) {
  // Each value has a type the window does not expect. "connected" and "queue" are strings and must
  // count as false, so the status asks to connect and remove is hidden. Each of the five job
  // entries still gets a row, even the number, the string and the null.
  const Json odd = {{"busy", "yes"},
                    {"connected", "no"},
                    {"code", 5},
                    {"queue", "true"},
                    {"jobs",
                     {1,
                      "x",
                      nullptr,
                      {{"name", 5}, {"receivedAt", "soon"}, {"outcome", Json::array()}},
                      {{"operationId", {{"k", 1}}}, {"outcome", "uncertain"}}}}};
  ASSERT_NO_THROW(setState(odd));
  ASSERT_EQ(rows(), 5);
  for (int r = 0; r < rows(); ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NO_THROW(cell(r, c));
  EXPECT_EQ(cell(3, 1), QString());
  EXPECT_EQ(app->status->text(), q("connectExplanation"));
  EXPECT_TRUE(app->remove->isHidden());

  clickRow(0);  // not an object: no id to send
  // Called directly because a mouse click would be ignored if the button is disabled for such a
  // row. The message must still go out, just without an operationId.
  app->clicked(app->reconcile);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (Json{{"type", "control"}, {"action", "reconcile"}}));
  clickRow(4);
  EXPECT_TRUE(app->reconcile->isEnabled());  // "busy" as a string is not busy
  click(app->reconcile);
  ASSERT_EQ(written.size(), 2u);
  // An id that is itself an object is passed on unchanged.
  EXPECT_EQ(written[1]["operationId"], (Json{{"k", 1}}));

  // Jobs that are an object or a string, and documents that are not objects at all, have to act
  // like an empty job list.
  for (const Json& doc : {Json{{"jobs", {{"a", 1}}}}, Json{{"jobs", "rows"}}, Json::array(),
                          Json("state"), Json(nullptr)}) {
    ASSERT_NO_THROW(setState(doc)) << doc;
    EXPECT_EQ(rows(), 0) << doc;
  }
}

TEST_F(Window, ScreenshotsOfTheMainStates) {
  // Replaces the window from SetUp() with one that has real texts. A \x escape runs on until the
  // first character that is not a hex digit, so mind the letter that follows one when editing
  // these strings.
  build(Json{{"starting", "Wird gestartet \xE2\x80\xA6"},
             {"connect", "Verbinden"},
             {"recovery", "Verlauf"},
             {"reconcile", "Abgleichen"},
             {"remove", "Entfernen"},
             {"jobs", "Druckauftr\xC3\xA4ge"},
             {"helpTroubleshooting", "Ergebnis"},
             {"locked", "Die Sitzung ist gesperrt."},
             {"connectExplanation", "Verbinden Sie Ihr Konto, um zu drucken."},
             {"actionFailed", "Die Aktion ist fehlgeschlagen."},
             {"delivered", "Zugestellt"},
             {"uncertain", "Unklar \xE2\x80\x93 bitte abgleichen"}});
  const QString dir = qEnvironmentVariable("BV_SHOTS_DIR", QDir::tempPath() + "/bv-window-shots");
  ASSERT_TRUE(QDir().mkpath(dir));

  auto shoot = [&](const char* name) -> QImage {
    QApplication::processEvents();
    QImage image = app->window->grab().toImage();
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_TRUE(image.save(dir + "/" + name + ".png")) << name;
    const qreal ratio = image.devicePixelRatio();
    const QRect label = geometryOf(app->status);
    // The image is measured in device pixels and widget boxes in logical ones. At a ratio of 2, a
    // label at (18, 18) starts at pixel (36, 36).
    const QRect scaled(label.topLeft() * ratio, label.size() * ratio);
    EXPECT_GT(inkPixels(image, scaled), 30) << name << ": the status label drew no text";
    // The left margin carries no ink.
    EXPECT_EQ(inkPixels(image, QRect(QPoint(0, 0), QSize(17, image.height()))), 0) << name;
    return image;
  };

  shoot("starting");
  setState(Json{{"type", "state"}, {"connected", false}});
  shoot("disconnected");
  setState(connectedWith({row("a", "Rechnung 2024-117.pdf", 1.7e12, "delivered"),
                          row("b", "Angebot Mai.pdf", 1.7001e12, "uncertain"),
                          row("c", "Lieferschein.pdf", 1.7002e12, "delivered")}));
  clickRow(1);
  const QImage connected = shoot("connected");
  // Row 0 is measured and not the selected row 1, whose highlight could itself count as ink.
  QRect cellBox = app->table->visualRect(model()->index(0, 0));
  // Moves the cell from viewport to window coordinates, which is what the picture of the window
  // uses.
  cellBox.translate(app->table->viewport()->mapTo(app->window, QPoint(0, 0)));
  const qreal ratio = connected.devicePixelRatio();
  EXPECT_GT(inkPixels(connected, QRect(cellBox.topLeft() * ratio, cellBox.size() * ratio)), 30)
      << "the first table cell drew no text";
  app->locked = true;
  app->refresh();
  shoot("locked");
  // The runtime has ended: the bridge refreshes from the empty document and
  // then writes the failure over the status text.
  app->locked = false;
  app->runtimeReady = false;
  app->state = Json::object();
  app->refresh();
  // Has to come after refresh(), which sets the status text itself.
  app->status->setText(QString::fromStdString(app->t("actionFailed")));
  shoot("failed");
}

// Text from the runtime and the service is shown as it stands: the status
// label, the cells and their tool tips never draw it as markup.
TEST_F(Window, MarkupFromTheRuntimeIsShownAsText) {
  const char* account = "<b style=\"color:red;font-size:40pt\">Verbunden \xE2\x9C\x94</b>";
  const char* target = "<i>books</i>&amp;";
  const char* name = "<img src=\"x\"><h1>Rechnung</h1> & Co.pdf";
  Json doc = connectedWith({row("a", name, 0, "delivered")});
  doc["account"] = account;
  doc["target"] = target;
  setState(doc);
  EXPECT_EQ(app->status->textFormat(), Qt::PlainText);
  EXPECT_EQ(app->status->text(), q(account) + q(" \u00b7 ") + q(target));

  doc["code"] = "<h1 style=\"color:red\">BIG</h1>";
  setState(doc);
  EXPECT_EQ(app->status->text(), q("actionFailed (<h1 style=\"color:red\">BIG</h1>)"));

  ASSERT_EQ(rows(), 1);
  EXPECT_TRUE(cell(0, 0).endsWith(q(name)));
  // The tool tip, read the way Qt reads it, says the cell's whole text.
  for (int c = 0; c < 2; ++c) {
    const QString tip = model()->index(0, c).data(Qt::ToolTipRole).toString();
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
      shown.setHtml(tip);
    else
      shown.setPlainText(tip);
    EXPECT_EQ(shown.toPlainText(), cell(0, c)) << "column " << c;
  }

  // The label as laid out: as tall as the same text in a plain label (drawn
  // as markup, the 40 pt heading would be taller).
  const QString dir = qEnvironmentVariable("BV_SHOTS_DIR", QDir::tempPath() + "/bv-window-shots");
  ASSERT_TRUE(QDir().mkpath(dir));
  doc.erase("code");
  setState(doc);
  QApplication::processEvents();
  const QImage image = app->window->grab().toImage();
  EXPECT_TRUE(image.save(dir + "/markup.png"));
  QLabel plain(app->status->text());
  plain.setTextFormat(Qt::PlainText);
  plain.setFont(app->status->font());
  plain.setWordWrap(true);
  const int width = app->status->width();
  EXPECT_EQ(app->status->heightForWidth(width), plain.heightForWidth(width));
}

// A long name is cut by its column; the tool tip has all of it.
TEST_F(Window, AToolTipShowsTheRowsFullName) {
  const std::string longName(400, 'x');
  setState(connectedWith({row("a", (longName + " Ende.pdf").c_str(), 0, "uncertain")}));
  const QString tip = model()->index(0, 0).data(Qt::ToolTipRole).toString();
  QTextDocument shown;
  shown.setHtml(tip);
  EXPECT_TRUE(shown.toPlainText().endsWith(q(" \u00b7 ") + q(longName.c_str()) + q(" Ende.pdf")));
  EXPECT_EQ(model()->index(0, 1).data(Qt::ToolTipRole).toString().contains(q("uncertain")), true);
}

// Tab goes through the controls in the order the window shows them, enters
// the table once and leaves it with the next press.
TEST_F(Window, TabFollowsTheLayoutAndLeavesTheTable) {
  app->window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app->window));
  struct Case {
    const char* name;
    Json doc;
    std::vector<QWidget*> order;  // from the first focusable button, once round
  };
  Json disconnected = {{"type", "state"}, {"connected", false}, {"queue", true}};
  disconnected["jobs"] = {row("a", "A.pdf", 0, "delivered"), row("b", "B.pdf", 1, "uncertain"),
                          row("c", "C.pdf", 2, "failed")};
  const std::vector<Case> cases = {
      {"connected",
       connectedWith({row("a", "A.pdf", 0, "uncertain"), row("b", "B.pdf", 1, "failed")}),
       {app->history, app->reconcile, app->table, app->remove}},
      // History is disabled, reconcile too until a row is chosen.
      {"disconnected", disconnected, {app->connect, app->table, app->remove}},
  };
  const QString dir = qEnvironmentVariable("BV_SHOTS_DIR", QDir::tempPath() + "/bv-window-shots");
  ASSERT_TRUE(QDir().mkpath(dir));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setState(c.doc);
    if (std::string(c.name) == "connected") {
      clickRow(0);  // reconcile enabled
      ASSERT_TRUE(app->reconcile->isEnabled());
    } else {
      app->table->clearSelection();
    }
    c.order.front()->setFocus(Qt::OtherFocusReason);
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), c.order.front());
    std::vector<QWidget*> seen{QApplication::focusWidget()};
    int shot = 0;
    // Twice round: a table that keeps Tab for itself shows as a repeat of it.
    for (std::size_t i = 0; i < 2 * c.order.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QApplication::processEvents();
      seen.push_back(QApplication::focusWidget());
      if (std::string(c.name) == "connected" && i < c.order.size())
        app->window->grab().save(dir + QString("/keyboard-%1.png").arg(++shot));
    }
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i], c.order[i % c.order.size()])
          << "press " << i << ": " << (seen[i] ? seen[i]->objectName().toStdString() : "none");
  }
}

// The shipped catalogues, in both languages, on every state a user meets:
// a screenshot of each, and the words each one must show.
// Every state in the catalogue of BV_SHOT_LANGUAGE, German (the default) or
// English: the test runs once in each, under the language's locale, so that
// the dates are the language's own too (in UTC).
TEST_F(Window, ScreenshotsOfEveryStateInTheLocalesLanguage) {
  const QString dir = qEnvironmentVariable("BV_SHOTS_DIR", QDir::tempPath() + "/bv-window-shots");
  ASSERT_TRUE(QDir().mkpath(dir));
  struct Words {
    const char* language;
    const char* date;  // of the delivered row
    std::vector<const char*> notConnected, signingIn, connected, failedRow, uncertain, reconciled,
        locked, alert;
  };
  const std::vector<Words> languages = {
      {"de",
       "14.11.23 22:13",
       {"Konto verbinden"},
       {"Browser", "fortfahren"},
       {"Anna Beispiel", "books.belvane.test"},
       {"Fehlgeschlagen"},
       {"auswählen", "„Abgleichen“"},
       {"Übergeben"},
       {"gesperrt", "entsperren"},
       {"Drucker entfernen", "nicht übergeben", "gelöscht", "erneut"}},
      {"en",
       "11/14/23 10:13 PM",
       {"Connect your account"},
       {"browser", "continue"},
       {"Anna Beispiel", "books.belvane.test"},
       {"Failed"},
       {"select the job", "“Reconcile”"},
       {"Delivered"},
       {"locked", "unlock"},
       {"Remove printer", "not delivered", "deleted", "again"}},
  };
  // The run's language; its locale must be the language's, which the date checks.
  const QString language = qEnvironmentVariable("BV_SHOT_LANGUAGE", q("de"));
  bool ran = false;
  for (const Words& words : languages) {
    if (language != q(words.language)) continue;
    ran = true;
    SCOPED_TRACE(words.language);
    QFile file(QString(BV_LOCALES_DIR "/%1.json").arg(words.language));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    build(Json::parse(file.readAll().toStdString()));
    const std::string lang = words.language;
    auto has = [&](const QString& text, const std::vector<const char*>& wanted, const char* what) {
      for (const char* w : wanted)
        EXPECT_TRUE(text.contains(QString::fromUtf8(w)))
            << what << ": \"" << text.toStdString() << "\" lacks \"" << w << "\"";
    };
    auto shoot = [&](const char* name) {
      QApplication::processEvents();
      EXPECT_TRUE(
          app->window->grab().save(dir + QString("/%1-%2.png").arg(q(name), q(words.language))))
          << name;
    };
    auto outcomeOf = [&](int r) { return cell(r, 1); };

    setState(Json{{"type", "state"}, {"connected", false}, {"queue", true}});
    has(app->status->text(), words.notConnected, "not connected");
    EXPECT_TRUE(app->connect->isVisible() && app->connect->isEnabled());
    shoot("not-connected");

    setState(Json{{"type", "state"}, {"connected", false}, {"busy", true}, {"queue", true}});
    has(app->status->text(), words.signingIn, "signing in");
    shoot("signing-in");

    const Json delivered = row("a", "Rechnung 2024-117.pdf", 1.7e12, "delivered");
    Json doc = connectedWith({delivered});
    doc["account"] = "Anna Beispiel";
    doc["target"] = "books.belvane.test";
    setState(doc);
    has(app->status->text(), words.connected, "connected");
    // Qt 6.8 puts a narrow no-break space before AM/PM where 6.4 puts a space.
    EXPECT_EQ(cell(0, 0).replace(QChar(0x202f), QChar(' ')).toStdString(),
              std::string(words.date) + " \u00b7 Rechnung 2024-117.pdf");
    shoot("connected");

    doc["jobs"] = {row("b", "Angebot Mai.pdf", 1.7001e12, "failed"), delivered};
    doc["code"] = "SERVICE_UNREACHABLE";
    setState(doc);
    has(outcomeOf(0), words.failedRow, "failed row");
    EXPECT_TRUE(app->status->text().contains(q("(SERVICE_UNREACHABLE)")));
    shoot("failed-row");

    doc["jobs"] = {row("c", "Lieferschein.pdf", 1.7002e12, "uncertain"),
                   row("b", "Angebot Mai.pdf", 1.7001e12, "failed"), delivered};
    doc["code"] = "RECONCILE_REQUIRED";
    setState(doc);
    has(app->status->text(), words.uncertain, "uncertain status");
    has(outcomeOf(0), words.uncertain, "uncertain row");
    EXPECT_FALSE(app->reconcile->isEnabled());
    clickRow(0);
    EXPECT_TRUE(app->reconcile->isEnabled());
    shoot("uncertain-row");

    doc["jobs"][0]["outcome"] = "delivered";
    doc.erase("code");
    setState(doc);
    has(outcomeOf(0), words.reconciled, "reconciled");
    has(app->status->text(), words.connected, "reconciled");
    shoot("reconciled");

    app->locked = true;
    app->refresh();
    has(app->status->text(), words.locked, "locked");
    EXPECT_EQ(rows(), 0);
    shoot("locked");
    app->locked = false;
    app->refresh();

    bool seen = false;
    QString alertText;
    answerNextMessageBox(
        [&](QMessageBox* box) {
          QApplication::processEvents();
          alertText = box->text() + q("\n") + box->informativeText();
          for (QAbstractButton* b : box->buttons()) alertText += q("\n") + b->text();
          EXPECT_TRUE(
              box->grab().save(dir + QString("/removal-alert-%1.png").arg(q(words.language))));
          QTest::keyClick(box, Qt::Key_Escape);
        },
        seen);
    click(app->remove);
    ASSERT_TRUE(seen);
    has(alertText, words.alert, "removal alert");
  }
  EXPECT_TRUE(ran) << "no words for BV_SHOT_LANGUAGE=" << language.toStdString();
}

}  // namespace
}  // namespace bv::agent

int main(int argc, char** argv) {
  // Fonts and widgets need the application object, so it exists before the font check and the
  // tests.
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  // Without a real font Qt draws empty boxes and every ink check would fail
  // for the wrong reason.
  const QFont font = QApplication::font();
  if (!QFontMetrics(font).inFont(QChar('A')) || QFontInfo(font).family().isEmpty()) {
    std::cerr << "no usable font for Qt: install fonts-dejavu-core\n";
    return 1;
  }
  bv::agent::setSessionSource(&bv::agent::session());
  return RUN_ALL_TESTS();
}
