/*
 * Converts the system locale's UI languages from Qt strings to UTF-8 standard strings, keeping
 * Qt's order so that the most preferred stays first.
 */
#include <QLocale>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "belvane/platform/desktop.h"

namespace bv::platform {

std::vector<std::string> preferredLanguages() {
  const QStringList languages = QLocale::system().uiLanguages();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(languages.size()));
  for (const QString& language : languages) out.push_back(language.toStdString());
  return out;
}

}  // namespace bv::platform
