// The maker's web pages the program links to. The reserved ".example" domain
// stands until the owner names the real addresses.
#pragma once

namespace kelvaron {

constexpr wchar_t kProductSiteUrl[] = L"https://kelvaron.example/";
constexpr wchar_t kTermsPageUrl[] = L"https://kelvaron.example/terms";
constexpr wchar_t kPrivacyPageUrl[] = L"https://kelvaron.example/privacy";

}  // namespace kelvaron
