// The controller's window that shows the host's camera: kelvaron::CameraWindow,
// a toolkit window with a title bar and two pages, the stage
// (kelvaron::CameraStage: asking with its countdown, loading, the outcome)
// and the picture, a plain child window ("KelvaronCameraPicture") that GDI
// paints from the newest decoded JPEG, scaled to fit between black bars.
// The session pane drives it (SessionPaneCamera.cpp).
//
// UI thread only. Pictures are decoded in a task posted to the UI thread, at
// most one outstanding: pictures arriving before it runs replace the
// pending one, so only the newest is decoded.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/Box.h"
#include "app/kit/Icons.h"
#include "core/base/BitmapInfo.h"
#include "ui/window/Window.h"

namespace ui {
class Spinner;
}

namespace kelvaron {

class ActionButton;
class IconTile;
class TextView;
class TitleBar;

inline constexpr wchar_t kCameraWindowClass[] = L"KelvaronCamera";
inline constexpr wchar_t kCameraPictureClass[] = L"KelvaronCameraPicture";
constexpr int kCameraWindowWidthDip = 520;
constexpr int kCameraWindowHeightDip = 380;
constexpr int64_t kCameraAskMs = 30000;
constexpr int64_t kCameraNoAnswerMs = 28000;  // a refusal after this long reads as no answer
constexpr uint32_t kCameraMaxSide = 1920;

// The window's states.
enum CameraState : int32_t { kCameraNone = 0, kCameraAsking = 1, kCameraLive = 2, kCameraEnded = 3 };

// Where a picture of width × height goes in a client area: scaled to fit
// with its aspect kept (enlarged too), at least 1 × 1, centred.
RECT camera_picture_rect(int clientWidth, int clientHeight, uint32_t width, uint32_t height);

class CameraStage : public ui::Widget {
 public:
  CameraStage();
  ~CameraStage() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void OnTimer() override;

  void showAsking();
  void showLoading();
  void showOutcome(Icon icon, const std::wstring& title, const std::wstring& detail, bool retry);
  void tickCountdown();

  std::function<void()> onClose;
  std::function<void()> onRetry;
  Box* content = nullptr;
  ui::Spinner* spinner = nullptr;
  IconTile* iconTile = nullptr;
  TextView* titleText = nullptr;
  TextView* detailText = nullptr;
  TextView* hintText = nullptr;
  ActionButton* retryButton = nullptr;
  ActionButton* closeButton = nullptr;
  bool asking = false;
  int64_t askedAt = 0;
};

class CameraWindow : public ui::Window {
 public:
  CameraWindow();
  ~CameraWindow() override;

  bool createPicture(HWND ownerWindow, const std::wstring& windowTitle);
  void present();
  void setCaption();
  void setFrame(const std::string& jpeg);
  void takeFrame();
  void fitPicture();
  void showEnded(uint32_t reason, int64_t waitedMs);
  // Puts the window back in the asking state for a new request.
  void showAsking();
  // Once the host allowed: the loading page, or the picture when one is
  // already decoded.
  void showLive();
  // Paints the picture as the child window does, into any DC.
  void paintPicture(HDC dc, const RECT& client) const;

  // ui::Window.
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  void OnCloseRequested() override;
  void OnResized() override;
  ui::Color BackgroundColor() const override;

  static LRESULT CALLBACK pictureProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);

  std::function<void()> onClose;
  std::function<void()> onRetry;
  HWND ownerWindow = nullptr;
  HWND picture = nullptr;
  bool shownOnce = false;
  std::wstring windowTitle;
  int32_t state = kCameraNone;
  TitleBar* titleBar = nullptr;
  PageStack* pages = nullptr;
  CameraStage* stage = nullptr;
  ui::Widget* pictureSlot = nullptr;
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 0;
  std::string pending;
  bool decodeScheduled = false;
  std::shared_ptr<bool> alive;

 private:
  void showPicturePage();
  // Forgets the pending and decoded pictures and goes back to the stage.
  void dropPicture();
};

}  // namespace kelvaron
