// The per-window object that turns one Win32 window into a widget surface.
//
// It owns the root widget and the stack of overlay layers; keeps the client
// rectangle in DIPs, the layout context, the hover, capture and focus widgets,
// the animation list and the pending widget timers; lays out, paints and
// hit-tests the trees; routes input (HostInput.cpp); keeps the layer stack
// (HostLayers.cpp) and, through the layers' own files, the menus, dialogs,
// toasts and tooltip card (ui/layers/HostLayerOpeners.cpp, HostTopLayers.cpp);
// and protects itself against being destroyed from inside
// its own event handling: every operation that calls into widget code holds
// a HostRef, and a Host the window released meanwhile is freed when the last
// reference goes.
//
// Used only on its window's thread; re-entrancy is guarded by the dispatch
// count, not a lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/draw/Geometry.h"
#include "ui/draw/TextStyles.h"
#include "ui/widget/Widget.h"

namespace ui {

class Dialog;
class Menu;
class Overlay;
class Painter;
class Surface;
class ToastStack;
class Tooltip;
struct ContextMenuEvent;
struct DialogOptions;
struct MenuItem;
enum class MenuPlacement : int;

constexpr UINT_PTR kAnimationTimerId = 23809;  // 0x5D01: animation frames
constexpr UINT_PTR kDueTimerId = 23810;        // 0x5D02: widget timers and the tooltip delay
constexpr double kTooltipDelayMs = 500;
// A point grown by this on every side is what RevealWidget scrolls into view.
constexpr float kRevealMargin = 16.0f;

enum FocusReason : int { FocusByMouse = 0, FocusByKeyboard = 1, FocusByProgram = 2 };

class Host;

// A dispatch reference: the Host stays alive while one is held.
class HostRef {
 public:
  explicit HostRef(Host* host);
  ~HostRef();
  HostRef(const HostRef&) = delete;
  HostRef& operator=(const HostRef&) = delete;
  Host* get() const { return host_; }

 private:
  Host* host_;
};

struct DueTimer {
  Widget* widget = nullptr;
  double due = 0;
  uint64_t sequence = 0;  // order of scheduling; a tick runs only earlier ones
};

class Host {
 public:
  using ShowTooltipHandler = std::function<bool(const std::wstring& text, const Rect& rect)>;
  using HideTooltipHandler = std::function<void()>;

  Host(HWND window, Surface* windowSurface);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Releases a Host its window no longer holds: freed now, or, inside a
  // dispatch, made harmless and freed by the last HostRef.
  static void Release(Host* host);

  // Installs the root (a previous one is destroyed), updates the input-method
  // context, marks the layout dirty and repaints.
  void SetRoot(std::unique_ptr<Widget> newRoot);

  // --- Layout, painting, hit testing ---
  void SetScale(float s);
  void UpdateLayout();
  void Paint(Painter& painter, const Rect& dirty);
  Widget* HitTest(Point windowPoint);
  MouseEvent MakeMouseEvent(Widget* w, Point windowPoint, int button, int clicks) const;
  // The client rectangle changed to (0, 0, width, height) DIPs.
  void SetClientRect(const Rect& rect);

  // --- Timers and tooltips ---
  bool OnTimer(UINT_PTR id);
  void ArmTimer();
  void ShowTooltip();
  void HideTooltip();
  void SetTooltipHandlers(ShowTooltipHandler show, HideTooltipHandler hide);

  // --- Focus and widget death ---
  void UpdateImeContext();
  void RefreshHover();
  void OnWidgetDestroyed(Widget* w);

  // --- Input routing (HostInput.cpp) ---
  void OnMouseMove(Point q);
  bool OnMouseDown(Point q, int button, int clicks);
  void OnMouseUp(Point q);
  void OnMiddleClick(Point q);
  bool OnWheel(Point q, float notches);
  void OnCaptureLost();
  void OnMouseLeave();
  bool OnKeyDown(int vk);
  bool OnKeyUp(int vk);
  bool OnChar(wchar_t ch);
  bool OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  bool OnContextMenu(Point q, bool fromKeyboard);
  void OnWindowFocus(bool focused);
  void SetFocus(Widget* w, int reason);
  void RevealWidget(Widget* w);
  void CollectFocusStops(Widget* w, std::vector<Widget*>& stops) const;

