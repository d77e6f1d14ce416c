// The SVG document interfaces are missing from MinGW's headers (there is no
// d2d1_3.h or d2d1svg.h), so the few methods used here are called through
// their slots in the interfaces' method tables, as the platform's headers lay
// them out.
#include "ui/draw/SvgDevice.h"

#include <objidl.h>
#include <shlwapi.h>

#include "core/base/Log.h"

namespace ui {
namespace {

// {7836d248-68cc-4df6-b9e8-de991bf62eb7}
constexpr GUID kIidDeviceContext5 = {0x7836d248, 0x68cc, 0x4df6, {0xb9, 0xe8, 0xde, 0x99, 0x1b, 0xf6, 0x2e, 0xb7}};

// Slots: ID2D1DeviceContext5, ID2D1SvgDocument, ID2D1SvgElement, ID2D1SvgPaint.
constexpr int kSlotCreateSvgDocument = 115;
constexpr int kSlotDrawSvgDocument = 116;
constexpr int kSlotDocumentGetRoot = 7;
constexpr int kSlotDocumentCreatePaint = 11;
constexpr int kSlotElementSetPodAttribute = 30;
constexpr int kSlotElementSetObjectAttribute = 32;
constexpr int kSlotPaintSetColor = 8;

constexpr int kSvgPaintTypeColor = 1;     // D2D1_SVG_PAINT_TYPE_COLOR
constexpr int kSvgPodTypeFloat = 0;       // D2D1_SVG_ATTRIBUTE_POD_TYPE_FLOAT
// The viewport is fixed, so drawing an icon at 48 units takes a transform with scale 2.
constexpr float kViewport = 24.0f;

// Every COM pointer begins with the address of its method table, so one read gives the table and a
// second the function. The object must be a pointer to the very interface the slot is counted in,
// even though it is typed IUnknown; a pointer re-queried for another interface may have a
// different table. Fn must name the object as its first parameter, because no compiler check
// covers these calls.
template <typename Fn>
Fn slot(IUnknown* object, int index) {
  void** table = *reinterpret_cast<void***>(object);
  return reinterpret_cast<Fn>(table[index]);
}

class SystemSvgDevice final : public SvgDevice {
 public:
  SystemSvgDevice(ComPtr<IUnknown> context, ID2D1RenderTarget* target) : context_(std::move(context)), target_(target) {}

  // Works on local pointers and fills out only after the last step, so a failure at any point
  // releases what was made and leaves out as it was.
  bool CreateDocument(const char* text, size_t size, const D2D1_COLOR_F& color, SvgDoc* out) override {
    ComPtr<IStream> stream;
    // Attach takes over the reference the new stream already carries; a plain assignment would add
    // a second one and leak the stream.
    stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(text), static_cast<UINT>(size)));
    if (!stream) return false;
    using CreateDoc = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, IStream*, D2D1_SIZE_F, IUnknown**);
    ComPtr<IUnknown> document;
    if (FAILED(slot<CreateDoc>(context_.Get(), kSlotCreateSvgDocument)(
            context_.Get(), stream.Get(), D2D1::SizeF(kViewport, kViewport), document.GetAddressOf())) ||
        !document) {
      return false;
    }
    using GetRoot = void(STDMETHODCALLTYPE*)(IUnknown*, IUnknown**);
    ComPtr<IUnknown> root;
    // This method returns nothing, so a null root is the only sign of failure.
    slot<GetRoot>(document.Get(), kSlotDocumentGetRoot)(document.Get(), root.GetAddressOf());
    if (!root) return false;
    using CreatePaint = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, int, const D2D1_COLOR_F*, const wchar_t*, IUnknown**);
    ComPtr<IUnknown> paint;
    if (FAILED(slot<CreatePaint>(document.Get(), kSlotDocumentCreatePaint)(document.Get(), kSvgPaintTypeColor, &color,
                                                                          nullptr, paint.GetAddressOf())) ||
        !paint) {
      return false;
    }
    using SetObject = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, const wchar_t*, IUnknown*);
    // SVG shapes inherit stroke from their parent, so the paint on the root colours each shape
    // that sets no stroke of its own.
    if (FAILED(slot<SetObject>(root.Get(), kSlotElementSetObjectAttribute)(root.Get(), L"stroke", paint.Get()))) {
      return false;
    }
    out->document = std::move(document);
    out->root = std::move(root);
    out->paint = std::move(paint);
    return true;
  }

  // Recolours through the paint kept by CreateDocument, without parsing the text again. The doc
  // must come from a successful CreateDocument, since slot reads through the pointer unchecked.
  bool SetPaintColor(const SvgDoc& doc, const D2D1_COLOR_F& color) override {
    using SetColor = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, const D2D1_COLOR_F*);
    return SUCCEEDED(slot<SetColor>(doc.paint.Get(), kSlotPaintSetColor)(doc.paint.Get(), &color));
  }

  bool SetOpacity(const SvgDoc& doc, float opacity) override {
    using SetPod = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, const wchar_t*, int, const void*, UINT32);
    // The type constant, the pointer and the byte size describe the same float and must change
    // together.
    return SUCCEEDED(slot<SetPod>(doc.root.Get(), kSlotElementSetPodAttribute)(doc.root.Get(), L"opacity",
                                                                              kSvgPodTypeFloat, &opacity,
                                                                              sizeof(opacity)));
  }

  D2D1_MATRIX_3X2_F GetTransform() override {
    D2D1_MATRIX_3X2_F m;
    target_->GetTransform(&m);
    return m;
  }

  void SetTransform(const D2D1_MATRIX_3X2_F& transform) override { target_->SetTransform(&transform); }

  // Uses the transform last set through target_. Direct2D expects this between BeginDraw and
  // EndDraw, and reports drawing errors at EndDraw.
  void Draw(const SvgDoc& doc) override {
    using DrawDoc = void(STDMETHODCALLTYPE*)(IUnknown*, IUnknown*);
    slot<DrawDoc>(context_.Get(), kSlotDrawSvgDocument)(context_.Get(), doc.document.Get());
  }

 private:
  ComPtr<IUnknown> context_;
  // Uncounted, but context_ holds a reference to the same object and so keeps it alive.
  ID2D1RenderTarget* target_;  // the off-screen target; the context is the same object
};

}  // namespace

// The query doubles as the test for SVG support.
std::unique_ptr<SvgDevice> MakeSystemSvgDevice(ID2D1RenderTarget* target) {
  if (!target) return nullptr;
  ComPtr<IUnknown> context;
  if (FAILED(target->QueryInterface(kIidDeviceContext5, reinterpret_cast<void**>(context.GetAddressOf()))) || !context) {
    return nullptr;
  }
  return std::make_unique<SystemSvgDevice>(std::move(context), target);
}

}  // namespace ui
