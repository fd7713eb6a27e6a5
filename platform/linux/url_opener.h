// The desktop's URL opener.
#pragma once

#include <string>

#include "belvane/platform/desktop.h"

namespace bv::platform {

class DesktopUrlOpener : public UrlOpener {
 public:
  // Success means the opener was started. It is not waited for: it may wait
  // in turn for the browser, which would stall the main thread.
  bool open(const std::string& url) override;
};

}  // namespace bv::platform
