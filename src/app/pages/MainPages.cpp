#include "app/pages/MainPages.h"

#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

void fill(Page& page, const char* title, const char* text) {
  addSection(page.content, utf8_to_wide(title));
  addHint(page.content, utf8_to_wide(text));
}

}  // namespace

AccountPage::AccountPage() { fill(*this, "账号", "登录后可在多台设备间同步设备列表。"); }

}  // namespace kelvaron
