// The product title that interface texts name with "%1": the Chinese product
// name, a blank and "Kelvaron". Any thread.
#pragma once

#include <string>

namespace kelvaron {

std::wstring product_title(const std::wstring& templ);

}  // namespace kelvaron
