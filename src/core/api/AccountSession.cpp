/*
 * Loads, saves and deletes the stored sign-in. All three go through with_session_file, which picks
 * the path and, for a LocalSystem process, impersonates the session's user while the callback
 * runs. Serializing and parsing happen inside that callback, so the DPAPI calls run under the same
 * identity as the file access. Failures leave the program signed out or with a sign-in that lasts
 * until it exits; they are logged or returned, not thrown from here on purpose.
 */
#include "core/api/AccountSession.h"

#include <windows.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <nlohmann/json.hpp>

#include "core/api/AccountText.h"
#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/FsUtil.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {
namespace {

constexpr wchar_t kAccountFileName[] = L"\\account.json";

#if defined(KELVARON_TEST_BUILD)
// Not owned: the seam must outlive its use here. Null means the real process identity is used.
const SessionFileSeam* g_seam = nullptr;
#endif

bool runs_as_local_system() {
#if defined(KELVARON_TEST_BUILD)
  if (g_seam) return g_seam->local_system;
#endif
  return is_local_system();
}

std::wstring session_user_local_app_data() {
#if defined(KELVARON_TEST_BUILD)
  // The real process is never LocalSystem here, so ask explicitly for the
  // session user's folder, as user_known_folder does for LocalSystem.
  if (g_seam) return known_folder_for(FOLDERID_LocalAppData, true);
#endif
  return user_known_folder(FOLDERID_LocalAppData);
}

// On success the caller owns the handle and must close it. WTSQueryUserToken fails when no user is
// logged on to the session.
bool query_session_user_token(HANDLE* token) {
#if defined(KELVARON_TEST_BUILD)
  if (g_seam && g_seam->user_token) return g_seam->user_token(token);
#endif
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && WTSQueryUserToken(session, token);
}

// Ends the calling thread's impersonation on every way out.
struct RevertGuard {
  // Without this the thread would go on acting as the user in whatever work it does next.
  ~RevertGuard() { RevertToSelf(); }
};

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_session_file_seam_for_tests(const SessionFileSeam* seam) { g_seam = seam; }
#endif

bool is_account_token(const std::string& token) {
  if (token.empty() || token.size() > kMaxAccountTokenChars) return false;
  for (char c : token) {
    // Explicit ranges keep the test independent of the C locale, which isalnum would follow.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// True says only that `work` ran, not that it succeeded; callers pass their own result out through
// captured variables.
bool with_session_file(const std::function<void(const std::wstring& path)>& work) {
  if (!runs_as_local_system()) {
    work(data_dir() + kAccountFileName);
    return true;
  }
  // The folder and the token are both obtained before impersonation starts, while the thread still
  // has the LocalSystem rights that WTSQueryUserToken needs.
  const std::wstring folder = session_user_local_app_data();
  if (folder.empty()) return false;
  HANDLE raw = nullptr;
  if (!query_session_user_token(&raw)) return false;
  const UniqueHandle token(raw);
  if (!ImpersonateLoggedOnUser(token.get())) return false;
  // Declared after `token`, so it is destroyed first: the thread reverts before the handle closes.
  // It exists only once impersonation has succeeded.
  RevertGuard revert;  // also when `work` throws
  work(profile_data_dir(folder) + kAccountFileName);
  return true;
}

// Under LocalSystem this must run inside with_session_file, or DPAPI would work as LocalSystem and
// not as the user.
std::string serialize_account_session(const AccountSession& session) {
  if (!is_account_token(session.token) || session.email.empty()) return {};
  std::string protected_token;
  if (!dpapi_protect(session.token, &protected_token) || protected_token.empty()) return {};
  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = 1;
  doc["email"] = session.email;
  doc["token"] = protected_token;
  if (!session.nickname.empty()) doc["nickname"] = session.nickname;
  // With the replace handler, invalid UTF-8 in a text becomes U+FFFD; the default handler would
  // throw.
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool parse_account_session(const std::string& text, AccountSession* out) {
  // Parsing without exceptions yields a discarded value for malformed text, which then fails the
  // object test.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  const auto text_of = [&doc](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string email;
  if (!is_valid_email(text_of("email"), &email)) return false;
  const std::string stored = text_of("token");
  std::string token;
  if (stored.empty() || !dpapi_unprotect(stored, &token) || !is_account_token(token)) return false;
  // `out` is written only after every check has passed, so a failed parse leaves it as it was.
  if (out) {
    out->email = std::move(email);
    out->nickname = clean_display_text(text_of("nickname"));
    out->token = std::move(token);
    // Set explicitly, so that neither the file nor an earlier value in `out` can grant the admin
    // flag.
    out->admin = false;
  }
  return true;
}

// An empty session covers every failure: no user in the session, an unreadable file or unusable
// contents. Only the last of these is logged here.
AccountSession load_account_session() {
  AccountSession session;
  with_session_file([&session](const std::wstring& path) {
    std::string text;
    if (read_file(path, &text) != kReadOk) return;
    if (!parse_account_session(text, &session)) {
      LOG_WARN("account: the saved sign-in could not be read (another Windows user, or a damaged file); signed out");
      session = AccountSession();
    }
  });
  return session;
}

// Three failures are kept apart for the log: no user to save for, no text to write, and a failed
// write. In each case the caller's session in memory is unaffected.
bool save_account_session(const AccountSession& session) {
  enum class Outcome { Saved, NoText, WriteFailed };
  Outcome outcome = Outcome::NoText;
  const bool ran = with_session_file([&](const std::wstring& path) {
    const std::string text = serialize_account_session(session);
    if (text.empty()) {
      outcome = Outcome::NoText;
      return;
    }
    outcome = atomic_replace(path, text) ? Outcome::Saved : Outcome::WriteFailed;
  });
  if (!ran) {
    LOG_WARN("account: no Windows user is signed in to this session; the sign-in lasts until the program exits");
    return false;
  }
  switch (outcome) {
    case Outcome::Saved: return true;
    case Outcome::NoText:
      LOG_WARN("account: could not protect the sign-in for saving; it lasts until the program exits");
      return false;
    case Outcome::WriteFailed: break;
  }
  LOG_WARN("account: account.json write failed");
  return false;
}

void clear_account_session() {
  with_session_file([](const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return;
    const DWORD error = GetLastError();
    // A file that is already absent counts as cleared.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    // The fallback removes the token even though the file stays. "{}" has no e-mail, so
    // parse_account_session rejects it and the next load comes up signed out.
    const bool emptied = atomic_replace(path, "{}");
    LOG_WARN("account: account.json could not be deleted (error %lu); %s", error,
             emptied ? "emptied it instead" : "emptying it failed too");
  });
}

}  // namespace kelvaron
