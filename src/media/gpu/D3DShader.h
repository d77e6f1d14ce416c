// HLSL compilation for the media code's shader passes.
#pragma once

#include <d3dcommon.h>

#include <cstddef>

namespace kelvaron {

// Compiles `length` bytes of HLSL for `entry` and `target` into `*blob`
// (released first). Logs the compiler's error text and returns false on failure.
//
// Wine's compiler refuses calls to functions of the shader's own, the ternary
// operator and step(): shader texts of this program write such code inline.
bool compile_shader(const char* source, size_t length, const char* entry, const char* target, ID3DBlob** blob);

}  // namespace kelvaron
