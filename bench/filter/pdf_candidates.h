// The two PDF libraries the filter could use, each asked the filter's question:
// does the document open without a password and have a first page?
#pragma once

#include <cstddef>

namespace bvbench {

// The filter's own test (qpdf).
bool qpdfAccepts(const char* data, std::size_t size);
// poppler-cpp trusting the page count it reports.
bool popplerAcceptsByCount(const char* data, std::size_t size);
// poppler-cpp that also makes the first page object.
bool popplerAcceptsFirstPage(const char* data, std::size_t size);
// Replaces poppler's process-wide error printer with one that drops the text.
void silencePoppler();

}  // namespace bvbench
