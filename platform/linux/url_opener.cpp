#include "url_opener.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "belvane/contracts.h"

namespace bv::platform {

bool DesktopUrlOpener::open(const std::string& url) {
  // The opener reads a leading "-" as one of its options, not as a URL.
  if (url.empty() || url.front() == '-') return false;
  const auto program = bv::contract::kUrlOpener;
  // An argument vector, no shell: nothing in the URL is ever interpreted.
  return QProcess::startDetached(
      QString::fromUtf8(program.data(), static_cast<qsizetype>(program.size())),
      {QString::fromStdString(url)});
}

}  // namespace bv::platform
