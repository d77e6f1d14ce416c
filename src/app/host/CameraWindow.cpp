/*
 * Carries a remote camera view from request to end. The session calls set the state and choose
 * what the stage says, while JPEG bytes go through setFrame, a posted takeFrame, the pixel buffer
 * and finally paintPicture. The page stack holds the stage at index 0 and an empty slot at index
 * 1; a native child window is laid over the slot and has to be moved, shown and hidden by hand. A
 * nonzero width and height mean that a decoded picture is held. createPicture must come first,
 * because it builds the widgets and the child window that the other calls use.
 */
#include "app/host/CameraWindow.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/kit/ShowInFront.h"
#include "app/kit/TextView.h"
#include "app/kit/TitleBar.h"
#include "app/shell/AppClock.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "media/jpeg/Jpeg.h"
#include "ui/controls/Status.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/Overlay.h"

namespace kelvaron {

namespace {

constexpr float kStageColumnDip = 360;
// The margin is the total for both sides. With 300 available the column is 260 wide, 20 free on
// each side; with 520 it stops at 360.
constexpr float kStageMarginDip = 40;
constexpr float kSlotHeightDip = 120;

// The picture page: a widget whose layout places the picture child window.
class Slot : public ui::Widget {
 public:
  explicit Slot(std::function<void()> placed) : onPlaced(std::move(placed)) {}
  ui::Size Measure(const ui::LayoutContext&, float availableWidth) override { return {availableWidth, kSlotHeightDip}; }
  void Layout(const ui::LayoutContext&) override {
    // The native child does not follow the toolkit's layout by itself, so each layout pass of the
    // slot repeats the placement.
    if (onPlaced) onPlaced();
  }
  std::function<void()> onPlaced;
};

bool register_picture_class() {
  // The static runs the registration once per process and keeps its result, so a failure is
  // remembered too and later calls do not retry.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CameraWindow::pictureProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kCameraPictureClass;
    // A class of this name that is already registered counts as success, since CreateWindowExW
    // finds the class by name.
    if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
    LOG_ERROR("camera window: RegisterClassExW failed %lu", GetLastError());
    return false;
  }();
  return registered;
}

TextView* stage_text(Box* column, int style, int ink) {
  TextView* t = column->Add(std::make_unique<TextView>(L"", style, ink));
  t->wrap = true;
  t->align = 1;
  return t;
}

}  // namespace

// The smaller of the two ratios makes the whole picture fit. For 1280 × 720 in a 520 × 340 area
// they are 0.472 and 0.406, so the picture becomes 520 × 292 with x = 0 and y = 24, leaving bars
// above and below. Zero or negative sizes give an empty rectangle and keep the division away from
// zero.
RECT camera_picture_rect(int clientWidth, int clientHeight, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || clientWidth <= 0 || clientHeight <= 0) return RECT{};
  const double scale = std::min(static_cast<double>(clientHeight) / height, static_cast<double>(clientWidth) / width);
  // Truncation could turn a very thin picture into nothing: 1920 × 1 in an area 100 wide would get
  // height 0 without the lower bound.
  const int w = std::max(1, static_cast<int>(scale * width));
  const int h = std::max(1, static_cast<int>(scale * height));
  const int x = (clientWidth - w) / 2;
  const int y = (clientHeight - h) / 2;
  return RECT{x, y, x + w, y + h};
}

// ---- CameraStage ----

