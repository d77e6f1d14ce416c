/*
 * Builds, stores and redeems the one-time ticket that carries a resume value, a fingerprint and a
 * deadline across a restart. Text made by resume_ticket_text goes through DPAPI and base64 into
 * one file; on the way back take_resume_ticket returns the clear text and parse_resume_ticket
 * checks its form. The `machine` flag picks both the folder and the DPAPI scope, so writer and
 * reader must pass the same value. Neither taking nor parsing compares the deadline with the
 * clock; that is left to the caller.
 */
#include "engine/host/ResumeTicket.h"

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "core/base/Base64.h"
#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/shell/Privilege.h"

namespace kelvaron {

namespace {

// Ties the ticket's blob to this use; not a secret.
constexpr char kTicketEntropy[] = "Kelvaron.Resume.v01";
// The machine folder: full control for the system account and the
// administrators, nobody else, not inherited from ProgramData.
constexpr wchar_t kMachineFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Five attempts have four pauses between them, so a service manager that keeps failing costs up to
// 800 ms of sleep.
constexpr int kServiceQueryAttempts = 5;
constexpr DWORD kServiceQueryRetryMs = 200;

#if defined(KELVARON_TEST_BUILD)
std::mutex g_test_security_mutex;
std::wstring g_test_security;  // SDDL; empty: the system's descriptors
#endif

// Handed to writable_by_others as its source of descriptors, so that a test build can put one
// fixed descriptor in place of those of the real folder and file.
SecurityDescriptor ticket_security(const std::wstring& path) {
#if defined(KELVARON_TEST_BUILD)
  {
    std::lock_guard<std::mutex> lock(g_test_security_mutex);
    if (!g_test_security.empty()) {
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(g_test_security.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return {};
      return SecurityDescriptor(descriptor);
    }
  }
#endif
  return file_security(path);
}

// Whether an account other than the system account, the administrators and
// the installer could add or change files in the machine's folder (adding
// counts: a ticket it adds would be taken), or change the ticket `file` when
// one is given. `who` names the account.
bool machine_place_exposed(const std::wstring& folder, const std::wstring& file, std::wstring* who) {
  // The folder is asked first, and `file` only when the folder passes. An empty `file` means there
  // is no ticket to judge yet, as before a write.
  if (writable_by_others(folder, who, ticket_security)) return true;
  return !file.empty() && writable_by_others(file, who, ticket_security);
}

// An empty string passes, so callers check the length themselves.
bool all_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Splits at spaces only and drops empty pieces: "v1  ab " gives "v1" and "ab". A tab or line break
// stays inside its word and fails the later digit checks.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Only names the folder; it may not exist yet. Empty when Windows does not tell where ProgramData
// is.
std::wstring machine_folder() {
#if defined(KELVARON_TEST_BUILD)
  // Tests keep the prefix's ProgramData out of reach of each other.
  const std::string test_folder = get_env("KELVARON_TEST_MACHINE_DATA");
  if (!test_folder.empty()) return utf8_to_wide(test_folder);
#endif
  PWSTR path = nullptr;
  std::wstring base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path) base = path;
  // The shell allocates the path, and it has to be freed whether or not the call succeeded; a null
  // pointer is accepted.
  CoTaskMemFree(path);
  if (base.empty()) return std::wstring();
  return base + L"\\Kelvaron";
}

bool protect_blob(const std::string& plain, bool machine, std::string* out) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  // The -1 leaves out the terminating zero. unprotect must pass exactly the same bytes, so
  // changing the constant makes tickets already on disk unreadable.
  DATA_BLOB entropy{static_cast<DWORD>(sizeof kTicketEntropy - 1),
                    reinterpret_cast<BYTE*>(const_cast<char*>(kTicketEntropy))};
  DATA_BLOB blob{};
  // With UI forbidden the call fails where it would otherwise show a prompt, which nobody may be
  // there to answer after a restart.
  const DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (machine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
  if (!CryptProtectData(&in, L"Kelvaron", &entropy, nullptr, nullptr, flags, &blob)) {
    LOG_WARN("reboot: cannot protect the resume ticket (%lu)", GetLastError());
    return false;
  }
  const bool ok = base64_encode(std::string_view(reinterpret_cast<const char*>(blob.pbData), blob.cbData), out);
  LocalFree(blob.pbData);
  return ok && !out->empty();
}

// Needs no `machine` argument, as the blob itself records which key protected it. `out` is touched
// only on success.
bool unprotect(const std::string& text, std::string* out) {
  std::string bytes;
  if (!base64_decode(text, &bytes) || bytes.empty()) return false;
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB entropy{static_cast<DWORD>(sizeof kTicketEntropy - 1),
                    reinterpret_cast<BYTE*>(const_cast<char*>(kTicketEntropy))};
  DATA_BLOB plain{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain)) return false;
  out->assign(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
  // DPAPI's buffer holds the clear text, so it is wiped before it goes back to the heap.
  SecureZeroMemory(plain.pbData, plain.cbData);
  LocalFree(plain.pbData);
  return true;
}

}  // namespace

bool protect_resume_ticket(const std::string& text, bool machine, std::string* out) {
  out->clear();
  return protect_blob(text, machine, out);
}

// The resume value is padded to eight digits because the parser insists on that length: 0x1a2b
// becomes "00001a2b".
std::string resume_ticket_text(uint32_t resume, const std::string& fingerprint, int64_t deadline) {
  char value[16];
  snprintf(value, sizeof value, "%08x", resume);
  return "v1 " + std::string(value) + " " + fingerprint + " " + std::to_string(deadline);
}

bool parse_resume_ticket(const std::string& text, ResumeTicket* out) {
  const std::vector<std::string> w = words(text);
  if (w.size() != 4 || w[0] != "v1") return false;
  // Eight hexadecimal digits always fit 32 bits, and with both checks passed stoul has no reason
  // to throw.
  if (w[1].size() != 8 || !all_hex(w[1])) return false;
  const uint32_t resume = static_cast<uint32_t>(std::stoul(w[1], nullptr, 16));
  if (resume == 0) return false;
  if (w[2].size() < kResumeFingerprintMin || w[2].size() > kResumeFingerprintMax || !all_hex(w[2])) return false;
  // Eighteen digits reach at most 999999999999999999, below the int64_t limit of about 9.2e18, so
  // the sum below cannot overflow.
  if (w[3].empty() || w[3].size() > 18) return false;
  int64_t deadline = 0;
  for (char c : w[3]) {
    if (c < '0' || c > '9') return false;
    deadline = deadline * 10 + (c - '0');
  }
  if (deadline <= 0) return false;
  // Written only after every field has passed, so a refused text leaves `out` as it was; a null
  // `out` just tests the form.
  if (out) {
    out->resume = resume;
    out->fingerprint = w[2];
    out->deadline = deadline;
  }
  return true;
}

bool host_service_installed() {
  // Only the manager's "no such service" is an answer; a manager that is busy
  // or not reachable (a loaded machine, a start right after boot) is asked
  // again a few times before the service counts as missing.
  DWORD error = 0;
  for (int attempt = 0; attempt < kServiceQueryAttempts; ++attempt) {
    if (attempt > 0) Sleep(kServiceQueryRetryMs);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
      error = GetLastError();
      // Being refused by the manager itself will not change with time, so the retries end here and
      // the answer is false, with the log line.
      if (error == ERROR_ACCESS_DENIED) break;
      continue;
    }
    SC_HANDLE service = OpenServiceW(manager, kHostServiceName, SERVICE_QUERY_STATUS);
    // The error is read before the handles are closed, since those calls may overwrite it.
    error = service ? 0 : GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    // Access denied comes only for a service that exists.
    if (error == 0 || error == ERROR_ACCESS_DENIED) return true;
    if (error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_INVALID_NAME) return false;
  }
  LOG_WARN("service: cannot ask the service manager about KelvaronHost (error %lu), taken as not installed", error);
  return false;
}

