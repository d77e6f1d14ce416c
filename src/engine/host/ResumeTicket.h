// The resume ticket a host leaves on disk before it restarts Windows for its
// controller: the next start reads it once, and that controller may come back
// without the local question until the ticket's deadline.
//
// Where it lives: with the Windows service installed the service's agent
// (the system account) is what comes back after the restart, so the ticket
// goes to "<ProgramData>\Kelvaron", a folder for the system account and the
// administrators, protected with the machine's DPAPI key. Without the
// service the same user starts the program again: the per-user data folder
// and the user's DPAPI key.
//
// The machine's key opens for every account of the computer, so what keeps
// an ordinary account from leaving a machine ticket is where it lies: a
// machine ticket counts only while its folder and the file itself can be
// changed by nobody but the system account, the administrators and the
// installer (their owners and access lists), and none is written into a
// folder that others could change.
//
// Threads: any; the functions hold no state.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

constexpr int64_t kResumeTicketMs = 600000;  // the ticket is good this long after the request
constexpr size_t kResumeTicketMaxBytes = 4096;
constexpr size_t kResumeFingerprintMin = 16;
constexpr size_t kResumeFingerprintMax = 128;
constexpr wchar_t kHostServiceName[] = L"KelvaronHost";
constexpr wchar_t kResumeTicketFile[] = L"reboot-resume.bin";

struct ResumeTicket {
  uint32_t resume = 0;
  std::string fingerprint;
  int64_t deadline = 0;  // wall_ms
};

// "v1 <resume %08x> <fingerprint> <deadline>".
std::string resume_ticket_text(uint32_t resume, const std::string& fingerprint, int64_t deadline);
// False for anything but exactly that form with a non-zero resume value, a
// fingerprint of 16 to 128 hexadecimal digits and a deadline above 0.
bool parse_resume_ticket(const std::string& text, ResumeTicket* out);

// OpenServiceW("KelvaronHost", query status) finds the service (access
// denied counts: the service exists). A manager that cannot be asked is
// asked again for about a second, then the answer is false with a log line.
bool host_service_installed();

// The ticket's file: machine-wide (ProgramData) or the user's data folder.
// With `create` the machine folder is made, for the system account and the
// administrators only, when missing; empty when it cannot be.
std::wstring resume_ticket_path(bool machine, bool create);
// "<ProgramData>\Kelvaron" (made as above with `create`); empty when it
// cannot be had.
std::wstring machine_data_folder(bool create);

// The stored form of a ticket: protected with the machine's or the user's
// DPAPI key, as base64 text.
bool protect_resume_ticket(const std::string& text, bool machine, std::string* out);
// Protects the text and writes it by atomic replacement; false, with a log
// line, when either fails.
bool write_resume_ticket(const std::string& text, bool machine);
// Reads the ticket of that place, deletes the file whatever its content, and
// unprotects it; false when there is none or it cannot be read, and, with a
// log line, for a machine ticket that another account could have written.
bool take_resume_ticket(bool machine, std::string* text);
void delete_resume_ticket(bool machine);

#if defined(KELVARON_TEST_BUILD)
// The machine ticket's folder, its file and the folders above read as this
// security descriptor (SDDL); empty: as they are. Wine gives every file the
// same descriptor, owned by its user.
void set_ticket_security_for_tests(const std::wstring& sddl);
#endif

}  // namespace kelvaron
