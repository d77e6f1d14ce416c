// A scripted IDXGIOutputDuplication with real textures, and the source that
// hands it to DxgiCapture in place of the system's duplication.
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "media/capture/DxgiCapture.h"
#include "media/gpu/ComPtr.h"

namespace kvtest {

// One answer of AcquireNextFrame. A failing result is returned with no resource and zeroed frame
// info, whatever the other fields hold.
struct FakeFrame {
  HRESULT result = S_OK;  // DXGI_ERROR_WAIT_TIMEOUT, DXGI_ERROR_ACCESS_LOST, ...
  kelvaron::ComPtr<ID3D11Texture2D> texture;  // null: no new image (pointer only)
  std::vector<RECT> dirty;
  std::vector<RECT> moves;  // destination rectangles
  // False reports a metadata size of 0, but the rectangle calls still answer from dirty and moves.
  bool metadata = true;
};

// Starts with one reference, which belongs to its creator, and deletes itself on the last Release,
// so it must be made with new.
class FakeDuplication : public IDXGIOutputDuplication {
 public:
  virtual ~FakeDuplication() = default;
  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM;
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
  std::deque<FakeFrame> frames;  // an empty script answers WAIT_TIMEOUT
  // Counts each attempt, including timeouts, failures and calls refused because a frame is held.
  int acquires = 0;
  int releases = 0;
  // True from a delivered frame until ReleaseFrame. An acquire in between gets
  // DXGI_ERROR_INVALID_CALL and leaves the script untouched.
  bool held = false;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override;
  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT timeout, DXGI_OUTDUPL_FRAME_INFO* info,
                                             IDXGIResource** resource) override;
  HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT size, RECT* rects, UINT* required) override;
  HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* rects, UINT* required) override;
  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT, void*, UINT*, DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT STDMETHODCALLTYPE ReleaseFrame() override;

 private:
  std::atomic<ULONG> refs_{1};
  // The last popped entry. ReleaseFrame does not clear it, so its rectangles stay readable until
  // the next pop.
  FakeFrame current_;
};

// Hands out `next` (one reference each time) or fails with `result`.
class FakeDuplicationSource : public kelvaron::DuplicationSource {
 public:
  // A failure here wins over `next`, and no reference is given out.
  HRESULT result = S_OK;
  kelvaron::ComPtr<FakeDuplication> next;
  bool hdr = false;
  // Counts failed requests too, as it is raised before result is looked at.
  int calls = 0;
  HRESULT duplicate(IDXGIOutput*, ID3D11Device*, const DXGI_FORMAT*, UINT, IDXGIOutputDuplication** out) override;
  bool output_is_hdr(IDXGIOutput*) override { return hdr; }
};

}  // namespace kvtest
