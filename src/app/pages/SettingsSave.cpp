// The settings page's round trip: the stored record into the controls
// (load), the controls back into a record (collect) and the save path with
// its checks and its one toast.
#include <string>

#include "app/kit/Prompts.h"
#include "app/kit/TextField.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/SettingsValues.h"
#include "app/shell/Autostart.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/store/SettingsTable.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"

namespace kelvaron {
namespace {

constexpr wchar_t kBandwidthNote[] = L"需在 1–500 Mbps 之间，未保存";
constexpr size_t kMaxBandwidthChars = 6;

// A null switch is skipped here, and switchSetting() answers for it with the stored value, so a
// setting without a control survives load and save unchanged.
void showSwitchValue(ui::Switch* control, int value) {
  if (control) control->SetOn(value != 0, false);
}

int switchSetting(const ui::Switch* control, int fallback) {
  if (!control) return fallback;
  return control->on ? 1 : 0;
}

// The secrets this save changed that the foundation could not protect (their
// stored values were kept and everything else written), named for the toast;
// empty when none was changed: an unchanged one lost nothing.
std::wstring unsavedSecretsText(uint8_t failed, const Settings& out, const Settings& stored) {
  std::wstring names;
  const auto add = [&names](const wchar_t* name) {
    if (!names.empty()) names += L"、";
    names += name;
  };
  // A name is added only when its failure bit is set and the value differs from the stored one.
  if ((failed & kSecretPassword) && out.password != stored.password) add(L"固定密码");
  if ((failed & kSecretProxyPass) && out.proxy_pass != stored.proxy_pass) add(L"代理密码");
  if ((failed & kSecretTotpKey) && out.totp_key != stored.totp_key) add(L"二次验证密钥");
  // With the fixed and the proxy password both lost, the text reads "固定密码、代理密码保存失败，其他设置已保存".
  return names.empty() ? names : names + L"保存失败，其他设置已保存";
}

// Lets save() warn about an incomplete proxy only when this very save touched the proxy, not on
// every later change elsewhere on the page.
bool proxyChanged(const Settings& a, const Settings& b) {
  return a.proxy_type != b.proxy_type || a.proxy_host != b.proxy_host || a.proxy_port != b.proxy_port ||
         a.proxy_user != b.proxy_user || a.proxy_pass != b.proxy_pass;
}

// What stays as stored while this computer is being controlled.
void keepProtected(Settings* out, const Settings& stored) {
  copy_settings(stored, out, kKeptWhileControlled);
  // These three flags are copied one by one, in addition to the group that copy_settings() takes
  // over.
  out->confirm_all_forced = stored.confirm_all_forced;
  out->password_unreadable = stored.password_unreadable;
  out->proxy_pass_unreadable = stored.proxy_pass_unreadable;
}

}  // namespace

// Only assigns the index and repaints, so whatever depends on the selection must be synced by the
// caller, as load() does for the quality and proxy rows.
void selectCombo(ui::ComboBox* combo, int item) {
  if (!combo || combo->selected == item) return;
  combo->selected = item;
  combo->Invalidate();
}

void SettingsPage::load() {
  // Until this is cleared at the end, save() returns at once, so a control that reports a change
  // while being filled cannot write a half-loaded page back.
  loading = true;
  uint8_t unreadable = 0;
  const Settings s = load_settings(&unreadable);
  // Remembered for save(), which then refuses to write from controls that may not show what is
  // really stored.
  loadFailed = unreadable != 0;

  selectCombo(qualityCombo, itemOfValue(kQualityValues, s.quality, 0));
  bandwidthField->textBox->SetText(std::to_wstring(s.custom_mbps));
  bandwidthField->textBox->error = false;
  bandwidthField->textBox->Invalidate();
  qualityRow->setNote(L"");
  selectCombo(fpsCombo, itemOfValue(kFpsValues, s.fps, 0));
  selectCombo(rateCapCombo, itemOfValue(kRateCapValues, s.rate_cap_mbps, 0));
  showSwitchValue(fixedFpsSwitch, s.fixed_fps);
  showSwitchValue(vsyncSwitch, s.vsync);
  showSwitchValue(lagGuardSwitch, s.lag_guard);
  showSwitchValue(confineSwitch, s.confine_mouse);
  showSwitchValue(hwDecodeSwitch, s.hw_decode);
  showSwitchValue(audioSwitch, s.audio);
  showSwitchValue(clipRichSwitch, s.clip_rich);
  selectCombo(rendererCombo, s.renderer == 1 ? 1 : 0);
  selectCombo(openModeCombo, s.session_open == 1 || s.session_open == 2 ? s.session_open : 0);
  selectCombo(tabLabelCombo, s.tab_label == 1 || s.tab_label == 2 ? s.tab_label : 0);
  // Items and stored values differ here: 0 is the last item (index 3) and 1 the first. A value
  // outside 0 to 3 is taken as 1 and so shows item 0.
  selectCombo(clipboardCombo, itemOfValue(kClipboardValues, s.clipboard >= 0 && s.clipboard <= 3 ? s.clipboard : 1, 0));

  // The switch shows what the system reports, not the autostart value in the record.
  autostartOn = autostart_enabled();
  showSwitchValue(autostartSwitch, autostartOn ? 1 : 0);

  loadAccess(s);
  loadSystem(s);
  // A password that is stored but cannot be read still counts as set. Temporary codes are out of
  // use only when there is a fixed password and the mode is 2.
  hasFixedPassword = !s.password.empty() || s.password_unreadable;
  tempCodesInUse = !(hasFixedPassword && s.auth_mode == 2);
  syncAccessNote();
  loadMicrophones(s.mic_device);
  loadProxy(s);
  loadPasswords(s);
  syncQualityRow();
  loading = false;
}

// Begins with a copy of the stored record, so fields without a control here, and input that does
// not parse, keep their stored values.
void SettingsPage::collect(Settings* out, const Settings& stored) {
  *out = stored;
  out->quality = valueOfItem(kQualityValues, qualityCombo->selected, stored.quality);
  const int mbps = parseBoundedNumber(bandwidthField->textBox->text, kMaxBandwidthChars, kMinCustomMbps, kMaxCustomMbps);
  // Empty text, "0" or "501" parses to -1 and leaves the stored bandwidth in place.
  if (mbps > 0) out->custom_mbps = mbps;
  out->fps = valueOfItem(kFpsValues, fpsCombo->selected, 0);
  out->rate_cap_mbps = valueOfItem(kRateCapValues, rateCapCombo->selected, 0);
  out->fixed_fps = switchSetting(fixedFpsSwitch, stored.fixed_fps);
  out->vsync = switchSetting(vsyncSwitch, stored.vsync);
  out->lag_guard = switchSetting(lagGuardSwitch, stored.lag_guard);
  out->confine_mouse = switchSetting(confineSwitch, stored.confine_mouse);
  out->hw_decode = switchSetting(hwDecodeSwitch, stored.hw_decode);
  out->audio = switchSetting(audioSwitch, stored.audio);
  out->clip_rich = switchSetting(clipRichSwitch, stored.clip_rich);
  out->renderer = rendererCombo->selected == 1 ? 1 : 0;
  out->session_open = openModeCombo->selected == 1 || openModeCombo->selected == 2 ? openModeCombo->selected : 0;
  out->tab_label = tabLabelCombo->selected == 1 || tabLabelCombo->selected == 2 ? tabLabelCombo->selected : 0;
  out->clipboard = valueOfItem(kClipboardValues, clipboardCombo->selected, stored.clipboard);
  const std::string mic = selectedMicrophone();
  // An id that fails the check is stored as empty, the same value the system default has.
  out->mic_device = isUsableMicId(mic) ? mic : std::string();
  out->autostart = switchSetting(autostartSwitch, stored.autostart);
  collectAccess(out, stored);
  collectSystem(out);
  collectProxy(out);
}

// Builds the whole record from the controls whichever one changed, so the handlers need no
// arguments. It runs the checks, writes only if something differs, and ends in one toast.
void SettingsPage::save() {
  if (loading) return;
  if (is_system_agent.load()) {
    // Reloading puts the control the user just changed back to its stored state before the refusal
    // is shown.
    load();
    notify(theme::Warning, kServiceModeRefusal);
    return;
  }
  uint8_t unreadable = 0;
  // Read afresh rather than kept from load(), so fields this page does not collect are written
  // back with their current values.
  const Settings stored = load_settings(&unreadable);
  if (loadFailed || unreadable) {
    // Kept aside because load() overwrites loadFailed. If that reload succeeds, the next save can
    // go through.
    const bool failedBefore = loadFailed;
    load();
    notify(theme::Danger, failedBefore ? L"设置保存失败，请稍后重试" : L"设置读取失败，本次修改未保存，请重试");
    return;
  }
  Settings out;
  collect(&out, stored);
  // While controlled, the protected fields return to their stored values and autostart to what the
  // system last reported, whatever the controls show.
  if (controlled) {
    keepProtected(&out, stored);
    out.autostart = autostartOn ? 1 : 0;
  }
  // Runs before the early return for an unchanged record, so the error mark and the warning are
  // updated even when there is nothing to write.
  checkProxyPort(out);

  if (!passwordsHidden && !controlled) {
    const bool rejected = fixedPasswordRejected(out, stored);
    // A rejected password is swapped for the stored one, and the other changes still go through.
    if (rejected) {
      out.password = stored.password;
      out.password_unreadable = stored.password_unreadable;
    }
    syncPasswordRules(rejected);
  }

  const bool custom = qualityCombo->selected == kQualityCustom;
  const bool bandwidthValid =
      parseBoundedNumber(bandwidthField->textBox->text, kMaxBandwidthChars, kMinCustomMbps, kMaxCustomMbps) > 0;
  if (custom) {
    bandwidthField->textBox->error = !bandwidthValid;
    bandwidthField->textBox->Invalidate();
    qualityRow->setNote(bandwidthValid ? L"" : kBandwidthNote);
  }
  // Shows the number as the record holds it, so "007" becomes "7". Invalid text is left for the
  // user to correct while the custom rate is selected, and replaced by the stored number
  // otherwise.
  if (bandwidthValid || !custom) {
    const std::wstring text = std::to_wstring(out.custom_mbps);
    if (bandwidthField->textBox->text != text) bandwidthField->textBox->SetText(text);
  }

  const bool wantAutostart = autostartSwitch && autostartSwitch->on;
  // Compared with the system's state, so a mismatch there is enough to go on even when no stored
  // setting changed.
  const bool switchAutostart = !controlled && wantAutostart != autostartOn;
  // Leaving a text box without an edit ends here, with no write and no toast.
  if (!settings_differ(out, stored, kSavedByPage) && !switchAutostart) return;
  uint8_t failedSecrets = 0;
  const int result = save_settings(out, &failedSecrets);
  // Returns before autostart is touched, so a failed write does not leave the system switched
  // without a matching record.
  if (result == kSettingsUnreadable || result == kSettingsWriteFailed) {
    notify(theme::Danger, result == kSettingsUnreadable ? L"设置保存失败，请稍后重试" : L"设置保存失败，请检查磁盘空间和权限");
    return;
  }
  bool autostartFailed = false;
  if (switchAutostart) {
    set_autostart(wantAutostart);
    // The system's answer decides: the switch shows what is registered.
    autostartOn = autostart_enabled();
    autostartFailed = autostartOn != wantAutostart;
    if (autostartFailed) {
      LOG_WARN("settings: autostart is still %s after switching it %s", autostartOn ? "on" : "off",
               wantAutostart ? "on" : "off");
      // The guard makes save() return if setting the switch back triggers its handler.
      loading = true;
      showSwitchValue(autostartSwitch, autostartOn ? 1 : 0);
      loading = false;
    }
  }
  const std::wstring unsaved = result == kSettingsSecretNotSaved ? unsavedSecretsText(failedSecrets, out, stored)
                                                                   : std::wstring();
  if (result == kSettingsSecretNotSaved && unsaved.empty()) {
    LOG_WARN("settings: saved; a secret this change left alone could not be protected again, its stored value kept");
  }
  // One toast, the most pressing first: a lost secret, then autostart, then an incomplete proxy,
  // then when the change takes effect. A new proxy address without a port therefore hides a
  // restart notice from the same save.
  if (!unsaved.empty()) {
    notify(theme::Warning, unsaved);
  } else if (autostartFailed) {
    notify(theme::Warning, L"开机自启设置失败，其他设置已保存");
  } else if (proxyChanged(out, stored) && out.proxy_type != 0 && (out.proxy_host.empty() || out.proxy_port == 0)) {
    notify(theme::Info, L"已保存，代理未填写完整，当前直连");
  } else if (settings_differ(out, stored, kNeedsRestart)) {
    notify(theme::Success, L"已保存，重启后生效");
  } else if (settings_differ(out, stored, kAppliesNextConnect)) {
    notify(theme::Success, L"已保存，下次连接时生效");
  } else {
    notify(theme::Success, L"已保存");
  }
  // Reached only after a write, so a refused or unchanged save leaves these flags alone and does
  // not call onSaved.
  hasFixedPassword = !out.password.empty() || out.password_unreadable;
  tempCodesInUse = !(hasFixedPassword && out.auth_mode == 2);
  syncAccessNote();
  if (onSaved) onSaved(out);
}

}  // namespace kelvaron
