// The chat input and window with real keys: the counter, Enter and
// Shift+Enter, the send rate, IME compositions, the host's refusal of the
// controller's injected keys, showing on an incoming message and placement.
#include "ChatTesting.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "host/input/InputInjector.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"  // logged

namespace {

using chattest::ChatWindowTest;
using kelvaron::Ink;

// Drives a real chat window with synthesized keys and clicks, then checks what reaches the
// fixture's sentTexts, what stays in the edit and which hints show. Keys go to whatever window is
// in front, so a test that types calls show() first, and messages are pumped before results are
// read. The fixture's held clock lets the send rate be tested without waiting. This helper sends
// an Enter press and release carrying a chosen dwExtraInfo, the value by which the host tells the
// controller's Enter from a local one.
void enter_with_extra(ULONG_PTR extra) {
  INPUT in[2]{};
  for (int i = 0; i < 2; ++i) {
    in[i].type = INPUT_KEYBOARD;
    in[i].ki.wVk = VK_RETURN;
    in[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC));
    in[i].ki.dwFlags = i ? KEYEVENTF_KEYUP : 0;
    in[i].ki.dwExtraInfo = extra;
  }
  // Both events go in one call, so no other input can fall between the press and the release.
  SendInput(2, in, sizeof(INPUT));
  kvtest::pump();
}

// The steps share one window and sentTexts keeps growing, so the expected counts (0, 1, 2) depend
// on the order of the steps.
TEST_F(ChatWindowTest, CounterHintAndEnter) {
  show();
  EXPECT_EQ(host().focus, input().edit);
  EXPECT_EQ(input().hint->text, L"Enter 发送 · Shift+Enter 换行");
  EXPECT_FALSE(input().sendButton->enabled);
  kvtest::type_units(L"   ");
  kvtest::tap(VK_RETURN);
  EXPECT_TRUE(sentTexts.empty()) << "blank text does not send";
  EXPECT_FALSE(input().sendButton->enabled);

  // SetText fills in the bulk and only the last units are typed: 798 + 1 = 799 leaves the counter
  // hidden, and one more brings it up at 800.
  input().edit->SetText(std::wstring(798, L'a'));
  kvtest::type_units(L"b");
  EXPECT_FALSE(input().counter->visible) << "799 units";
  kvtest::type_units(L"c");
  EXPECT_TRUE(input().counter->visible);
  EXPECT_EQ(input().counter->text, L"800 / 1000");
  // 999 units leave room for one: x makes 1000, y is dropped, and the counter changes from a
  // number to the limit text.
  input().edit->SetText(std::wstring(999, L'a'));
  kvtest::type_units(L"xy");
  EXPECT_EQ(input().edit->text.size(), 1000u) << "the edit takes no more";
  EXPECT_EQ(input().counter->text, L"已达 1000 字上限");
  EXPECT_EQ(input().counter->ink, Ink::Warning);

  input().edit->SetText(L"");
  kvtest::type_units(L"你好");
  // Shift is held across the tap, so this Enter becomes the \n in the sent text; it must be up
  // again before the Enter that sends.
  kvtest::key_down(VK_SHIFT);
  kvtest::tap(VK_RETURN);
  kvtest::key_up(VK_SHIFT);
  kvtest::type_units(L"world");
  EXPECT_TRUE(sentTexts.empty());
  EXPECT_TRUE(input().sendButton->enabled);
  kvtest::tap(VK_RETURN);
  ASSERT_EQ(sentTexts.size(), 1u);
  EXPECT_EQ(sentTexts[0], L"你好\nworld");
  EXPECT_EQ(input().edit->text, L"");

  // The send button sends and gives the keyboard back to the edit.
  kvtest::type_units(L"by button");
  // AbsoluteRect is in layout units: the scale turns the centre into client pixels, and
  // ClientToScreen into the screen point a real click needs.
  const ui::Rect button = input().sendButton->AbsoluteRect();
  POINT at{static_cast<LONG>((button.left + button.right) / 2 * window->scale),
           static_cast<LONG>((button.top + button.bottom) / 2 * window->scale)};
  ClientToScreen(window->hwnd, &at);
  kvtest::click(at.x, at.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return sentTexts.size() == 2; }));
  EXPECT_EQ(sentTexts[1], L"by button");
  EXPECT_EQ(host().focus, input().edit);

  // Being unavailable blocks sending but not typing: the text typed next stays in the edit and the
  // count stays at 2.
  input().setAvailable(false, L"正在重连…");
  EXPECT_EQ(input().hint->text, L"正在重连…");
  EXPECT_EQ(input().hint->ink, Ink::Warning);
  EXPECT_EQ(input().sendButton->tooltip, L"正在重连…");
  kvtest::type_units(L"later");
  kvtest::tap(VK_RETURN);
  EXPECT_EQ(sentTexts.size(), 2u) << "nothing while unavailable";
  EXPECT_EQ(input().edit->text, L"later");
}

