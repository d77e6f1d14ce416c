// The device-context calls that SVG icon drawing makes, behind one narrow
// interface: the real one talks to Direct2D's SVG documents
// (ID2D1DeviceContext5), tests put a recording fake in its place.
//
// UI thread only, like the Surface that owns it.
#pragma once

#include <d2d1.h>
#include <wrl/client.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace ui {

using Microsoft::WRL::ComPtr;

// One parsed icon: the document, its root element and the colour paint set as
// the root's stroke. Held by counted references; opaque to the Surface.
struct SvgDoc {
  ComPtr<IUnknown> document;
  ComPtr<IUnknown> root;
  ComPtr<IUnknown> paint;
};

class SvgDevice {
 public:
  virtual ~SvgDevice() = default;
  // Parses `size` bytes of SVG text with a 24 x 24 viewport, creates a colour
  // paint of `color` and sets it as the root's "stroke". False (and nothing
  // kept) when any step fails.
  virtual bool CreateDocument(const char* text, size_t size, const D2D1_COLOR_F& color, SvgDoc* out) = 0;
  virtual bool SetPaintColor(const SvgDoc& doc, const D2D1_COLOR_F& color) = 0;
  virtual bool SetOpacity(const SvgDoc& doc, float opacity) = 0;
  virtual D2D1_MATRIX_3X2_F GetTransform() = 0;
  virtual void SetTransform(const D2D1_MATRIX_3X2_F& transform) = 0;
  virtual void Draw(const SvgDoc& doc) = 0;
};

// Makes the device for a freshly made off-screen target; null when the system
// has no SVG support (no ID2D1DeviceContext5).
using SvgDeviceFactory = std::function<std::unique_ptr<SvgDevice>(ID2D1RenderTarget* target)>;

std::unique_ptr<SvgDevice> MakeSystemSvgDevice(ID2D1RenderTarget* target);

}  // namespace ui