  // --- Toasts and the tooltip card (ui/layers/HostTopLayers.cpp) ---
  // They stand above every other layer: painted last, toasts hit first.
  void PlaceTopLayers();
  void PaintTopLayers(Painter& painter, const Rect& dirty);
  Widget* HitToasts(Point q);
  void ShowTooltipCard(const std::wstring& text, const Rect& rect);
  void HideTooltipCard();
  // Frees them where their classes are known, so that this file needs neither.
  struct TopLayerDelete {
    void operator()(ToastStack* stack) const;
    void operator()(Tooltip* tip) const;
  };

  // --- Layers (HostLayers.cpp) ---
  // Menus (ui/layers/HostLayerOpeners.cpp): each returns the new menu, or null when
  // there are no items (nothing opens).
  Menu* ShowMenu(std::vector<MenuItem> items, float x, float y, Widget* anchor, bool fromKeyboard);
  Menu* ShowContextMenu(std::vector<MenuItem> items, const ContextMenuEvent& e, Widget* anchor);
  Menu* ShowMenuBelow(std::vector<MenuItem> items, const Rect& anchorRect, Widget* anchor, bool fromKeyboard);
  Menu* OpenMenu(std::vector<MenuItem> items, MenuPlacement placement, const Rect& anchorRect, Widget* anchor,
                 bool fromKeyboard);
  Dialog* ShowDialog(DialogOptions options);
  void ShowToast(int tone, const std::wstring& text, bool force = false);
  void SetToastInset(std::function<float()> inset);
  void SetToastsSuppressed(bool suppressed);
  Overlay* PushLayer(std::unique_ptr<Overlay> layer);
  void RemoveLayer(Overlay* layer);
  void DismissPopups();
  void CloseAllLayers();
  void ReapClosedLayers();
  Overlay* TopPopup() const;
  Overlay* PopupAt(Point q) const;
  Widget* FocusScope() const;

  // --- Helpers for widgets and the window ---
  // A widget and every ancestor up to its root are enabled.
  static bool Reachable(const Widget* w);
  // From a hit widget up to the first that wants the mouse; may be null.
  static Widget* PointerTarget(Widget* hit);
  bool IsLive(const Overlay* layer) const;
  // The focus goes to nobody: old focus OnFocusChanged(false), focus null,
  // OnStateChanged, input-method context updated; focusVisible cleared when asked.
  void ClearFocus(bool clearFocusVisible);
  // Repaints the whole window without erasing, unless dead.
  void Repaint();
  // Repaints a rectangle in window DIPs, rounded outwards to whole pixels.
  void InvalidateWindowRect(const Rect& r);
  void RegisterAnimation(Widget* w);
  void ScheduleWidgetTimer(Widget* w, int ms);

  HWND hwnd;
  Surface* surface;
  TextStyles textStyles;
  float scale = 1.0f;
  LayoutContext layoutContext;
  Rect clientRect;
  bool layoutDirty = true;
  bool tearingDown = false;
  bool dead = false;
  int dispatchDepth = 0;
  std::unique_ptr<Widget> root;
  std::vector<std::unique_ptr<Overlay>> layers;
  std::unique_ptr<ToastStack, TopLayerDelete> toastStack;
  bool toastsSuppressed = false;
  int toastInsetSet = 0;
  std::function<float()> toastInset;
  std::unique_ptr<Tooltip, TopLayerDelete> tooltipLayer;
  Widget* hover = nullptr;
  Widget* capture = nullptr;
  Widget* focus = nullptr;
  bool focusVisible = false;
  bool windowFocused = false;
  bool active = true;
  bool mouseInside = false;
  Point lastMouse{-1, -1};
  Widget* tooltipTarget = nullptr;
  double tooltipDue = 0;
  ShowTooltipHandler showTooltipHandler;
  HideTooltipHandler hideTooltipHandler;
  bool tooltipShown = false;
  int tooltipGeneration = 0;
  std::vector<Widget*> animations;
  unsigned animationInterval = 0;
  std::vector<DueTimer> dueTimers;

 private:
  void PaintWidget(Widget* w, Painter& p, const Rect& dirty);
  void SetHover(Widget* w);
  void MoveFocus(Widget* w, int reason, bool reveal);
  unsigned SmallestInterval() const;
  void ReapNow();
  friend class HostRef;
  uint64_t nextTimerSequence_ = 0;
  bool reapPending_ = false;  // a reap was asked for inside a nested dispatch
};

}  // namespace ui
