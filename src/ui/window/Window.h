// The base of every top-level window of the interface: owns the Win32 window,
// its drawing Surface and its Host (event router, widget root, layer stack).
// A subclass supplies the widget tree through CreateContent. The window draws
// its own frame: no system caption or borders, the client area covers the
// whole window, an 8-DIP band along the edges resizes it and the subclass's
// caption widgets drag it.
//
// A window and its Host belong to the thread that created the HWND, the UI
// thread; all instance operations run there (the public ones check it in
// test builds, assert_ui_thread). Only the registry of live windows is shared
// between threads, under its own mutex; BroadcastRefreshTheme and SnapshotAll
// may be called from any thread.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/draw/Geometry.h"
#include "ui/draw/Surface.h"
#include "ui/widget/Host.h"

namespace ui {

class Painter;
class Widget;

constexpr wchar_t kDefaultWindowClass[] = L"UiWindow";
constexpr wchar_t kRefreshThemeMessage[] = L"ui.Window.RefreshTheme";
constexpr int kResizeBandDip = 8;
constexpr COLORREF kNoColor = 0xFFFFFFFF;

struct WindowOptions {
  const wchar_t* className = kDefaultWindowClass;
  std::wstring title;
  int width = 800;
  int height = 600;
  int minWidth = 0;
  int minHeight = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool toolWindow = false;
  bool topmost = false;
  bool noActivate = false;
  HWND owner = nullptr;
  HICON icon = nullptr;
  // The drawing reaches the window through GDI (a Direct2D DC target bound to
  // the paint DC) rather than a swap chain on the window. For windows with
  // child windows that others draw into with GDI: a swap chain on the parent
  // covers its children on some systems (Wine's X11 driver shows its GL
  // surface over them), while GDI keeps to the clipped paint region.
  bool gdiPresent = false;
};

class Window;

struct WindowEntry {
  Window* window = nullptr;
  HWND hwnd = nullptr;
  DWORD threadId = 0;
};

class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Virtual operations, in their slot order.
  virtual std::unique_ptr<Widget> CreateContent(Host& host) = 0;
  virtual bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  virtual void OnCloseRequested();
  virtual void OnDestroyed();
  virtual void OnResized();
  virtual void OnDpiChanged();
  virtual void OnActivated(bool active);
  virtual void PaintBackground(Painter& painter, const Rect& dirty);
  virtual Color BackgroundColor() const;

  // Creates the (hidden) window; false when the surface, the window or its
  // content cannot be made.
  bool Create(const WindowOptions& options);
  void BringToFront();
  void CenterOn(HWND reference);
  void SetSize(float widthDip, float heightDip);
  void SetBounds(int x, int y, float widthDip, float heightDip);
  void RefreshTheme();
  // Renders the current content into a PNG file; false on any failure.
  bool SnapshotToPng(const std::wstring& path);

  // Any thread: every live toolkit window refreshes its theme (other
  // threads' windows when their thread handles the posted message).
  static void BroadcastRefreshTheme();
  // Saves every live window of the calling thread into the folder as
  // "NN-<class>[-hidden].png"; the number of files written.
  static int SnapshotAll(const std::wstring& folder);
  static std::vector<WindowEntry> RegisteredWindows();
  static Window* Lookup(HWND hwnd, DWORD threadId);
  static UINT RefreshThemeMessage();

  HWND hwnd = nullptr;
  std::wstring className = kDefaultWindowClass;
  std::wstring title;
  int width = 800;
  int height = 600;
  int minWidth = 0;
  int minHeight = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool toolWindow = false;
  bool topmost = false;
  bool noActivate = false;
  HWND owner = nullptr;
  HICON icon = nullptr;
  Surface surface;
  std::unique_ptr<Host> host;
  std::vector<Widget*> captionWidgets;
  unsigned dpi = 96;
  float scale = 1.0f;
  int clientWidth = 0;
  int clientHeight = 0;
  float dipWidth = 0;
  float dipHeight = 0;
  bool trackingMouseLeave = false;
  bool repaintRetried = false;
  HBRUSH backgroundBrush = nullptr;
  COLORREF backgroundColorRef = kNoColor;
  COLORREF borderColorRef = kNoColor;

  static LRESULT CALLBACK StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
  void ApplyDpi(unsigned newDpi);
  void UpdateClientSize();
  LRESULT NonClientHitTest(LPARAM screenPoint);
  void UpdateBackgroundBrush();
  void UpdateBorderColor();
  void OnPaint();
  // Draws one whole pass (background, Host, border) into the surface's pass
  // target for the dirty rectangle in DIPs.
  void PaintPass(const Rect& dirty);

 private:
  static void RegisterWindow(Window* window, HWND hwnd);
  static void UnregisterWindow(Window* window);
  void ReleaseHost();
  bool OnCreate();
  void OnActivate(bool active, HWND other);
  void OnGetMinMaxInfo(MINMAXINFO* info);
  void OnSetCursor();
  // The point of a mouse message in window DIPs.
  Point ClientPoint(LPARAM lParam) const;
  Point ScreenToDip(LPARAM lParam) const;
};

// Converts a colour to a COLORREF, each channel rounded.
COLORREF ToColorRef(const Color& c);

}  // namespace ui
