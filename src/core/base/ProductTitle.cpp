#include "core/base/ProductTitle.h"

#include "core/base/Text.h"

namespace kelvaron {

std::wstring product_title(const std::wstring& templ) {
  // The same name with_product_name fills in, then the product word.
  const std::wstring title = with_product_name(L"%1") + L" Kelvaron";
  return format_text(templ, &title, 1);
}

}  // namespace kelvaron
