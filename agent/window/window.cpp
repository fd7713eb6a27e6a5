// The status window on Qt Widgets. Lengths are in logical pixels, taking one
// point of the window's design as one logical pixel (the standard scaling);
// font sizes stay in points.
#include <QAbstractItemView>
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "window/job_table_model.h"
#include "window/window_rules.h"

namespace bv::agent {

namespace c = bv::contract;

namespace {

constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 400;
constexpr int kMargin = 18;
constexpr int kSpacing = 12;
constexpr int kMinTableHeight = 100;
constexpr qreal kStatusPointSize = 15;
constexpr qreal kHeadingPointSize = 14;

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string key(std::string_view k) { return std::string(k); }

// The window has no parent widget; this child of the agent deletes it with
// the agent (unless someone already has).
class WindowKeeper : public QObject {
 public:
  WindowKeeper(QWidget* window, QObject* owner) : QObject(owner), window_(window) {}
  // The QPointer is null if the window was deleted earlier, and deleting null does nothing.
  ~WindowKeeper() override { delete window_.data(); }
  WindowKeeper(const WindowKeeper&) = delete;
  WindowKeeper& operator=(const WindowKeeper&) = delete;

 private:
  QPointer<QWidget> window_;
};

// Returns -1 without a table, a selection model or a selected row. The rule functions that take a
// row treat -1 as no row, so callers pass it on unchecked.
int selectedRow(const QTableView* table) {
  if (table == nullptr || table->selectionModel() == nullptr) return -1;
  const QModelIndexList rows = table->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.last().row();
}

}  // namespace

// ---- PrinterApp: the window -----------------------------------------------

QPushButton* PrinterApp::button(const std::string& titleKey, const std::string& identifier) {
  auto* made = new QPushButton(q(t(titleKey)), window);
  // The object name is more than a label: clicked() reads it back to tell the buttons apart and
  // sends it as the action.
  made->setObjectName(q(identifier));
  // With this as the context object, the connection ends when the agent is destroyed.
  QObject::connect(made, &QPushButton::clicked, this, [this, made] { clicked(made); });
  return made;
}

void PrinterApp::buildWindow() {
  if (window != nullptr) return;  // built once; a second call would orphan the first

  // Closing only hides it: show() watches its close event for windowWillClose.
  window = new QWidget;
  new WindowKeeper(window, this);
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
  window->setWindowTitle(q(key(c::kDisplayName)));
  window->resize(kWindowWidth, kWindowHeight);
  // Closing only hides it; Ctrl+Q quits, as the launcher entry's Quit does.
  QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window), &QShortcut::activated,
                   this, [this] {
                     if (services_.quit) services_.quit();
                   });

  status = new QLabel(q(t(key(c::kTextStarting))), window);
  status->setObjectName(QStringLiteral("status"));
  status->setWordWrap(true);
  // Its text carries the runtime's "account", "target" and "code", which are
  // the service's words: shown as they are, never as markup.
  status->setTextFormat(Qt::PlainText);
  status->setTextInteractionFlags(Qt::NoTextInteraction);
  QFont statusFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  statusFont.setPointSizeF(kStatusPointSize);
  statusFont.setWeight(QFont::Medium);
  status->setFont(statusFont);

  connect = button(key(c::kTextConnect), key(c::kButtonConnect));
  history = button(key(c::kTextRecovery), key(c::kButtonHistory));
  reconcile = button(key(c::kTextReconcile), key(c::kButtonReconcile));
  remove = button(key(c::kTextRemove), key(c::kButtonRemove));

  auto* buttonRow = new QWidget(window);
  buttonRow->setObjectName(QStringLiteral("buttonRow"));
  auto* rowLayout = new QHBoxLayout(buttonRow);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->addWidget(connect);
  rowLayout->addWidget(history);
  rowLayout->addWidget(reconcile);

  auto* heading = new QLabel(q(t(key(c::kTextJobs))), window);
  heading->setObjectName(QStringLiteral("heading"));
  QFont headingFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  headingFont.setPointSizeF(kHeadingPointSize);
  headingFont.setBold(true);
  heading->setFont(headingFont);

  table = new QTableView(window);
  table->setObjectName(QStringLiteral("jobs"));
  model_ = new JobTableModel(*this, table);
  table->setModel(model_);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Arrows move between rows; Tab goes on to the next control.
  table->setTabKeyNavigation(false);
  table->verticalHeader()->hide();
  for (std::size_t i = 0; i < kJobColumns.size(); ++i)
    table->setColumnWidth(static_cast<int>(i), kJobColumns[i].width);
  table->setAccessibleName(q(t(key(c::kTextJobs))));
  // The table is its own scroll area: vertical scroller and a bezel border.
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table->setFrameShape(QFrame::StyledPanel);
  table->setMinimumHeight(kMinTableHeight);
  QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                   [this] { tableViewSelectionDidChange(); });

  // The main stack: status and table span its width, the rest keep their own
  // width at the leading edge; the table takes up any height the window gains.
  auto* stack = new QVBoxLayout(window);
  stack->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  stack->setSpacing(kSpacing);
  stack->addWidget(status);
  stack->addWidget(buttonRow, 0, Qt::AlignLeft);
  stack->addWidget(heading, 0, Qt::AlignLeft);
  stack->addWidget(table, 1);
  stack->addWidget(remove, 0, Qt::AlignLeft);

  // Focus follows the layout, top to bottom, whatever order the widgets were made in.
  QWidget::setTabOrder(connect, history);
  QWidget::setTabOrder(history, reconcile);
  QWidget::setTabOrder(reconcile, table);
  QWidget::setTabOrder(table, remove);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