CameraStage::CameraStage() {
  Box* column = Add(std::make_unique<Box>(Box::Vertical, 16, Box::Center));
  content = column;
  Box* top = column->Add(std::make_unique<Box>(Box::Vertical, 12, Box::Center));
  spinner = top->Add(std::make_unique<ui::Spinner>(2));
  iconTile = makeIconTile(top, Icon::Camera, 44);
  iconTile->visible = false;
  Box* texts = top->Add(std::make_unique<Box>(Box::Vertical, 6, Box::Stretch));
  titleText = stage_text(texts, static_cast<int>(ui::TextStyle::Subtitle), Ink::Text);
  detailText = stage_text(texts, static_cast<int>(ui::TextStyle::Body), Ink::Secondary);
  hintText = stage_text(texts, static_cast<int>(ui::TextStyle::Caption), Ink::Muted);
  Box* buttons = column->Add(std::make_unique<Box>(Box::Horizontal, 8, Box::Center));
  retryButton = buttons->Add(std::make_unique<ActionButton>(L"重新请求", ActionButton::Primary, kNoIcon, kNoIcon));
  retryButton->height = 30;
  retryButton->visible = false;
  retryButton->onClick = [this] {
    // The handler runs from a local copy, so the function object stays alive if the handler
    // replaces or clears onRetry. The close button does the same.
    std::function<void()> retry = onRetry;
    if (retry) retry();
  };
  closeButton = buttons->Add(std::make_unique<ActionButton>(L"关闭", ActionButton::Outline, kNoIcon, kNoIcon));
  closeButton->height = 30;
  closeButton->onClick = [this] {
    std::function<void()> close = onClose;
    if (close) close();
  };
}

CameraStage::~CameraStage() = default;

ui::Size CameraStage::Measure(const ui::LayoutContext& context, float availableWidth) {
  // Layout has to use this same width formula. Text wraps by width, so a different one there would
  // make the measured height wrong.
  const float width = std::max(0.0f, std::min(kStageColumnDip, availableWidth - kStageMarginDip));
  return {availableWidth, content->Measure(context, width).height + kStageMarginDip};
}

void CameraStage::Layout(const ui::LayoutContext& context) {
  const float width = std::max(0.0f, std::min(kStageColumnDip, Width() - kStageMarginDip));
  // Measured again at the final width, then capped to the stage so that the column is not centred
  // past its edges. Content 200 high in a 520 × 300 stage lands at left 80, top 50, right 440,
  // bottom 250.
  const float height = std::min(Height(), content->Measure(context, width).height);
  const ui::Rect r{(Width() - width) / 2, (Height() - height) / 2, (Width() + width) / 2, (Height() + height) / 2};
  content->bounds = ui::SnapToPixels(r, context.scale);
  content->Layout(context);
}

void CameraStage::OnTimer() { tickCountdown(); }

void CameraStage::showAsking() {
  asking = true;
  askedAt = app_now_ms();
  iconTile->SetVisible(false);
  spinner->SetVisible(true);
  spinner->spinning = true;
  titleText->setText(L"等待对方允许");
  detailText->setText(L"需对方在会话面板中允许");
  detailText->SetVisible(true);
  hintText->SetVisible(true);
  retryButton->SetVisible(false);
  closeButton->text = L"取消";
  closeButton->tooltip.clear();
  closeButton->MarkLayoutDirty();
  // Writes the first remaining time at once and starts the chain of timers; each tick schedules
  // the next.
  tickCountdown();
}

void CameraStage::tickCountdown() {
  // Neither showLoading nor showOutcome cancels a scheduled timer. A late tick ends here, without
  // changing the hint or scheduling another.
  if (!asking) return;
  const int64_t remaining = kCameraAskMs - (app_now_ms() - askedAt);
  if (remaining > 0) {
    // Seconds are rounded up, and the timer is set for the moment the shown number changes. With
    // 29500 ms left the text says 30 and the delay is 500 ms; at 29000 it says 29 and the delay is
    // 1000. The delay stays within 1 to 1000 ms.
    hintText->setText(format_text(L"剩余 %1 秒", {std::to_wstring((remaining + 999) / 1000)}));
    ScheduleTimer(static_cast<int>((remaining - 1) % 1000 + 1));
  } else {
    // Running out changes the text only. The stage stays in the asking state until showLoading or
    // showOutcome is called.
    hintText->setText(L"等待答复…");
  }
}

// Leaves the spinner, the icon tile and the retry button alone, so it relies on a preceding
// showAsking to have set them.
void CameraStage::showLoading() {
  asking = false;
  titleText->setText(L"对方已允许，正在加载…");
  detailText->SetVisible(false);
  hintText->SetVisible(false);
  closeButton->text = L"关闭";
  closeButton->tooltip.clear();
  closeButton->MarkLayoutDirty();
}