std::wstring resume_ticket_path(bool machine, bool create) {
  if (!machine) return data_dir() + L"\\" + kResumeTicketFile;
  const std::wstring folder = machine_data_folder(create);
  return folder.empty() ? std::wstring() : folder + L"\\" + kResumeTicketFile;
}

// Callers get the path even when the folder existed before with other rights; its access list is
// not changed here. write_resume_ticket and take_resume_ticket judge it through
// machine_place_exposed.
std::wstring machine_data_folder(bool create) {
  const std::wstring folder = machine_folder();
  if (folder.empty()) return std::wstring();
  if (create && GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kMachineFolderSddl, SDDL_REVISION_1, &descriptor,
                                                             nullptr))
      attributes.lpSecurityDescriptor = descriptor;
    // The access list goes in with the creation, so there is no moment in which the new folder
    // carries rights inherited from ProgramData.
    const BOOL made = CreateDirectoryW(folder.c_str(), &attributes);
    const DWORD error = made ? 0 : GetLastError();
    if (descriptor) LocalFree(descriptor);
    // Another process may create the folder between the attribute check and this call; finding it
    // there is as good as having made it.
    if (!made && error != ERROR_ALREADY_EXISTS) {
      LOG_WARN("reboot: cannot create the machine data folder (%lu)", error);
      return std::wstring();
    }
  }
  return folder;
}

