/*
 * Pins the text and the numeric end code that each listed resolve error and host end reason maps
 * to, walking one table per test and asking the text function and the code function separately.
 */
#include <gtest/gtest.h>

#include "engine/session/EndTexts.h"

using namespace kelvaron;

namespace {

TEST(EndTexts, ResolveErrorsReadAsTheirTextsAndCodes) {
  struct Case {
    uint32_t error;
    const wchar_t* text;
    int code;
  } cases[] = {
      {0, L"", 0},
      {2, L"地址格式不正确，应为 IP 或 IP:端口", 20},
      {6, L"已取消", 1},  // a cancel is the user's, not a failure
      {7, L"未找到该设备", 12},
      {9, L"无法连接服务器，请检查网络", 12},
      {11, L"服务器无响应，请稍后重试", 12},
      {12, L"对方不在线，请核对设备代码", 10},
      {13, L"对方无响应，请重试", 11},
      {14, L"连接过于频繁，请稍后重试", 14},
      {16, L"服务器拒绝连接", 20},
      {99, L"无法连接对方，请检查地址和网络", 20},
  };
  for (const Case& c : cases) {
    const auto e = static_cast<ResolveError>(c.error);
    // Text and code are checked apart because codes are shared: errors 7, 9 and 11 all give 12 but
    // read differently. The streamed number names the failing row, and the rows after it still
    // run.
    EXPECT_EQ(resolve_error_text(e), c.text) << c.error;
    EXPECT_EQ(resolve_error_end_code(e), c.code) << c.error;
  }
}

TEST(EndTexts, HostReasonsReadAsTheirTextsAndCodes) {
  struct Case {
    uint32_t reason;
    const wchar_t* text;
    int code;
  } cases[] = {
      {0, L"对方已结束会话", 2},          {1, L"长时间无操作，已自动断开", 15},
      {2, L"验证码多次错误，已断开", 18}, {9, L"对方无法验证 Windows 密码", 18},
      {10, L"对方连接数已满，请稍后重试", 16}, {11, L"对方已拒绝连接", 3},
      {12, L"对方未确认，请输入密码连接", 4}, {13, L"对方已断开连接", 5},
      {14, L"对方已关闭远程控制", 6},       {15, L"对方画面获取失败，请稍后重试", 7},
      {16, L"对方正忙，请稍后重试", 17},     {17, L"本机版本过低，请升级后重试", 13},
      {18, L"请先登录", 21},                {19, L"登录已失效，请重新登录", 21},
      {20, L"对方无法连接服务器", 22},       {21, L"连接已被管理员断开", 5},
      {22, L"对方已结束会话", 2},           {99, L"对方已结束会话", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_end_reason_text(c.reason), c.text) << c.reason;
    // Reasons 0, 22 and 99 agree in both text and code 2, while 13 and 21 share code 5 under
    // different texts.
    EXPECT_EQ(host_reason_end_code(c.reason), c.code) << c.reason;
  }
}

}  // namespace
