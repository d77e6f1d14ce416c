// Proving to be the signed-in Windows user: Windows Hello when it was found
// ready, else the Windows password in the system's prompt. One verification
// at a time, on a worker thread; the answer comes back on the UI thread.
#include "app/main/lock/AppLocker.h"

#include <memory>
#include <string>
#include <thread>

#include "app/main/lock/LocalAuth.h"
#include "app/main/lock/WindowsHello.h"
#include "core/base/Log.h"
#include "core/base/ProductTitle.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiThreadCheck.h"

namespace kelvaron {
namespace {

struct Verdict {
  bool passed = false;
  bool refused = false;  // Windows passwords were typed and refused
  std::wstring message;
};

Verdict verify(HWND owner, bool tryHello, const std::wstring& reason) {
  Verdict v;
  if (tryHello) {
    const int hello = hello_verify(owner, reason);
    if (hello == kHelloVerified) {
      v.passed = true;
      return v;
    }
    if (hello == kHelloCancelled) return v;
    if (hello == kHelloFailed) {
      v.message = utf8_to_wide("Windows Hello 验证失败");
      return v;
    }
  }
  const int result = promptWindowsPassword(owner, product_title(L"%1"), reason, &v.refused);
  v.passed = result == kLocalAuthPassed;
  if (result == kLocalAuthFailed) v.message = utf8_to_wide("Windows 密码验证失败");
  if (result == kLocalAuthNoPassword) v.message = utf8_to_wide("本机 Windows 账户未设密码，无法验证");
  return v;
}

}  // namespace

void AppLocker::verifyWithWindows(const std::wstring& reason, WindowsVerified done) {
  assert_ui_thread();
  if (verifying_) return;
  verifying_ = true;
  std::thread([this, owner = frame_.ownerWindow(), tryHello = helloAvailable_, reason, done = std::move(done), live = frame_.aliveFlag()] {
    Verdict verdict = verify(owner, tryHello, reason);
    post_to_ui([this, live, verdict, done] {
      if (!*live) return;
      verifying_ = false;
      LOG_INFO("app lock: windows verification %s",
               verdict.passed ? "passed" : !verdict.message.empty() ? "did not pass" : "dismissed");
      if (done) done(verdict.passed, verdict.message, verdict.refused);
    });
  }).detach();
}

}  // namespace kelvaron
