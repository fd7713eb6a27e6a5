/*
 * Answers whether a PDF in memory can be used, by one path through qpdf and two through poppler.
 * Both poppler checks want "%PDF-" at offset 0 before they open anything, then share one opener
 * that yields null for a locked or unreadable document. They differ in the last step: one believes
 * the page count, the other also has to build page 0.
 */
#include "pdf_candidates.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <limits>
#include <memory>

#include "pdfcheck.h"

namespace bvbench {
namespace {

std::unique_ptr<poppler::document> openPoppler(const char* data, std::size_t size) {
  // poppler takes the length as an int: 2,147,483,648 bytes would not fit, so such a document is
  // refused before the cast.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!doc || doc->is_locked()) return nullptr;
  return doc;
}

}  // namespace

bool qpdfAccepts(const char* data, std::size_t size) {
  return bv::filter::checkPdf(data, size) == bv::filter::PdfVerdict::Ok;
}

bool popplerAcceptsByCount(const char* data, std::size_t size) {
  if (size < 5 || std::string_view(data, 5) != "%PDF-") return false;
  const auto doc = openPoppler(data, size);
  return doc && doc->pages() > 0;
}

bool popplerAcceptsFirstPage(const char* data, std::size_t size) {
  if (size < 5 || std::string_view(data, 5) != "%PDF-") return false;
  const auto doc = openPoppler(data, size);
  if (!doc || doc->pages() <= 0) return false;
  const std::unique_ptr<poppler::page> page(doc->create_page(0));
  return page != nullptr;
}

void silencePoppler() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

}  // namespace bvbench