void CameraStage::showOutcome(Icon icon, const std::wstring& title, const std::wstring& detail, bool retry) {
  asking = false;
  spinner->spinning = false;
  spinner->SetVisible(false);
  iconTile->icon = icon;
  iconTile->SetVisible(true);
  iconTile->Invalidate();
  titleText->setText(title);
  detailText->setText(detail);
  // An empty detail hides its line, so callers pass L"" when the title says enough.
  detailText->SetVisible(!detail.empty());
  hintText->SetVisible(false);
  retryButton->SetVisible(retry);
  closeButton->text = L"关闭";
  closeButton->tooltip.clear();
  closeButton->MarkLayoutDirty();
}

// ---- CameraWindow ----

CameraWindow::CameraWindow() : alive(std::make_shared<bool>(true)) {}

CameraWindow::~CameraWindow() {
  if (picture) {
    // Cleared before the window is destroyed, so that messages sent during destruction find no
    // object in pictureProc.
    SetWindowLongPtrW(picture, GWLP_USERDATA, 0);
    DestroyWindow(picture);
    picture = nullptr;
  }
  *alive = false;
  // Posted decode tasks hold only a weak reference to this flag. Once it is gone they return
  // without touching the destroyed object.
  alive.reset();
  pending.clear();
  pixels.clear();
  windowTitle.clear();
  // Emptied before the main window goes, so a close request raised during teardown has nobody to
  // call.
  onClose = nullptr;
  onRetry = nullptr;
  if (hwnd) DestroyWindow(hwnd);
}

bool CameraWindow::createPicture(HWND owner, const std::wstring& title) {
  // Can be called repeatedly. If only the child is missing, the existing window is kept, the new
  // owner and title are ignored, and just the child is created.
  if (hwnd && picture) return true;
  if (!hwnd) {
    ownerWindow = owner;
    // CreateContent gives this string to the title bar, so it must be set before the content is
    // built.
    windowTitle = title;
    ui::WindowOptions o;
    o.className = kCameraWindowClass;
    o.title = title;
    o.width = kCameraWindowWidthDip;
    o.height = kCameraWindowHeightDip;
    o.minWidth = 280;
    o.minHeight = 260;
    o.owner = owner;
    o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
    if (!Create(o)) return false;
    // Keeps the parent's painting out of the child's area; otherwise it could draw over the
    // picture.
    SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) | WS_CLIPCHILDREN);
  }
  if (!register_picture_class()) return false;
  // Created without WS_VISIBLE and with a placeholder size: fitPicture gives the real bounds and
  // showPicturePage makes it visible. The last argument reaches pictureProc in WM_NCCREATE.
  picture = CreateWindowExW(0, kCameraPictureClass, L"", WS_CHILD, 0, 0, 10, 10, hwnd, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (!picture) LOG_ERROR("camera window: the picture window was not created (%lu)", GetLastError());
  return picture != nullptr;
}

std::unique_ptr<ui::Widget> CameraWindow::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  titleBar = root->Add(std::make_unique<TitleBar>(Icon::Camera, windowTitle, TitleBar::AllButtons));
  titleBar->onMinimize = [this] { ShowWindow(hwnd, SW_MINIMIZE); };
  titleBar->onMaximize = [this] { ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_SHOWMAXIMIZED); };
  titleBar->onClose = [this] { OnCloseRequested(); };
  captionWidgets.push_back(titleBar);
  pages = root->Add(std::make_unique<PageStack>());
  pages->flex = 1;
  auto stagePage = std::make_unique<CameraStage>();
  stage = stagePage.get();
  stage->onClose = [this] { OnCloseRequested(); };
  stage->onRetry = [this] {
    // onRetry is read at the moment of the click, so it may be assigned after the content has been
    // built.
    std::function<void()> retry = onRetry;
    if (retry) retry();
  };
  // The order of the two add calls fixes the page numbers used elsewhere: 0 is the stage, 1 the
  // picture.
  pages->add(std::move(stagePage));
  auto slot = std::make_unique<Slot>([this] { fitPicture(); });
  pictureSlot = slot.get();
  pages->add(std::move(slot));
  pages->select(0);
  return root;
}

