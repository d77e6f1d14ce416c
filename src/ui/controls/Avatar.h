// The avatar (a name's initials on a disc or rounded square coloured from
// the name, with an optional status dot) and the alert banner (a tone icon,
// a title and an optional detail on a soft tone-coloured card).
//
// Window thread only, like every widget.
#pragma once

#include <dwrite.h>
#include <wrl/client.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/widget/Widget.h"

namespace ui {

// The text drawn on an avatar: one initial below 28 DIPs, two from 28 on;
// "?" for a blank name. Counts and cuts whole code points.
std::wstring avatarInitials(std::wstring_view name, float size);
// The tone an avatar of this name is drawn in (never the info tone): the same
// name gets the same colour in every window and run.
int avatarTone(std::wstring_view name);

class Avatar : public Widget {
 public:
  Avatar(std::wstring avatarName, float avatarSize);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;

  std::wstring name;
  float size;
  bool square = false;
  bool showStatus = false;
  int status = 3;  // success
};

constexpr float kAlertTextLeft = 42;
constexpr float kAlertMinTextWidth = 40;

class Alert : public Widget {
 public:
  Alert(int alertTone, std::wstring alertTitle, std::wstring alertDetail);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;

  int tone;
  std::wstring title;
  std::wstring detail;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> titleLayout;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> detailLayout;
  float titleHeight = 0;
};

}  // namespace ui
