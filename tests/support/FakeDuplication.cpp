/*
 * Plays back a scripted queue of desktop frames through the duplication interface.
 * AcquireNextFrame pops the front entry into current_, which feeds the dirty and move rectangle
 * calls until another pop replaces it. A delivered frame sets held and blocks further acquires
 * until ReleaseFrame. FakeDuplicationSource hands out the prepared object with its own reference,
 * or an error.
 */
#include "support/FakeDuplication.h"

#include <cstring>

namespace kvtest {

HRESULT FakeDuplication::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IDXGIObject || iid == IID_IDXGIOutputDuplication) {
    *out = static_cast<IDXGIOutputDuplication*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG FakeDuplication::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void FakeDuplication::GetDesc(DXGI_OUTDUPL_DESC* desc) {
  *desc = DXGI_OUTDUPL_DESC{};
  desc->ModeDesc.Format = format;
  desc->Rotation = rotation;
}

HRESULT FakeDuplication::AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) {
  ++acquires;
  *info = DXGI_OUTDUPL_FRAME_INFO{};
  *resource = nullptr;
  if (held) return DXGI_ERROR_INVALID_CALL;
  if (frames.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
  current_ = frames.front();
  frames.pop_front();
  // A scripted failure uses up its entry but leaves held false, so the next acquire moves on
  // without a ReleaseFrame.
  if (FAILED(current_.result) || current_.result == DXGI_ERROR_WAIT_TIMEOUT) return current_.result;
  held = true;
  info->AccumulatedFrames = current_.texture ? 1 : 0;
  info->LastPresentTime.QuadPart = current_.texture ? 1000 : 0;
  info->LastMouseUpdateTime.QuadPart = 1000;
  // Two dirty rectangles and one move give (2 + 1) * 16 + 24 = 72 bytes. The extra RECT keeps the
  // size nonzero for an image without rectangles, which sets it apart from metadata == false,
  // where the size stays 0.
  if (current_.metadata && current_.texture)
    info->TotalMetadataBufferSize =
        static_cast<UINT>((current_.dirty.size() + 1) * sizeof(RECT) + current_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
  if (current_.texture) {
    return current_.texture->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(resource));
  }
  // Pointer-only frames still hand out the desktop image.
  return S_OK;
}

HRESULT FakeDuplication::GetFrameDirtyRects(UINT size, RECT* rects, UINT* required) {
  const UINT bytes = static_cast<UINT>(current_.dirty.size() * sizeof(RECT));
  *required = bytes;
  if (size < bytes) return DXGI_ERROR_MORE_DATA;
  if (bytes) std::memcpy(rects, current_.dirty.data(), bytes);
  return S_OK;
}

HRESULT FakeDuplication::GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* rects, UINT* required) {
  const UINT bytes = static_cast<UINT>(current_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
  *required = bytes;
  if (size < bytes) return DXGI_ERROR_MORE_DATA;
  for (size_t i = 0; i < current_.moves.size(); ++i) {
    // Only destinations are scripted, so SourcePoint stays (0, 0).
    rects[i] = DXGI_OUTDUPL_MOVE_RECT{};
    rects[i].DestinationRect = current_.moves[i];
  }
  return S_OK;
}

HRESULT FakeDuplication::ReleaseFrame() {
  ++releases;
  held = false;
  return S_OK;
}

HRESULT FakeDuplicationSource::duplicate(IDXGIOutput*, ID3D11Device*, const DXGI_FORMAT*, UINT,
                                         IDXGIOutputDuplication** out) {
  ++calls;
  *out = nullptr;
  // A scripted failure keeps its own code; a success result with no object becomes E_FAIL.
  if (FAILED(result) || !next) return FAILED(result) ? result : E_FAIL;
  next->AddRef();
  *out = next.get();
  return S_OK;
}

}  // namespace kvtest
