// The shown form of a text another party chose: every character that could
// hide, reorder or break what the reader sees (C0 and C1 controls, bidi marks,
// embeddings, overrides and isolates, invisible format characters, line and
// paragraph separators, the byte-order mark and the interlinear annotation
// marks) becomes U+FFFD, so the tampering stays visible instead of acting.
// Pure; any thread.
#pragma once

#include <string>

namespace kelvaron {

bool is_display_unsafe(wchar_t c);
std::wstring display_safe_text(const std::wstring& text);

}  // namespace kelvaron