ui::Color CameraWindow::BackgroundColor() const {
  theme::current();
  return theme::palette.surface;
}

void CameraWindow::OnCloseRequested() {
  // Closing only hides the window. Its handles and widgets remain, and present can bring it back.
  ShowWindow(hwnd, SW_HIDE);
  std::function<void()> close = onClose;
  if (close) close();
}

void CameraWindow::OnResized() {
  if (titleBar) titleBar->setMaximized(IsZoomed(hwnd) != FALSE);
}

void CameraWindow::present() {
  if (!hwnd) return;
  // Centred on the owner the first time only, so a window the user has moved keeps its place when
  // it is presented again.
  if (!shownOnce) {
    shownOnce = true;
    CenterOn(ownerWindow);
  }
  show_in_front(*this);
  fitPicture();
}

void CameraWindow::setCaption() {
  if (!titleBar) return;
  std::wstring text;
  if (state == kCameraAsking) {
    text = L"等待允许…";
  } else if (state == kCameraLive) {
    text = width && height ? format_text(L"查看中 · %1×%2", {std::to_wstring(width), std::to_wstring(height)})
                           : std::wstring(L"查看中");
  } else if (state == kCameraEnded) {
    text = L"已结束";
  }
  // Skips the relayout when the text is unchanged. A state with no branch above gives an empty
  // label.
  if (titleBar->statusLabel->text == text) return;
  titleBar->statusLabel->text = text;
  titleBar->statusLabel->MarkLayoutDirty();
}

void CameraWindow::fitPicture() {
  if (!picture || !pictureSlot) return;
  const ui::Rect r = pictureSlot->AbsoluteRect();
  // The slot's rectangle is in units of 1/96 inch, the child's in pixels. At 144 dpi the factor is
  // 1.5, so a slot 520 × 340 at top 40 gives a child 780 × 510 at y = 60.
  const float s = static_cast<float>(dpi) / 96.0f;
  const int x = static_cast<int>(r.left * s);
  const int y = static_cast<int>(r.top * s);
  const int w = static_cast<int>(r.Width() * s);
  const int h = static_cast<int>(r.Height() * s);
  if (w > 0 && h > 0) SetWindowPos(picture, nullptr, x, y, w, h, SWP_NOACTIVATE | SWP_NOZORDER);
}

void CameraWindow::setFrame(const std::string& jpeg) {
  // Counts arrivals, including pictures that are replaced before decoding or refused by takeFrame.
  ++frames;
  pending = jpeg;
  if (decodeScheduled) return;
  decodeScheduled = true;
  std::weak_ptr<bool> token = alive;
  post_to_ui([this, token] {
    const std::shared_ptr<bool> live = token.lock();
    if (live && *live) takeFrame();
  });
}

void CameraWindow::takeFrame() {
  // Reset before any early return. Otherwise one refused picture would leave the flag set and
  // setFrame would never post again.
  decodeScheduled = false;
  std::string bytes;
  bytes.swap(pending);
  // Only a JPEG of at most 1920 pixels a side is shown; anything else is
  // dropped and the last picture stays.
  constexpr std::string_view kJpegStart("\xFF\xD8", 2);
  // Also ends the task when dropPicture has emptied the pending bytes in the meantime.
  if (std::string_view(bytes).substr(0, 2) != kJpegStart) return;
  std::vector<uint8_t> decoded;
  uint32_t w = 0;
  uint32_t h = 0;
  if (!jpeg_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &decoded, &w, &h)) return;
  // paintPicture hands the buffer to GDI with these dimensions at four bytes a pixel, so a shorter
  // buffer would be read past its end.
  if (w < 1 || h < 1 || w > kCameraMaxSide || h > kCameraMaxSide || decoded.size() < size_t{w} * h * 4) return;
  const bool resized = w != width || h != height;
  pixels = std::move(decoded);
  width = w;
  height = h;
  // A picture decoded before the state is live is kept but not shown; showLive then switches to
  // it.
  if (state == kCameraLive) {
    if (resized) setCaption();
    if (pages && pages->selected != 1) showPicturePage();
  }
  if (picture) InvalidateRect(picture, nullptr, FALSE);
}

