/*
 * Compiles HLSL text with D3DCompile, hands the bytecode blob to the caller and turns compiler
 * errors into one log line.
 */
#include "media/gpu/D3DShader.h"

#include <d3dcompiler.h>

#include <string>

#include "core/base/Log.h"

namespace kelvaron {

bool compile_shader(const char* source, size_t length, const char* entry, const char* target, ID3DBlob** blob) {
  if (!blob) return false;
  if (*blob) {
    (*blob)->Release();
    *blob = nullptr;
  }
  ID3DBlob* errors = nullptr;
  const HRESULT hr = D3DCompile(source, length, nullptr, nullptr, nullptr, entry, target, 0, 0, blob, &errors);
  if (FAILED(hr)) {
    // The message is copied out before its blob is released, and trailing terminators and line
    // ends are trimmed.
    std::string text;
    if (errors) text.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    LOG_WARN("D3DCompile %s/%s 0x%08lx %s", entry, target, static_cast<unsigned long>(hr), text.c_str());
    if (errors) errors->Release();
    if (*blob) {
      (*blob)->Release();
      *blob = nullptr;
    }
    return false;
  }
  // A successful compile can still return warnings here; they are released without being logged.
  if (errors) errors->Release();
  return true;
}

}  // namespace kelvaron
