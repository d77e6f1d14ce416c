// Typing the host's Windows password on its logon or lock screen, with the
// password remembered per device (DPAPI for this Windows user, base64, the
// device's "logon_pw") and bound to the host key that answered when it was
// stored ("logon_fp"): a remembered password goes out without asking only
// to a host that proves the same key. And restarting the host after a
// confirmation. Passwords are wiped once sent or stored, and no log line
// holds one or its length.
#include <windows.h>

#include <string>

#include "app/kit/Dialog.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "core/base/Dpapi.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

constexpr uint32_t kFeatureRestart = 0x2;
constexpr uint32_t kFeatureLogon = 0x4;
constexpr size_t kMaxLogonBytes = 256;
constexpr int32_t kMaxLogonChars = 127;
constexpr uint32_t kRebootNoteMs = 12000;
constexpr char kPasswordName[] = "logon_pw";
constexpr char kFingerprintName[] = "logon_fp";

template <typename Text>
void wipe_text(Text* text) {
  if (!text->empty()) SecureZeroMemory(text->data(), text->size() * sizeof((*text)[0]));
  text->clear();
}

std::string device_key(const std::wstring& code) { return device_prefs_key(wide_to_utf8(code)); }

// Why the pane may not ask the host for something that needs a feature bit
// and the keyboard-and-mouse permission; empty when it may.
std::wstring input_refusal(const SessionPane& pane, uint32_t feature, const char* oldHost, const char* viewOnly) {
  if (!(pane.engine->host_features() & feature)) return utf8_to_wide(oldHost);
  if (!pane.viewOnly && (pane.permissions & kPermissionInput)) return std::wstring();
  return utf8_to_wide(pane.permissions & kPermissionInput ? viewOnly : "对方未授予键鼠权限");
}

// The engine would carry a request that needs input rights to the host now.
bool input_request_possible(const SessionEngine& engine, uint32_t feature) {
  return engine.link_connected() && engine.host_admitted() && (engine.host_features() & feature) &&
         !engine.view_only() && (engine.host_permissions() & kPermissionInput);
}

}  // namespace

void SessionPane::typeLogonPassword() {
  const std::wstring refused = input_refusal(*this, kFeatureLogon, "对方版本过低，不支持输入登录密码", "仅观看时无法输入登录密码");
  if (!refused.empty()) {
    showNote(0, refused, kNoteWarning, 0, L"");
    return;
  }
  std::wstring password;
  if (loadLogonPassword(&password)) {
    sendLogonPassword(std::move(password));
    return;
  }
  DialogSpec spec;
  spec.title = utf8_to_wide("输入登录密码");
  spec.message = utf8_to_wide("仅在对方处于登录或锁屏界面时输入");
  spec.inputs.push_back(DialogInput{utf8_to_wide("对方的 Windows 密码"), L"", kMaxLogonChars, true});
  spec.checkText = utf8_to_wide("记住密码");
  spec.checked = false;
  spec.okText = utf8_to_wide("输入");
  spec.cancelText = utf8_to_wide("取消");
  spec.focusCancel = true;
  spec.icon = Icon::Lock;
  spec.validate = [](const std::vector<std::wstring>& values) {
    return values.empty() || values[0].empty() ? utf8_to_wide("请输入 Windows 密码") : std::wstring();
  };
  std::weak_ptr<bool> token = alive;
  spec.onInputsChecked = [this, token](bool accepted, bool remember, const std::vector<std::wstring>& values) {
    if (!accepted || token.expired() || values.empty() || values[0].empty()) return;
    std::wstring typed = values[0];
    if (remember && !rememberLogonPassword(typed)) {
      showNote(0, utf8_to_wide("密码保存失败，本次仍会输入"), kNoteInfo, 0, L"");
    }
    sendLogonPassword(std::move(typed));
  };
  showAsk(std::move(spec));
}

void SessionPane::sendLogonPassword(std::wstring password) {
  bool sent = false;
  if (input_request_possible(*engine, kFeatureLogon)) {
    std::string utf8 = wide_to_utf8(password);
    if (!utf8.empty() && utf8.size() <= kMaxLogonBytes) {
      sent = engine->send_logon_password(utf8);
      if (sent) LOG_INFO("logon: sent the Windows password for the logon screen");
    }
    wipe_text(&utf8);
  }
  wipe_text(&password);
  if (sent) {
    showNote(0, utf8_to_wide("正在输入登录密码…"), kNoteInfo, 0, L"");
  } else {
    showNote(0, utf8_to_wide("登录密码发送失败"), kNoteWarning, 0, L"");
  }
}