// Anything but an array counts as no rows, which matches what cellText accepts.
int PrinterApp::numberOfRowsInTableView() const {
  return jobs.is_array() ? static_cast<int>(jobs.size()) : 0;
}

std::string PrinterApp::tableViewObjectValue(const std::string& column, int row) const {
  return cellText(jobs, column, row, [this](const std::string& k) { return t(k); });
}

void PrinterApp::tableViewSelectionDidChange() { updateSelection(); }

// Runs on each selection change and at the end of refresh, because a new state or lock can change
// the answer while the selection stays the same. The button is null until buildWindow has made it.
void PrinterApp::updateSelection() {
  if (reconcile == nullptr) return;
  reconcile->setEnabled(reconcileEnabled(state, locked, jobs, selectedRow(table)));
}

void PrinterApp::refresh() {
  if (window == nullptr) return;

  const std::optional<Json> remembered = operationIdAt(jobs, selectedRow(table));
  if (followRows(jobs, jobList(state, locked))) {
    model_->reload();
    if (remembered) {
      const int row = rowOfOperation(jobs, *remembered);
      if (row >= 0)
        table->selectionModel()->setCurrentIndex(
            model_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
  }

  const WindowView view =
      decide(state, locked, runtimeReady, [this](const std::string& k) { return t(k); });
  status->setText(q(view.statusText));
  connect->setHidden(view.connectHidden);
  connect->setEnabled(view.connectEnabled);
  history->setEnabled(view.historyEnabled);
  remove->setHidden(view.removeHidden);
  remove->setEnabled(view.removeEnabled);

  updateSelection();
}

void PrinterApp::clicked(QPushButton* sender) {
  if (sender == nullptr) return;
  const std::string id = sender->objectName().toStdString();

  if (id == c::kButtonRemove) {
    QMessageBox confirmation(window);
    confirmation.setWindowTitle(q(key(c::kDisplayName)));
    confirmation.setTextFormat(Qt::PlainText);
    confirmation.setText(q(t(key(c::kTextRemove))));
    confirmation.setInformativeText(q(t(key(c::kTextDrainExplanation))));
    QPushButton* proceed =
        confirmation.addButton(q(t(key(c::kTextRemove))), QMessageBox::AcceptRole);
    QPushButton* cancel =
        confirmation.addButton(q(t(key(c::kTextCancel))), QMessageBox::RejectRole);
    confirmation.setDefaultButton(proceed);
    confirmation.setEscapeButton(cancel);
    confirmation.exec();
    if (confirmation.clickedButton() != proceed) return;
  }

  Json message = {{key(c::kKeyType), key(c::kTypeControl)}, {key(c::kKeyAction), id}};
  if (id == c::kButtonReconcile) {
    if (std::optional<Json> operation = operationIdAt(jobs, selectedRow(table)))
      message[key(c::kKeyOperationId)] = std::move(*operation);
  }
  checkSession();
  write(message);
}

}  // namespace bv::agent
