// kelvaron::RemoteView, the child window that shows one remote session's
// picture and takes the local mouse and keyboard for it. The session engine's
// presenter draws into the window from the engine thread; the view never
// draws the picture itself. It turns window messages into the engine's input
// calls, keeps the zoom and pan of the picture, shows the host's pointer shape
// as the local cursor and tells its owner about hot keys, dropped files,
// relative mouse mode, zoom and hover through its callbacks.
//
// The view and the presenter place the picture with the same rule
// (fit_rect) from the same published view size, zoom and pan, so that what
// is drawn and what is clicked agree.
//
// Split by concern:
//   RemoteView.cpp        window, geometry, engine publishing, relative mode, messages
//   RemoteViewCursor.cpp  the local cursor made from the host's shape
//   RemoteViewInput.cpp   pointer, wheel, keys, edge panning, dropped files
//
// UI thread only. The engine's thread reads only what the engine's setters
// store (view size, transform, repaint request, pointed-at position).
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/session/CursorConfine.h"
#include "engine/session/SessionTypes.h"
#include "media/present/FitRect.h"

namespace kelvaron {

class SessionEngine;

inline constexpr wchar_t kRemoteViewClass[] = L"KelvaronRemoteView";
constexpr UINT_PTR kEdgePanTimer = 29441;
constexpr UINT kEdgePanMs = 16;
constexpr float kEdgePanZoneDip = 24;   // also the inner margin of the host cursor
constexpr float kEdgePanSpeedDip = 18;  // per tick at the view's edge
constexpr float kResizeBorderDip = 8;   // left to the top-level window
constexpr float kMinZoom = 0.25f;
constexpr float kMaxZoom = 8.0f;
constexpr size_t kMaxDropPath = 32768;  // characters of one dropped path
constexpr uint32_t kTidyKey = 0xE8;     // sent down and up in place of a key kept local

// Mouse-button bits of the engine's pointer reports.
constexpr uint32_t kButtonLeft = 1;
constexpr uint32_t kButtonRight = 2;
constexpr uint32_t kButtonMiddle = 4;
constexpr uint32_t kButtonX1 = 8;
constexpr uint32_t kButtonX2 = 16;

// Why relative mouse mode was refused.
enum RelativeRefusal : int { kRefusedViewOnly = 0, kRefusedNoFocus = 1, kRefusedNoRawInput = 2 };

class RemoteView {
 public:
  RemoteView() = default;
  ~RemoteView() { destroy(); }
  RemoteView(const RemoteView&) = delete;
  RemoteView& operator=(const RemoteView&) = delete;

  // ---- Callbacks, raised on the UI thread; any may be empty.
  // The pointer touched the top edge while the session window is full screen or mini.
  std::function<void()> onTopEdge;
  // Paths and the drop point in host coordinates (-1, -1 with no picture shown).
  std::function<void(const std::vector<std::wstring>&, float, float)> onFilesDropped;
  std::function<void(int)> onHotKey;  // slot 1..8
  std::function<void(bool)> onRelativeChanged;
  std::function<void(int)> onRelativeRefused;  // RelativeRefusal
  std::function<void(float)> onZoomChanged;    // 0 = fit; on every zoom or pan change
  std::function<void(float)> onWheelZoom;      // after a Ctrl+wheel step
  std::function<void(bool)> onHover;           // the pointer entered or left the view

  // ---- State. The owner writes the settings below directly (see the
  // operations for what must follow some of them).
  SessionEngine* engine = nullptr;  // not owned; null drops all input
  HWND window = nullptr;
  int frameWidth = 0;  // the decoded picture, pixels
  int frameHeight = 0;
  // The part of the host picture this view shows (fractions) and the whole
  // captured desktop in host pixels (0 when the view shows all of it).
  float sourceX = 0, sourceY = 0, sourceWidth = 1, sourceHeight = 1;
  int spanWidth = 0, spanHeight = 0;
  bool extra = false;  // the view of an extra display window
  uint32_t buttons = 0;
  float lastX = 0.5f, lastY = 0.5f;  // host coordinates last pointed at
  bool keyForwarding = true;         // off while the keyboard grab sends the keys
  bool cursorShapes = false;         // see setCursorShapes
  HCURSOR cursorHandle = nullptr;
  CursorImage cursorImage;
  int pointerMode = 0;  // 2: the local pointer is hidden over the picture
  bool scaleCursor = false;
  float lastCursorScale = 1;
  float zoom = 0;  // 0 fit, else 0.25..8 screen pixels per picture pixel
  float panX = 0, panY = 0;
  bool edgePanArmed = false;
  bool relative = false;
  uint32_t swallowedKey = 0;  // a kept-local key whose release also stays local
  bool tracking = false;
  bool viewOnly = false;
  bool fullOrMini = false;
  bool pictureShown = false;
  bool rawRegistered = false;
  int lastRawX = 0, lastRawY = 0;
  bool haveRawSample = false;

  // ---- Operations.
  // Creation failure leaves `window` null; the view then takes no input.
  void create(SessionEngine* session, HWND parent, bool extraView);
  // The window a presenter draws on: the view's surface (made on the first
  // call), or the view itself.
  HWND presentWindow();
  void destroy();
  void setZoom(float value);
  void setZoomPan(float value, float x, float y);
  void updateTransform();
  void publishSize();
  FitRectF pictureRect() const;
  bool toHost(float clientX, float clientY, float* outX, float* outY) const;
  void setRelativeMouse(bool on);
  void reclip();
  void centreCursor();
  void setCursorImage(const CursorImage& image);
  void applyOsCursor();
  // Off also destroys the current cursor.
  void setCursorShapes(bool on);

  // ---- Input handlers of the window procedure (RemoteViewInput.cpp).
  void onMouse(UINT message, WPARAM keyState, POINT client);
  LRESULT onWheel(WPARAM keyState, POINT screen, bool horizontal);
  bool onKey(UINT message, WPARAM virtualKey, LPARAM keyData);
  void edgePanTick();
  void onDropFiles(HDROP drop);
  void sendPointer(int32_t wheel, int32_t horizontalWheel);

  // The procedure of the window class.
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);

 private:
  LRESULT handle(UINT message, WPARAM wp, LPARAM lp);
  void onRawInput(HRAWINPUT input);
  bool onSetCursor();
  LRESULT hitTest(POINT screen) const;
  void paint();
  void leaveRelative();
  void clearPoint();
  SIZE clientSize() const;
  float dpiScale() const;
  void wheelZoom(int delta, POINT client);

  CursorConfine confine_;
};

// Applies the key map of the current key rules and sends the key.
void send_mapped_key(SessionEngine* engine, uint32_t virtualKey, bool down, bool extended, uint32_t scanCode);

}  // namespace kelvaron
