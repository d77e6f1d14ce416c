// The drop-down selector: a 34-DIP field showing the chosen item (or a
// placeholder) with a chevron, opening a light-dismiss list layer under
// itself. The keyboard focus stays on the combo box while the list is open and
// the combo box drives the list with the arrow keys.
//
// Window thread only. The Host's layer stack owns the popup; the combo box and
// the popup forget each other when either goes first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Animation.h"
#include "ui/widget/Overlay.h"
#include "ui/widget/Widget.h"

namespace ui {

class ComboPopup;
class ListView;

constexpr float kComboHeight = 34;
constexpr float kComboDefaultMaxWidth = 240;
constexpr float kComboPopupMinWidth = 120;
constexpr int kComboPopupMaxRows = 8;
extern const wchar_t kComboPlaceholder[];

class ComboBox : public Widget {
 public:
  // A selection outside the items becomes -1.
  ComboBox(std::vector<std::wstring> choices, int selection = -1);
  ~ComboBox() override;

  // Closes the list without committing and replaces the items; a selection
  // past the end becomes -1 (onChanged is not called).
  void SetItems(std::vector<std::wstring> choices);
  // Nothing when already open, detached, disabled or empty.
  void OpenPopup();
  // With commit, the list's row becomes the selection (onChanged when it changed).
  void ClosePopup(bool commit);
  // Called by the popup's list when the user activates row a.
  void OnListActivate(int a);

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Paint(Painter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  int Cursor() const override { return kCursorHand; }
  void OnMouseDown(const MouseEvent& e) override;
  bool OnKeyDown(const KeyEvent& e) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;
  bool IsAnimating() const override;

  std::function<void(int)> onChanged;
  std::vector<std::wstring> items;
  int selected = -1;
  std::wstring placeholder = kComboPlaceholder;
  ComboPopup* popup = nullptr;
  Animation arrowAnimation;  // 0 closed, 1 open: turns the chevron
  Animation hoverAnimation;

 private:
  void Choose(int index);
};

class ComboPopup : public Overlay {
 public:
  // Made only by ComboBox::OpenPopup.
  ComboPopup(ComboBox* owner, const std::vector<std::wstring>& texts, int selection);
  ~ComboPopup() override;

  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  float InvalidateMargin() const override { return 21; }
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return false; }
  bool IsAnimating() const override { return fade.Running(); }
  float Opacity() const override { return fade.Value(); }
  void Place(const Rect& client) override;
  void Dismiss() override;
  void OnAnchorDestroyed() override { Close(); }
  void BeginFadeOut() override;

  ComboBox* combo;  // null once the combo box let go of it
  ListView* list = nullptr;
  Animation fade;
};

}  // namespace ui