bool SessionPane::loadLogonPassword(std::wstring* password) {
  password->clear();
  const std::string key = device_key(deviceCode);
  if (key.empty()) return false;
  DevicePrefs& prefs = DevicePrefs::instance();
  const std::string stored = prefs.get(key, kPasswordName);
  if (stored.empty()) return false;
  // Only the host that proved the key it was stored for receives it; an
  // entry without a key is asked for again.
  const std::string bound = prefs.get(key, kFingerprintName);
  const std::string peer = engine->peer_fingerprint();
  if (bound.empty() || peer.empty() || !same_fingerprint(bound, peer)) {
    LOG_INFO("logon: the remembered password belongs to another host key, asking instead");
    return false;
  }
  std::string utf8;
  if (!dpapi_unprotect(stored, &utf8)) {
    LOG_WARN("logon: the remembered password cannot be read, asking instead");
    wipe_text(&utf8);
    return false;
  }
  const size_t end = utf8.find('\0');
  *password = utf8_to_wide(utf8.substr(0, end));
  wipe_text(&utf8);
  return !password->empty();
}

bool SessionPane::rememberLogonPassword(const std::wstring& password) {
  const std::string key = device_key(deviceCode);
  const std::string peer = engine->peer_fingerprint();
  if (key.empty() || password.empty() || peer.empty()) return false;
  std::string utf8 = wide_to_utf8(password);
  std::string protectedText;
  const bool ok = dpapi_protect(utf8, &protectedText);
  wipe_text(&utf8);
  if (!ok) {
    LOG_WARN("logon: the password could not be protected, not remembered");
    return false;
  }
  DevicePrefs& prefs = DevicePrefs::instance();
  // The key first: a password is never on disk bound to nothing.
  const bool stored = prefs.set(key, kFingerprintName, peer) && prefs.set(key, kPasswordName, protectedText) &&
                      prefs.get(key, kPasswordName) == protectedText;
  if (!stored) LOG_WARN("logon: the device preferences did not keep the password");
  return stored;
}

void SessionPane::forgetLogonPassword() {
  const std::string key = device_key(deviceCode);
  if (!key.empty()) {
    DevicePrefs& prefs = DevicePrefs::instance();
    prefs.set(key, kPasswordName, "");
    prefs.set(key, kFingerprintName, "");
  }
  showNote(0, utf8_to_wide("已清除保存的 Windows 密码"), kNoteInfo, 0, L"");
}

void SessionPane::onLogonAnswer(uint32_t code) {
  if (code == 1) showNote(0, utf8_to_wide("已输入登录密码"), kNoteInfo, 0, L"");
  if (code == 2) showNote(0, utf8_to_wide("对方不在登录界面，未输入"), kNoteWarning, 0, L"");
  if (code == 3) showNote(0, utf8_to_wide("对方未开启服务模式，无法在登录界面输入"), kNoteWarning, 0, L"");
  if (code == 4) showNote(0, utf8_to_wide("对方未授予键鼠权限"), kNoteWarning, 0, L"");
}

void SessionPane::confirmReboot() {
  const std::wstring refused = input_refusal(*this, kFeatureRestart, "对方版本过低，不支持远程重启", "仅观看时无法重启对方电脑");
  if (!refused.empty()) {
    showNote(0, refused, kNoteWarning, 0, L"");
    return;
  }
  DialogSpec spec;
  spec.title = utf8_to_wide("重启对方电脑");
  spec.message = utf8_to_wide("对方电脑将立即重启，未保存的内容会丢失");
  spec.okText = utf8_to_wide("重启");
  spec.cancelText = utf8_to_wide("取消");
  spec.danger = true;
  spec.icon = Icon::Power;
  std::weak_ptr<bool> token = alive;
  spec.onResult = [this, token](bool accepted, bool) {
    if (accepted && !token.expired()) requestReboot();
  };
  showAsk(std::move(spec));
}

void SessionPane::requestReboot() {
  if (input_request_possible(*engine, kFeatureRestart) && engine->request_reboot()) {
    LOG_INFO("reboot: asked the host to restart");
    showNote(0, utf8_to_wide("正在重启对方电脑…"), kNoteInfo, 0, L"");
  } else {
    showNote(0, utf8_to_wide("重启请求发送失败"), kNoteWarning, 0, L"");
  }
}

void SessionPane::onRebootAnswer(uint32_t code) {
  if (code == 1 || code == 2) hostRebooting = true;
  if (code == 1) {
    const std::wstring wait = unbreakable_text(format_text(utf8_to_wide("%1 分钟"), {L"5"}));
    showNote(0, format_text(utf8_to_wide("对方电脑正在重启，最多等待 %1"), {wait}), kNoteInfo, kRebootNoteMs, L"");
  }
  if (code == 2) showNote(0, utf8_to_wide("对方电脑正在重启，需对方登录 Windows 后才能重连"), kNoteWarning, kRebootNoteMs, L"");
  if (code == 3) showNote(0, utf8_to_wide("对方未授予键鼠权限"), kNoteWarning, 0, L"");
  if (code == 4) showNote(0, utf8_to_wide("对方电脑重启失败"), kNoteWarning, 0, L"");
}

}  // namespace kelvaron
