// HLSL compilation for the media code's shader passes.
#pragma once

#include <d3dcommon.h>

#include <cstddef>

// HLSL text of the vertex stage every full-screen pass shares: one triangle
// drawn with three vertices and no buffer covers the target, with texture
// coordinates 0..1 across it (PSIn carries them to the pixel stage). Written
// between the pass's declarations and its pixel stage.
#define KELVARON_HLSL_FULL_SCREEN_VS \
  "struct PSIn {\n" \
  "  float4 pos : SV_POSITION;\n" \
  "  float2 uv : TEXCOORD0;\n" \
  "};\n" \
  "PSIn vs_main(uint id : SV_VertexID) {\n" \
  "  PSIn o;\n" \
  "  float2 uv = float2((id << 1) & 2, id & 2);\n" \
  "  o.uv = uv;\n" \
  "  o.pos = float4(uv.x * 2 - 1, 1 - uv.y * 2, 0, 1);\n" \
  "  return o;\n" \
  "}\n"

namespace kelvaron {

// Compiles `length` bytes of HLSL for `entry` and `target` into `*blob`
// (released first). Logs the compiler's error text and returns false on failure.
//
// Wine's compiler refuses calls to functions of the shader's own, the ternary
// operator and step(): shader texts of this program write such code inline.
bool compile_shader(const char* source, size_t length, const char* entry, const char* target, ID3DBlob** blob);

}  // namespace kelvaron
