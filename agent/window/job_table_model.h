// The job table's data source: every answer comes from PrinterApp, which
// owns the rows. Once the agent is gone (the window may be torn down after
// it) the table is empty.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <array>
#include <string_view>

#include "belvane/contracts.h"

namespace bv::agent {

class PrinterApp;

// The table's columns, in order: the job row key shown, the catalogue key of
// the title, the width in logical pixels.
struct JobColumn {
  std::string_view identifier;
  std::string_view titleKey;
  int width;
};
inline constexpr std::array<JobColumn, 2> kJobColumns{{
    {contract::kColumnName, contract::kTextJobs, 266},
    {contract::kColumnOutcome, contract::kTextHelpTroubleshooting, 290},
}};

class JobTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  JobTableModel(const PrinterApp& app, QObject* parent);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The rows have been replaced: views drop what they showed and ask again.
  void reload();

 private:
  QPointer<const PrinterApp> app_;
};

}  // namespace bv::agent
