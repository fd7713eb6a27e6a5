#include "pdfcheck.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <set>
#include <string_view>
#include <vector>

namespace bv::filter {
namespace {

// Bounds for the page-tree walk: enough for any real document, small enough
// that a hostile tree cannot make the filter spin.
constexpr int kMaxDepth = 64;
constexpr int kMaxNodes = 100'000;

// Where PDF readers look for the end-of-file marker: within the last 1,024 bytes.
constexpr std::size_t kEndWindow = 1'024;
constexpr std::string_view kEndMarker = "%%EOF";

// A damaged document opens when qpdf can repair it and it is whole: its end
// is there. qpdf 12 also rebuilds a document cut short from what it finds
// (qpdf 11 refuses it), so without this the verdict on a part of a document
// would depend on the qpdf the filter was built with.
bool isWhole(std::string_view bytes) {
  const std::size_t from = bytes.size() > kEndWindow ? bytes.size() - kEndWindow : 0;
  return bytes.substr(from).find(kEndMarker) != std::string_view::npos;
}

bool isPageTree(QPDFObjectHandle node) {
  return node.isDictionary() && node.getKey("/Kids").isArray();
}

// A first real page: a leaf dictionary reached from the root's /Pages, with
// each indirect node visited at most once so that a tree referring to itself
// ends the walk instead of looping.
bool hasFirstPage(QPDFObjectHandle pages) {
  struct Frame {
    QPDFObjectHandle kids;
    int next;
  };
  std::set<QPDFObjGen> seen;
  std::vector<Frame> stack;
  int nodes = 0;
  if (!isPageTree(pages)) return false;
  if (pages.isIndirect()) seen.insert(pages.getObjGen());
  stack.push_back({pages.getKey("/Kids"), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.kids.getArrayNItems()) {
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
    if (++nodes > kMaxNodes) return false;
    if (!kid.isDictionary()) continue;
    if (kid.isIndirect() && !seen.insert(kid.getObjGen()).second) continue;
    if (isPageTree(kid)) {
      if (static_cast<int>(stack.size()) >= kMaxDepth) return false;
      stack.push_back({kid.getKey("/Kids"), 0});
      continue;
    }
    QPDFObjectHandle type = kid.getKey("/Type");
    if (type.isNull() || type.isNameAndEquals("/Page")) return true;
  }
  return false;
}

// Under the filter's address cap only a hostile document runs out of memory.
// qpdf 11 gives up on it; qpdf 12 may note the failure as a warning and read
// around the data it could not decode: either way the document is refused.
bool ranOutOfMemory(QPDF& pdf) {
  for (const QPDFExc& warning : pdf.getWarnings())
    if (std::string_view(warning.what()).find("std::bad_alloc") != std::string_view::npos)
      return true;
  return false;
}

}  // namespace

PdfVerdict checkPdf(const char* data, std::size_t size) {
  if (size < 5 || std::string_view(data, 5) != "%PDF-") return PdfVerdict::NotPdf;
  if (!isWhole(std::string_view(data, size))) return PdfVerdict::NotPdf;
  try {
    QPDF pdf;
    // The filter's only output is its one ERROR: line; the library says nothing.
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    pdf.setLogger(logger);
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("document", data, size);
    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    QPDFObjectHandle count = pages.getKey("/Count");
    const bool paged = count.isInteger() && count.getIntValue() > 0 && hasFirstPage(pages);
    if (ranOutOfMemory(pdf)) return PdfVerdict::NotPdf;
    return paged ? PdfVerdict::Ok : PdfVerdict::NoPages;
  } catch (const QPDFExc& e) {
    return e.getErrorCode() == qpdf_e_password ? PdfVerdict::Locked : PdfVerdict::NotPdf;
  } catch (const std::exception&) {
    // std::bad_alloc too: under the filter's address cap a hostile document
    // runs out of memory long before a real one could.
    return PdfVerdict::NotPdf;
  }
}

}  // namespace bv::filter