bool write_resume_ticket(const std::string& text, bool machine) {
  const std::wstring path = resume_ticket_path(machine, true);
  if (path.empty()) return false;
  std::wstring who;
  // Asked after resume_ticket_path has had its chance to create the folder. Only the folder counts
  // here, because an old ticket file is about to be replaced.
  if (machine && machine_place_exposed(machine_folder(), std::wstring(), &who)) {
    LOG_WARN("reboot: the machine data folder can be changed by %s, no resume ticket left there",
             wide_to_utf8(who).c_str());
    return false;
  }
  std::string stored;
  if (!protect_resume_ticket(text, machine, &stored)) return false;
  if (!atomic_replace(path, stored)) {
    LOG_WARN("reboot: cannot write the resume ticket (%lu)", GetLastError());
    return false;
  }
  return true;
}

// The order matters: read, judge the place, delete, then decide. A refused or unreadable ticket is
// thus deleted like a good one, and `text` stays empty whenever the result is false.
bool take_resume_ticket(bool machine, std::string* text) {
  text->clear();
  const std::wstring path = resume_ticket_path(machine, false);
  if (path.empty()) return false;
  std::string stored;
  if (read_file(path, &stored) != kReadOk) return false;
  // Asked before the file goes: its own owner and access list count.
  std::wstring who;
  const bool exposed = machine && machine_place_exposed(machine_folder(), path, &who);
  // A ticket serves one start, whatever it holds.
  DeleteFileW(path.c_str());
  if (exposed) {
    LOG_WARN("reboot: the machine's resume ticket or its folder can be changed by %s, the ticket is ignored",
             wide_to_utf8(who).c_str());
    return false;
  }
  // The size is checked before decoding, so an oversized file never reaches base64 or DPAPI.
  if (stored.empty() || stored.size() > kResumeTicketMaxBytes || !unprotect(stored, text)) {
    LOG_WARN("reboot: the resume ticket cannot be read (%lu), deleted", GetLastError());
    return false;
  }
  return true;
}

// Does not create the machine folder, and a ticket that is not there is no error.
void delete_resume_ticket(bool machine) {
  const std::wstring path = resume_ticket_path(machine, false);
  if (!path.empty()) DeleteFileW(path.c_str());
}

#if defined(KELVARON_TEST_BUILD)
// Holds for all later checks in the process until set again; an empty string brings back the real
// descriptors.
void set_ticket_security_for_tests(const std::wstring& sddl) {
  std::lock_guard<std::mutex> lock(g_test_security_mutex);
  g_test_security = sddl;
}
#endif

}  // namespace kelvaron