// The clock moves 600 ms after each send, so the eight go out at 0, 600 and so on to 4200 ms, and
// the ninth is tried at 4800. It is held back then and goes through at exactly 5500.
TEST_F(ChatWindowTest, TheNinthSendWithin5500MsWaits) {
  show();
  for (int i = 0; i < 8; ++i) {
    kvtest::type_units(L"m" + std::to_wstring(i));
    kvtest::tap(VK_RETURN);
    clock.nowMs += 600;
  }
  ASSERT_EQ(sentTexts.size(), 8u);
  // 4800 ms after the first.
  kvtest::type_units(L"ninth");
  // The fixture's onSend records a text before it decides, so an unchanged count means the input
  // stopped this one itself and never asked the owner.
  kvtest::tap(VK_RETURN);
  EXPECT_EQ(sentTexts.size(), 8u);
  EXPECT_EQ(input().notice->text, L"发送过快，请稍后重试");
  EXPECT_TRUE(input().notice->visible);
  EXPECT_EQ(input().edit->text, L"ninth");
  kvtest::type_units(L"!");
  EXPECT_FALSE(input().notice->visible) << "typing clears the notice";
  clock.nowMs += 700;  // 5500 ms after the first
  kvtest::tap(VK_RETURN);
  ASSERT_EQ(sentTexts.size(), 9u);
  EXPECT_EQ(sentTexts.back(), L"ninth!");

  // A refused send keeps the text; the owner says why.
  accept = false;
  // Ten seconds put all earlier sends outside the rate window, so only the owner's false return
  // can keep the text in the edit.
  clock.nowMs += 10000;
  kvtest::type_units(L"kept");
  kvtest::tap(VK_RETURN);
  EXPECT_EQ(input().edit->text, L"kept");
}

TEST_F(ChatWindowTest, EnterDuringACompositionDoesNotSend) {
  show();
  HIMC context = ImmGetContext(window->hwnd);
  ASSERT_NE(context, nullptr);
  // The length is in bytes: two UTF-16 units of two bytes each make 4.
  ASSERT_TRUE(ImmSetCompositionStringW(context, SCS_SETSTR, const_cast<wchar_t*>(L"ni"), 4, nullptr, 0));
  // The Enter below proves something only once the edit knows it is composing, hence the wait.
  ASSERT_TRUE(kvtest::pump_until([&] { return input().edit->imeComposing; }));
  kvtest::tap(VK_RETURN);
  EXPECT_TRUE(sentTexts.empty());
  // Completing the composition commits "ni" to the edit. That alone must not send; the next plain
  // Enter does.
  ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
  ImmReleaseContext(window->hwnd, context);
  ASSERT_TRUE(kvtest::pump_until([&] { return !input().edit->imeComposing; }));
  EXPECT_TRUE(sentTexts.empty());
  EXPECT_EQ(input().edit->text, L"ni");
  kvtest::tap(VK_RETURN);
  EXPECT_EQ(sentTexts, std::vector<std::wstring>{L"ni"});
}

// Only the Enter carries the marker, not the typed text, so the refusal hangs on the key that
// would send. The text stays in the edit, which lets the local Enter at the end send the same
// words.
TEST_F(ChatWindowTest, TheHostRefusesTheControllersEnter) {
  window->refuseControllerInput = true;
  window->onUserActivity = [this] { ++activity; };
  show();
  kvtest::LogCapture log;
  kvtest::type_units(L"from afar");
  enter_with_extra(kelvaron::kInputMarker);
  EXPECT_TRUE(sentTexts.empty());
  EXPECT_EQ(input().edit->text, L"from afar");
  EXPECT_TRUE(kvtest::logged(log, "chat: refused a message sent by the controller's input on this machine"));
  std::vector<kelvaron::ChatCaption*> notes = captions();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back()->text, L"发送失败：需由本机用户操作");
  // Typing may already have counted as activity, so the count restarts to measure the local Enter
  // alone.
  activity = 0;
  enter_with_extra(0);
  EXPECT_EQ(sentTexts, std::vector<std::wstring>{L"from afar"}) << "a local Enter sends";
  EXPECT_GT(activity, 0);
}

TEST_F(ChatWindowTest, AnIncomingMessageShowsTheWindowBesideItsAnchorWithoutTheFocus) {
  kvtest::TestWindow anchorWindow;
  ui::WindowOptions o;
  o.width = 300;
  o.height = 200;
  ASSERT_TRUE(anchorWindow.Open(o));
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  // A window 300 wide starting 310 from the right edge leaves almost no room beside it, which
  // forces the chat window to the anchor's left.
  SetWindowPos(anchorWindow.hwnd, nullptr, screenWidth - 310, 600, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  // The fixture's window was created without an anchor, so it is replaced. The new one has no
  // onSend, which this test does not need.
  window.reset();
  window = std::make_unique<kelvaron::ChatWindow>();
  ASSERT_TRUE(window->create(nullptr, L"与 财务电脑 聊天", anchorWindow.hwnd));
  SetForegroundWindow(anchorWindow.hwnd);
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == anchorWindow.hwnd; }));

  window->view->addMessage(kelvaron::ChatMessage::Received, L"在吗", chattest::kMorning, true);
  window->onIncoming();
  kvtest::pump();
  EXPECT_TRUE(IsWindowVisible(window->hwnd));
  EXPECT_EQ(GetForegroundWindow(), anchorWindow.hwnd) << "the focus stays";
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_EQ(flashes[0].second, 0x0Eu);
  RECT anchorRect{};
  RECT chatRect{};
  GetWindowRect(anchorWindow.hwnd, &anchorRect);
  GetWindowRect(window->hwnd, &chatRect);
  EXPECT_LT(chatRect.right, anchorRect.left) << "at the right edge it goes to the anchor's left";
  EXPECT_EQ(chatRect.bottom, anchorRect.bottom);

  window->present(true);
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == window->hwnd; }));
  // The flash from the first message is dropped, so anything found here comes from the second
  // call.
  flashes.clear();
  window->onIncoming();
  EXPECT_TRUE(flashes.empty()) << "no flash while in front";

  // Escape hides it; it is still there for the next message.
  kvtest::tap(VK_ESCAPE);
  EXPECT_FALSE(IsWindowVisible(window->hwnd));
}

}  // namespace
