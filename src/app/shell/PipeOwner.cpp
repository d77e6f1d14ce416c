/*
 * Ties the pipe to the current user by comparing SIDs taken from the process token. The server
 * side builds a descriptor from the SID's text form, while the client side compares the pipe's
 * owner with the binary SID.
 */
#include "app/shell/PipeOwner.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "core/base/Log.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {
namespace {

std::vector<BYTE> process_token_user() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  // This call is meant to fail: with no buffer it only reports the size needed, since a SID's
  // length varies.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

}  // namespace

std::wstring process_user_sid_text() {
  const std::vector<BYTE> user = process_token_user();
  if (user.empty()) return {};
  LPWSTR text = nullptr;
  // The Sid pointer leads into the bytes of `user`, so that buffer must outlive the conversion.
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text) || !text) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

SecurityDescriptor own_user_pipe_descriptor() {
  const std::wstring sid = process_user_sid_text();
  if (sid.empty()) return {};
  // D:P protects the list from inherited entries, and its one entry grants GENERIC_ALL to the
  // user.
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return {};
  return SecurityDescriptor(sd);
}

bool pipe_server_is_ours(HANDLE pipe) {
  ULONG server_session = 0;
  DWORD own_session = 0;
  if (!GetNamedPipeServerSessionId(pipe, &server_session) ||
      !ProcessIdToSessionId(GetCurrentProcessId(), &own_session) || server_session != own_session) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  // `owner` points into this descriptor, which must therefore stay held until EqualSid has run.
  SecurityDescriptor held(sd);
  const std::vector<BYTE> user = process_token_user();
  return owner != nullptr && !user.empty() &&
         EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

}  // namespace kelvaron
