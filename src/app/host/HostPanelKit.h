// Small pieces the host panel's files share.
#pragma once

#include <memory>
#include <string>

#include "app/kit/TextView.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

// Fixes three text styles as plain ints and adds text views through one helper; the parent
// receives the new view, and callers keep only a non-owning pointer.
constexpr int kPanelStyleBody = static_cast<int>(ui::TextStyle::Body);
constexpr int kPanelStyleLabel = static_cast<int>(ui::TextStyle::Label);
constexpr int kPanelStyleCaption = static_cast<int>(ui::TextStyle::Caption);

inline TextView* addPanelText(ui::Widget* parent, const std::wstring& text, int style, int ink) {
  return parent->Add(std::make_unique<TextView>(text, style, ink));
}

}  // namespace kelvaron
