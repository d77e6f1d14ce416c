/*
 * Gives the settings page its starting content: one section title and one hint, converted from
 * UTF-8 and added to `content`.
 */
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

SettingsPage::SettingsPage() { fill(*this, "常规", "本机的连接、安全与外观设置。"); }

}  // namespace kelvaron
