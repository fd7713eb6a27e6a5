// The job table's data source.
#include "window/job_table_model.h"

#include <string>

#include "app/printer_app.h"

namespace bv::agent {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

JobTableModel::JobTableModel(const PrinterApp& app, QObject* parent)
    : QAbstractTableModel(parent), app_(&app) {}

// In a flat table only the invalid root index has children, so a valid parent has no rows. app_ is
// a QPointer and becomes null when the agent is destroyed.
int JobTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !app_ ? 0 : app_->numberOfRowsInTableView();
}

int JobTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kJobColumns.size());
}

QVariant JobTableModel::data(const QModelIndex& index, int role) const {
  if (!app_ || (role != Qt::DisplayRole && role != Qt::ToolTipRole) || !index.isValid() ||
      index.column() < 0 || static_cast<std::size_t>(index.column()) >= kJobColumns.size())
    return {};
  const JobColumn& column = kJobColumns[static_cast<std::size_t>(index.column())];
  const QString text = q(app_->tableViewObjectValue(std::string(column.identifier), index.row()));
  if (role == Qt::DisplayRole) return text;
  // The whole text of a cell the column cuts short. Qt takes a tool tip that
  // looks like markup for markup, so it gets one of our own that shows the
  // text as it is (and wraps a long one).
  if (text.isEmpty()) return {};
  return QString(QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
                 QStringLiteral("</p>"));
}

// Row headers and other roles get Qt's default answer.
QVariant JobTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (!app_ || orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      static_cast<std::size_t>(section) >= kJobColumns.size())
    return QAbstractTableModel::headerData(section, orientation, role);
  return q(app_->t(std::string(kJobColumns[static_cast<std::size_t>(section)].titleKey)));
}

Qt::ItemFlags JobTableModel::flags(const QModelIndex& index) const {
  // Rows can be selected, never edited.
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// A reset also clears the selection in attached views, which is why PrinterApp::refresh notes the
// selected operation beforehand and selects it again afterwards.
void JobTableModel::reload() {
  beginResetModel();
  endResetModel();
}

}  // namespace bv::agent
