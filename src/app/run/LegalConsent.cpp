/*
 * Decides whether the interface may start, and asks the user when no sufficient consent is stored.
 * legal_consent_ok tries the silent answers first and only then shows the dialog from
 * consent_dialog_spec, whose link buttons go through open_document_page.
 */
#include "app/run/LegalConsent.h"

#include <windows.h>
#include <shellapi.h>

#include "app/shell/Prefs.h"
#include "app/shell/ProductPages.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/ProductTitle.h"
#include "core/base/Text.h"
#include "core/shell/Launch.h"

namespace kelvaron {
namespace {

const wchar_t* const kConsentLines[] = {
    L"使用%1前请阅读《用户协议》与《隐私政策》：",
    L"• 画面、声音、文件与输入在两台设备间端到端加密，服务器无法查看",
    L"• 本机向服务器发送设备代码、设备名、公钥与网络地址，用于跨网络连接；服务器记录会话时长与流量，用于服务统计与防滥用",
    L"• 设置、设备身份密钥、黑名单与本机的连接历史仅保存在本机",
    L"• 连接其他设备需要登录，本机被连接无需登录；服务器核验每次连接，记录发起账号、双方设备、连接方式与时长，管理员必要时可断开某次连接；注册或登录时发送邮箱与密码（服务器仅保存密码哈希）",
    L"• 上报软件版本与系统、硬件概况；定期检查更新和公告",
};

#if defined(KELVARON_TEST_BUILD)
std::function<void(const std::wstring&)> g_opener;
#endif

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_page_opener_for_tests(std::function<void(const std::wstring& url)> opener) { g_opener = std::move(opener); }
#endif

std::wstring consent_text() {
  std::wstring text;
  // Joins the lines with a break between them and none at the end; the %1 in the first line is
  // still in the text handed to product_title.
  for (const wchar_t* line : kConsentLines) {
    if (!text.empty()) text += L'\n';
    text += line;
  }
  return product_title(text);
}

void open_document_page(const std::wstring& url) {
  if (is_system_agent || url.empty()) return;
#if defined(KELVARON_TEST_BUILD)
  // Checked after the refusals above, so a test opener is not called for the system agent or an
  // empty address either.
  if (g_opener) {
    g_opener(url);
    return;
  }
#endif
  if (!launch_shell_open(nullptr, url, L"", "the browser for the legal documents")) {
    LOG_WARN("legal: could not open %ls (%lu)", url.c_str(), GetLastError());
  }
}

bool legal_consent_ok(const LaunchOptions& options) {
  if (options.from_service) return true;
  if (get_env("KELVARON_NO_LEGAL_PROMPT") == "1") return true;
  // A missing value reads as 0. With kConsentVersion at 5, a stored 4 asks again while 5 or more
  // passes.
  if (pref_get_int(kConsentPref, 0) >= kConsentVersion) return true;
  // Nothing is stored on refusal, so the next start asks again.
  if (!runDialog(consent_dialog_spec())) return false;
  const DWORD version = kConsentVersion;
  pref_set(kConsentPref, REG_DWORD, &version, sizeof version);
  return true;
}

DialogSpec consent_dialog_spec() {
  DialogSpec spec;
  spec.title = L"用户协议与隐私政策";
  spec.message = consent_text();
  spec.extraButtons.push_back({L"用户协议", [] { open_document_page(kTermsPageUrl); }});
  spec.extraButtons.push_back({L"隐私政策", [] { open_document_page(kPrivacyPageUrl); }});
  spec.checkText = L"我已阅读并同意《用户协议》与《隐私政策》";
  spec.checked = false;
  // The box starts unticked and has to be ticked before the accept button works, so agreeing takes
  // two deliberate steps.
  spec.requireCheck = true;
  spec.okText = L"同意并继续";
  spec.cancelText = L"退出";
  spec.icon = icons::Icon::ShieldCheck;
  return spec;
}

}  // namespace kelvaron
