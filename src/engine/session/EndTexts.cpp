/*
 * Maps two kinds of failure, a ResolveError from finding the host and a numeric end reason sent by
 * the host, each to a text for the user and to an end code for the interface. Text and code come
 * from separate functions over the same input, so a new error or reason has to be added to both of
 * its functions.
 */
#include "engine/session/EndTexts.h"

namespace kelvaron {

std::wstring resolve_error_text(ResolveError error) {
  switch (error) {
    case ResolveError::None: return L"";
    case ResolveError::NoCode: return L"请输入设备代码";
    case ResolveError::BadAddress: return L"地址格式不正确，应为 IP 或 IP:端口";
    case ResolveError::BadPort: return L"端口无效，应为 1–65535 的数字";
    case ResolveError::BadCode: return L"请输入 9 位设备代码";
    case ResolveError::SearchFailed: return L"搜索失败";
    case ResolveError::Cancelled: return L"已取消";
    case ResolveError::NotFound: return L"未找到该设备";
    case ResolveError::RelayAddressInvalid: return L"服务器地址无效";
    case ResolveError::RelayUnreachable: return L"无法连接服务器，请检查网络";
    case ResolveError::RelaySendFailed: return L"向服务器发送请求失败，请检查网络";
    case ResolveError::RelayNoReply: return L"服务器无响应，请稍后重试";
    case ResolveError::PeerOffline: return L"对方不在线，请核对设备代码";
    case ResolveError::PeerTimeout: return L"对方无响应，请重试";
    case ResolveError::RateLimited: return L"连接过于频繁，请稍后重试";
    case ResolveError::RelayBusy: return L"服务器繁忙，请稍后重试";
    case ResolveError::RelayRefused: return L"服务器拒绝连接";
  }
  // Reached only by a value that none of the cases names.
  return L"无法连接对方，请检查地址和网络";
}

int resolve_error_end_code(ResolveError error) {
  switch (error) {
    case ResolveError::None: return kEndRunning;
    case ResolveError::Cancelled: return kEndUser;
    case ResolveError::NotFound:
    case ResolveError::RelayUnreachable:
    case ResolveError::RelaySendFailed:
    case ResolveError::RelayNoReply: return kEndNoConnection;
    case ResolveError::PeerOffline: return kEndHostOffline;
    case ResolveError::PeerTimeout: return kEndHostNoAnswer;
    case ResolveError::RateLimited: return kEndTooMany;
    // Takes malformed input such as NoCode and BadPort, and also SearchFailed,
    // RelayAddressInvalid, RelayBusy and RelayRefused. A new ResolveError lands here until it gets
    // a case.
    default: return kEndOther;
  }
}

std::wstring host_end_reason_text(uint32_t reason) {
  // Indexed by the reason itself, so the order of the entries is fixed. Raising kHostReasonLast
  // without adding a text leaves a null pointer at the end, which must not be turned into a
  // wstring.
  static const wchar_t* const kTexts[kHostReasonLast + 1] = {
      L"对方已结束会话",
      L"长时间无操作，已自动断开",
      L"验证码多次错误，已断开",
      L"验证码输入超时，已断开",
      L"本机版本过低，不支持双因素验证",
      L"对方双因素验证异常",
      L"Windows 密码多次错误，已断开",
      L"Windows 密码输入超时，已断开",
      L"本机版本过低，不支持 Windows 密码验证",
      L"对方无法验证 Windows 密码",
      L"对方连接数已满，请稍后重试",
      L"对方已拒绝连接",
      L"对方未确认，请输入密码连接",
      L"对方已断开连接",
      L"对方已关闭远程控制",
      L"对方画面获取失败，请稍后重试",
      L"对方正忙，请稍后重试",
      L"本机版本过低，请升级后重试",
      L"请先登录",
      L"登录已失效，请重新登录",
      L"对方无法连接服务器",
      L"连接已被管理员断开",
  };
  // A reason above 21, such as one from a newer host, gets the general text of entry 0 instead of
  // reading past the table.
  return reason <= kHostReasonLast ? kTexts[reason] : kTexts[0];
}

int host_reason_end_code(uint32_t reason) {
  if (reason == 0 || reason > kHostReasonLast) return kEndHostOther;
  if (reason == 1) return kEndIdle;
  // Reasons 2 to 9 cover both the verification code and the Windows password. Reasons 4 and 8 also
  // land here, although their texts speak of an outdated version; only 17 gives kEndVersion.
  if (reason <= 9) return kEndSecondFactor;
  switch (reason) {
    case 10: return kEndHostFull;
    case 11: return kEndHostRefused;
    case 12: return kEndHostUnconfirmed;
    case 13: return kEndHostLeft;
    case 14: return kEndHostOff;
    case 15: return kEndHostCapture;
    case 16: return kEndHostBusy;
    case 17: return kEndVersion;
    case 18:
    case 19: return kEndAccount;
    case 20: return kEndHostNoServer;
    default: return kEndHostLeft;  // 21
  }
}

}  // namespace kelvaron
