// The page a session window lays over the picture while its active pane
// connects, waits for the host's approval, needs verification, loads its
// first picture, lost its link or has ended: one centred column with a
// spinner or a round glyph, the title, the detail, the connection password
// field when the end asks for one, up to three buttons and a hint. The window
// owns one page and binds it to its active pane; the page reads the pane's
// stageText and refreshes every 250 ms while the view ticks.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>

#include "app/kit/Icons.h"
#include "app/session/SessionPane.h"
#include "ui/widget/Widget.h"

namespace ui {
class Spinner;
}

namespace kelvaron {

class ActionButton;
class Box;
class TextField;
class TextView;

constexpr float kStageColumnMaxDip = 420;
constexpr float kStageMarginDip = 20;
constexpr float kStageGlyphDip = 56;
constexpr float kStagePasswordDip = 280;
constexpr int kStageTickMs = 250;
constexpr size_t kStagePasswordMax = 32;

// The round glyph of a page: a tinted disc with its icon in the tone's colour.
class StageGlyph : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  Icon icon = kNoIcon;
  uint32_t tone = 0;  // 0 neutral, 1 information, 2 warning, 3 danger
};

class SessionStatePage : public ui::Widget {
 public:
  SessionStatePage();
  ~SessionStatePage() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  bool ClipsChildren() const override { return true; }
  bool OnKeyDown(const ui::KeyEvent& e) override;
  void OnTimer() override;

  // Binds the page to a pane (null: none) and shows its stage.
  void setPane(SessionPane* p);
  // Reads the bound pane's stage again.
  void refresh();
  // Gives the keyboard focus to the password field or the first button that
  // goes on; false when there is nothing to focus.
  bool focusField();
  // Runs a button's action.
  void runAction(uint32_t action);

  std::function<void()> onCancel;
  std::function<void(const std::wstring& password)> onSubmit;
  std::function<void()> onClose;
  std::function<void()> onRefresh;
  std::function<void()> onLogonPassword;
  std::function<void()> onDisconnect;

  SessionPane* pane = nullptr;
  StageView shownView;
  ui::Spinner* spinner = nullptr;
  StageGlyph* glyph = nullptr;
  TextView* title = nullptr;
  TextView* detail = nullptr;
  TextField* password = nullptr;
  Box* buttonRow = nullptr;
  ActionButton* buttons[3] = {nullptr, nullptr, nullptr};
  TextView* hint = nullptr;
  bool ticking = false;
  bool heldFocus = false;

 private:
  void apply(const StageView& view);
  bool focusInside() const;
  float contentHeight(const ui::LayoutContext& context, float width);
};

}  // namespace kelvaron
