// Whether the document is a PDF that opens without a password and has a page.
#pragma once

#include <cstddef>

namespace bv::filter {

enum class PdfVerdict { Ok, NotPdf, Locked, NoPages };

PdfVerdict checkPdf(const char* data, std::size_t size);

}  // namespace bv::filter