void CameraWindow::showPicturePage() {
  pages->select(1);
  // The slot needs its rectangle before fitPicture reads it, and the child is shown last so that
  // it appears in the right place. SW_SHOWNA leaves the activation alone.
  if (host) host->UpdateLayout();
  fitPicture();
  if (picture) ShowWindow(picture, SW_SHOWNA);
}

void CameraWindow::dropPicture() {
  // A decode task may still be queued, so decodeScheduled is left as it is; the task resets it.
  pending.clear();
  pixels.clear();
  width = height = 0;
  if (pages && pages->selected == 1) {
    pages->select(0);
    if (picture) ShowWindow(picture, SW_HIDE);
  }
}

void CameraWindow::showAsking() {
  // Set first because setCaption reads it. Dropping the old picture keeps showLive from showing
  // one left over from an earlier request.
  state = kCameraAsking;
  dropPicture();
  if (stage) stage->showAsking();
  setCaption();
}

void CameraWindow::showLive() {
  state = kCameraLive;
  if (stage) stage->showLoading();
  if (width && height && pages && pages->selected != 1) showPicturePage();
  setCaption();
}

void CameraWindow::showEnded(uint32_t reason, int64_t waitedMs) {
  state = kCameraEnded;
  dropPicture();
  if (stage) {
    switch (reason) {
      case 2:
        // The waiting time splits this reason: 27999 ms still reads as a refusal, 28000 as no
        // response.
        if (waitedMs < kCameraNoAnswerMs) {
          stage->showOutcome(Icon::Ban, L"对方已拒绝", L"", true);
        } else {
          stage->showOutcome(Icon::Clock, L"对方无响应", L"", true);
        }
        break;
      case 3: stage->showOutcome(Icon::Camera, L"对方电脑无摄像头", L"", true); break;
      case 4: stage->showOutcome(Icon::AlertTriangle, L"对方摄像头无法打开", L"", true); break;
      // The only outcome without a retry button.
      case 5: stage->showOutcome(Icon::AlertTriangle, L"会话已断开", L"重连后需重新请求", false); break;
      default: stage->showOutcome(Icon::VideoOff, L"对方已关闭摄像头", L"", true); break;
    }
  }
  setCaption();
}

void CameraWindow::paintPicture(HDC dc, const RECT& client) const {
  // Painting everything black first supplies the bars, and the whole area when there is no
  // picture.
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  if (!width || !height || pixels.empty()) return;
  const BITMAPINFO info = top_down_bgra_info(static_cast<int>(width), static_cast<int>(height));
  SetStretchBltMode(dc, HALFTONE);
  // HALFTONE stretching expects the brush origin to be set again after the mode is chosen.
  SetBrushOrgEx(dc, 0, 0, nullptr);
  const RECT to = camera_picture_rect(client.right - client.left, client.bottom - client.top, width, height);
  StretchDIBits(dc, client.left + to.left, client.top + to.top, to.right - to.left, to.bottom - to.top, 0, 0,
                static_cast<int>(width), static_cast<int>(height), pixels.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

LRESULT CALLBACK CameraWindow::pictureProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, message, wp, lp);
  }
  auto* self = reinterpret_cast<CameraWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_ERASEBKGND:
      // WM_PAINT covers the whole client area, so erasing first would only add flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint and EndPaint run even without an object; an area left invalid would bring
      // WM_PAINT back endlessly.
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client{};
      GetClientRect(hwnd, &client);
      if (self) {
        self->paintPicture(dc, client);
      } else {
        FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_NCDESTROY:
      // The child can also be destroyed along with its parent. Forgetting the handle prevents a
      // second DestroyWindow and lets createPicture make a new child.
      if (self && self->picture == hwnd) self->picture = nullptr;
      return DefWindowProcW(hwnd, message, wp, lp);
    default:
      return DefWindowProcW(hwnd, message, wp, lp);
  }
}

}  // namespace kelvaron
