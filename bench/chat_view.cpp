// 10,000 messages through ChatView::addMessage in a real chat window (so a
// trim and rebuild every hundred after the first 600), laid out after each:
// µs per message, and µs per message of clean_chat_text alone on the same
// texts in the same run, with the ratio of the two.
//
//   bench_chat_view.exe
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/host/ChatText.h"
#include "app/host/ChatView.h"
#include "app/host/ChatWindow.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

std::vector<std::wstring> texts() {
  static const wchar_t* kPieces[] = {L"好的，我马上看一下", L"Can you open the build log? https://example.test/log/",
                                     L"文件已经发过去了，请查收。\n第二行", L"ok 👍", L"稍等"};
  std::vector<std::wstring> out;
  for (int i = 0; i < kMessages; ++i) out.push_back(kPieces[i % 5] + std::to_wstring(i));
  return out;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  theme::current();
  const std::vector<std::wstring> all = texts();

  size_t sink = 0;
  const Clock::time_point c0 = Clock::now();
  for (const std::wstring& t : all) sink += clean_chat_text(t).size();
  const double cleanUs = us_since(c0) / kMessages;

  ChatWindow window;
  if (!window.create(nullptr, L"bench", nullptr)) {
    std::printf("chat_view: no window (is there a display?)\n");
    return 1;
  }
  window.present(true);
  const int64_t base = 1773104400000LL;
  const Clock::time_point v0 = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    window.view->addMessage(i % 3 == 0 ? ChatMessage::Sent : ChatMessage::Received, all[i], base + i * 1000, true);
    window.host->UpdateLayout();
  }
  const double viewUs = us_since(v0) / kMessages;
  std::printf("chat_view: addMessage with layout %.1f us per message (%zu kept); clean_chat_text alone %.2f us; "
              "ratio %.1f (%zu)\n",
              viewUs, window.view->messages.size(), cleanUs, viewUs / cleanUs, sink % 7);
  CoUninitialize();
  return 0;
}
