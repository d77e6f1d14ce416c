// The host's chat with the first controller: the conversation outlives the
// window and keeps its newest 500 messages, unread counts and flashes while
// the window is behind, notes when the controller leaves and returns, the
// refusal of text typed by the controller's input, and the size of a sent Chat.
#include <gtest/gtest.h>

#include <string>

#include "PeopleTesting.h"
#include "app/host/ChatInput.h"
#include "app/host/ChatView.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "core/link/Packet.h"

namespace {

using kvtest::PeopleTest;

std::wstring last_note(const kelvaron::ChatView& view) {
  for (auto it = view.messages.rbegin(); it != view.messages.rend(); ++it) {
    if (it->kind == kelvaron::ChatMessage::Note) return it->text;
  }
  return L"";
}

TEST(HostChatTexts, TitleAndTrimming) {
  EXPECT_EQ(kelvaron::chatTitle(L""), L"与对方聊天");
  EXPECT_EQ(kelvaron::chatTitle(L"甲"), L"与 甲 聊天");
  std::vector<kelvaron::ChatMessage> history(600, kelvaron::ChatMessage{kelvaron::ChatMessage::Received, L"a", 1});
  EXPECT_FALSE(kelvaron::trimChatHistory(history));
  history.push_back({kelvaron::ChatMessage::Sent, L"newest", 2});
  EXPECT_TRUE(kelvaron::trimChatHistory(history));
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.back().text, L"newest");
}

TEST_F(PeopleTest, ChatKeepsTheNewestMessagesAndTellsTheLocalPersonWhatHappened) {
  // 601 messages from the controller before any window exists.
  for (int i = 0; i < 601; ++i) w().hostSide().onHostChatMessage(L"消息 " + std::to_wstring(i));
  EXPECT_EQ(w().hostSide().chatMessages().size(), 500u);
  EXPECT_TRUE(w().hostSide().chatWasTrimmed());
  EXPECT_EQ(w().hostSide().chatMessages().front().text, L"消息 101");
  w().hostSide().openHostChat(false, false);
  ASSERT_NE(w().hostSide().chatWindow(), nullptr);
  EXPECT_TRUE(w().hostSide().chatWindow()->view->trimmed);
  EXPECT_EQ(w().hostSide().chatWindow()->view->messages.size(), 500u);
  EXPECT_EQ(w().hostSide().chatUnreadCount(), 0) << "opened by the person here";

  auto first = serve(0, "甲", 77);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().chatMessages().empty(); }, kvtest::kSlowMs))
      << "a new controller starts a new conversation";
  ASSERT_TRUE(first->control(kvtest::kFeaturesKind, 0x1));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return (w().hostSide().engine()->controller_features() & 1) != 0; }, kvtest::kSlowMs));

  // Two messages while another program's window is in front: both unread, flashed.
  w().hostSide().openHostChat(false, false);
  kvtest::TestWindow front;
  ASSERT_TRUE(front.Open());
  SetForegroundWindow(front.hwnd);
  kvtest::pump();
  flashed.clear();
  ASSERT_TRUE(first->process.send({{"cmd", "send"}, {"type", kvtest::kChatType}, {"text", "你好"}}));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().chatUnreadCount() == 1; }, kvtest::kSlowMs));
  EXPECT_EQ(flashed, std::vector<HWND>{w().hostSide().chatWindow()->hwnd});
  ASSERT_TRUE(first->process.send({{"cmd", "send"}, {"type", kvtest::kChatType}, {"text", "在吗"}}));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().chatUnreadCount() == 2; }, kvtest::kSlowMs));

  // The controller leaves with two unread: the window comes up without the
  // foreground and says so; its return is noted too.
  ShowWindow(w().hostSide().chatWindow()->hwnd, SW_HIDE);
  SetForegroundWindow(front.hwnd);
  kvtest::pump();
  first->process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !primaryServing(); }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(w().hostSide().chatWindow()->hwnd) != FALSE; }, 10000));
  EXPECT_NE(GetForegroundWindow(), w().hostSide().chatWindow()->hwnd);
  EXPECT_EQ(last_note(*w().hostSide().chatWindow()->view), L"会话已结束，2 条未读消息");
  EXPECT_EQ(w().hostSide().chatWindow()->view->input->unavailableReason, L"对方已断开");
  auto back = std::make_unique<kvtest::Controller>();
  ASSERT_TRUE(back->connect(port(), "", "", key(0)));
  ASSERT_TRUE(back->hello(0x8, "甲", 77));
  // Back within the resume window: no question, the same conversation.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return last_note(*w().hostSide().chatWindow()->view) == L"对方已重新连接"; }, kvtest::kSlowMs))
      << kelvaron::wide_to_utf8(last_note(*w().hostSide().chatWindow()->view));
  w().appCommand(L"chat-state");
  EXPECT_TRUE(logged("chat: host has 2 message(s), unread=1, window=1"));
  ASSERT_TRUE(back->control(kvtest::kFeaturesKind, 0x1));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return (w().hostSide().engine()->controller_features() & 1) != 0; }, kvtest::kSlowMs));

  // The controller's injected typing is refused.
  w().appCommand(L"chat-remote:hi");
  EXPECT_TRUE(logged("chat: refused a message sent by the controller's input on this machine"));
  EXPECT_EQ(last_note(*w().hostSide().chatWindow()->view), L"发送失败：需由本机用户操作");

  // A Chinese text of 5001 bytes goes out as whole characters within 4096 bytes.
  const size_t before = back->process.events().size();
  w().appCommand(L"chat:" + std::wstring(1667, L'汉'));
  const nlohmann::json chat = back->process.wait_event(
      [](const nlohmann::json& e) { return e.value("event", std::string()) == "message" && e.value("type", 0u) == 20; },
      kvtest::kSlowMs, before);
  ASSERT_FALSE(chat.empty());
  const kelvaron::Packet packet = back->packet_of(chat);
  EXPECT_LE(packet.payload.size(), kelvaron::kMaxUserTextBytes);
  EXPECT_EQ(packet.payload.size() % 3, 0u);
  EXPECT_EQ(std::string(packet.payload.begin(), packet.payload.end()),
            kelvaron::wide_to_utf8(std::wstring(packet.payload.size() / 3, L'汉')));
  // A text of control characters only sends nothing and says nothing.
  const size_t sentBefore = log.count("chat: sent a message");
  w().hostSide().chatWindow()->view->input->setText(L"");
  w().appCommand(L"chat:\x01\x02\x7F");
  kvtest::pump_for(200);
  EXPECT_EQ(log.count("chat: sent a message"), sentBefore);
  EXPECT_TRUE(w().hostSide().chatWindow()->view->input->notice->text.empty());
}

}  // namespace
