/*
 * Creates the Direct2D factory on first use and, from it, a closed path geometry for the arrow; a
 * failed COM call ends in null instead of a half-built result.
 */
#include "app/host/PointerArrow.h"

#include <iterator>

namespace kelvaron {

ID2D1Factory* sharedD2dFactory() {
  static Microsoft::WRL::ComPtr<ID2D1Factory> factory;
  if (!factory) {
    D2D1_FACTORY_OPTIONS options{};
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), &options,
                                 reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())))) {
      factory.Reset();
    }
  }
  return factory.Get();
}

Microsoft::WRL::ComPtr<ID2D1PathGeometry> makePointerArrowGeometry() {
  static constexpr D2D1_POINT_2F kOutline[] = {{0, 21}, {5.2f, 16.2f}, {8.6f, 24}, {12, 22.6f}, {8.7f, 15}, {15.5f, 15}};
  ID2D1Factory* factory = sharedD2dFactory();
  if (!factory) return nullptr;
  Microsoft::WRL::ComPtr<ID2D1PathGeometry> geometry;
  if (FAILED(factory->CreatePathGeometry(&geometry))) return nullptr;
  Microsoft::WRL::ComPtr<ID2D1GeometrySink> sink;
  if (FAILED(geometry->Open(&sink))) return nullptr;
  // The figure starts at the tip, and closing it adds the edge from (15.5, 15) back to (0, 0).
  sink->BeginFigure(D2D1::Point2F(0, 0), D2D1_FIGURE_BEGIN_FILLED);
  sink->AddLines(kOutline, static_cast<UINT32>(std::size(kOutline)));
  sink->EndFigure(D2D1_FIGURE_END_CLOSED);
  // The geometry can be drawn only once its sink has closed without an error.
  if (FAILED(sink->Close())) return nullptr;
  return geometry;
}

}  // namespace kelvaron
