// Whether the document is a PDF that opens without a password and has a page.
// It opens when it is whole (its end-of-file marker at its end) and qpdf reads
// it, repairing a damaged cross-reference table where it must.
#pragma once

#include <cstddef>

namespace bv::filter {

enum class PdfVerdict { Ok, NotPdf, Locked, NoPages };

PdfVerdict checkPdf(const char* data, std::size_t size);

}  // namespace bv::filter
