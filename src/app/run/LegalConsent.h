// The consent to the terms of use and the privacy policy, asked once per user
// and profile before the interface starts, and again only when the consent
// version is raised. Declining ends the program.
//
// Runs on the process's first thread before the main window exists.
#pragma once

#include <functional>
#include <string>

#include "app/kit/Dialog.h"
#include "app/shell/LaunchOptions.h"

namespace kelvaron {

constexpr int kConsentVersion = 5;
constexpr char kConsentPref[] = "legal/accepted_version";

// True when the interface may start: the service's agent, the test switch
// KELVARON_NO_LEGAL_PROMPT=1, an accepted version of kConsentVersion or more,
// or the user's acceptance in a modal dialog (which stores the version).
bool legal_consent_ok(const LaunchOptions& options);

// The consent text: six lines, the first naming the product.
std::wstring consent_text();

// The question: the text, the two document links, the check box that the
// accept button waits for, "同意并继续" and "退出".
DialogSpec consent_dialog_spec();

// Opens one of the maker's pages in the user's browser; nothing for the
// system-host agent (a browser under the system account) or an empty address.
void open_document_page(const std::wstring& url);

#if defined(KELVARON_TEST_BUILD)
// Replaces the shell's "open" of a page (nullptr restores it).
void set_page_opener_for_tests(std::function<void(const std::wstring& url)> opener);
#endif

}  // namespace kelvaron
