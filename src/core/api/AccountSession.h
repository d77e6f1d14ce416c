// The signed-in account of this computer's Windows user, kept in
// "account.json" in the user's data folder so that a sign-in survives
// restarts. The token is stored only as DPAPI-protected base64.
//
// A process running as LocalSystem (the service's agent in the user's
// session) reads and writes the file of the user signed in to its own Windows
// session, impersonating that user, so both kinds of process share one
// sign-in. Every function may run on any thread; none keeps state.
#pragma once

#include <functional>
#include <string>

#if defined(KELVARON_TEST_BUILD)
#include <windows.h>
#endif

namespace kelvaron {

constexpr size_t kMaxAccountTokenChars = 128;

struct AccountSession {
  std::string email;     // lower case, valid; empty when signed out
  std::string nickname;  // cleaned for display; may be empty
  std::string token;     // bearer token; empty when signed out
  bool admin = false;    // from sign-in replies only, never stored
};

// 1 to 128 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_account_token(const std::string& token);

// Calls `work` with the full path of account.json; false (without calling)
// when a LocalSystem process finds no user in its session.
bool with_session_file(const std::function<void(const std::wstring& path)>& work);

AccountSession load_account_session();
bool save_account_session(const AccountSession& session);
void clear_account_session();

// The file text, or empty when the session cannot be stored (no e-mail,
// a malformed token, DPAPI refusing).
std::string serialize_account_session(const AccountSession& session);
// True, with `out` filled, when the text holds a usable sign-in.
bool parse_account_session(const std::string& text, AccountSession* out);

#if defined(KELVARON_TEST_BUILD)
// Stands in for the process identity in with_session_file: no test process
// runs as LocalSystem. `user_token` replaces WTSQueryUserToken of the
// process's session (false: nobody is signed in there).
struct SessionFileSeam {
  bool local_system = false;
  std::function<bool(HANDLE* token)> user_token;
};
void set_session_file_seam_for_tests(const SessionFileSeam* seam);
#endif

}  // namespace kelvaron
