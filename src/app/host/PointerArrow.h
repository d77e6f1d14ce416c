// Direct2D pieces the host side's pointer overlay draws with: the process's
// one factory and the pointer arrow's outline.
#pragma once

#include <d2d1.h>
#include <wrl/client.h>

namespace kelvaron {

// The process-wide single-threaded factory (kept until exit), or null when
// it cannot be made; a later call tries again.
ID2D1Factory* sharedD2dFactory();

// The arrow as one filled figure in DIPs, its tip at the origin; null on any
// failure.
Microsoft::WRL::ComPtr<ID2D1PathGeometry> makePointerArrowGeometry();

}  // namespace kelvaron
