// The icon set drawn for real: under Wine (no SVG documents) every icon goes
// through the kit's own path renderer, so these pixels are that renderer's.
#include <cmath>
#include <cstring>

#include "app/kit/IconPaths.h"
#include "app/kit/Icons.h"
#include "support/StandInUnknown.h"
#include "support/UiCanvas.h"
#include "ui/draw/Theme.h"

namespace {

using kelvaron::Icon;
using kvtest::Canvas;
using kvtest::Pixels;

// Opaque black as 0xAARRGGBB, the value a canvas cleared to ui::Rgb(0) reads back. The alpha byte
// matters, because inked() compares all 32 bits.
constexpr uint32_t kBlack = 0xFF000000u;

// Lets loops walk raw numbers, including ones past the last icon, which the enum has no names for.
Icon icon_of(uint32_t v) { return static_cast<Icon>(v); }

// The bounding box, in device pixels, of every pixel that differs from the
// background; empty (right < left) when none does.
struct Inked {
  // The edges start reversed, above and below any real coordinate, so the first differing pixel
  // replaces all four.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int count = 0;
};
// Any difference counts, so even a faint antialiased pixel widens the box. The right and bottom
// edges are inclusive, which is why callers test them with "less than left + side".
Inked inked(const Pixels& px, uint32_t background) {
  Inked k;
  for (UINT y = 0; y < px.height; ++y) {
    for (UINT x = 0; x < px.width; ++x) {
      if (px.at(x, y) == background) continue;
      // The explicit int is needed: the box holds int and the loop counters are UINT, so std::min
      // could not deduce one type.
      k.left = std::min<int>(k.left, x);
      k.top = std::min<int>(k.top, y);
      k.right = std::max<int>(k.right, x);
      k.bottom = std::max<int>(k.bottom, y);
      ++k.count;
    }
  }
  return k;
}

TEST(KitIcons, CheckWhiteTakesTheAccentInsideTheSnappedSquare) {
  theme::current();
  const ui::Color accent = theme::palette.accent;
  for (unsigned dpi : {96u, 144u}) {
    SCOPED_TRACE(dpi);
    Canvas canvas(64, 64, dpi);
    ASSERT_TRUE(canvas.ok());
    const float s = canvas.surface.scale;
    // Deliberately off the pixel grid, so the square has to be snapped before it can be compared
    // with whole pixels.
    const ui::Point centre{30.3f, 30.6f};
    ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { kelvaron::drawIcon(p, Icon::CheckWhite, centre, 24, accent); },
                            ui::Rgb(0)));
    const Pixels px = canvas.Read();
    const Inked k = inked(px, kBlack);
    ASSERT_GT(k.count, 0) << "the fallback drew nothing";
    // The same snapping the icon is held to: the corner and the side are scaled and rounded
    // separately. At scale 1 the corner is 18.3, 18.6, giving 18, 19 with side 24; at 1.5 it is
    // 27.45, 27.9, giving 27, 28 with side 36.
    const int left = static_cast<int>(std::lround((centre.x - 12) * s));
    const int top = static_cast<int>(std::lround((centre.y - 12) * s));
    const int side = static_cast<int>(std::lround(24 * s));
    EXPECT_GE(k.left, left);
    EXPECT_GE(k.top, top);
    EXPECT_LT(k.right, left + side);
    EXPECT_LT(k.bottom, top + side);
    // Fully covered stroke pixels are the accent, never white.
    int exact = 0;
    for (uint32_t v : px.data) {
      // Blending over black can only darken the accent, so a red channel above the accent's own
      // means some other colour was drawn.
      EXPECT_LE(kvtest::channel(v, 16), kvtest::channel(kvtest::argb(accent), 16));
      // A distance of up to 2 absorbs rounding in the blend; partly covered edge pixels fall
      // outside it.
      if (kvtest::rgb_distance(v, kvtest::argb(accent)) <= 2) ++exact;
    }
    EXPECT_GT(exact, 4);
  }
}

// Every value inks pixels, and only inside its own square, at both DPIs and an
// off-pixel centre; 125 and past it draw nothing.
TEST(KitIcons, EveryIconInksItsOwnSquareOnly) {
  for (unsigned dpi : {96u, 144u}) {
    Canvas canvas(40, 40, dpi);
    ASSERT_TRUE(canvas.ok());
    const float s = canvas.surface.scale;
    const ui::Point centre{20.4f, 19.7f};
    const int left = static_cast<int>(std::lround((centre.x - 12) * s));
    const int top = static_cast<int>(std::lround((centre.y - 12) * s));
    const int side = static_cast<int>(std::lround(24 * s));
    // The inclusive bound runs two values past the last icon, so the "draws nothing" branch is
    // reached twice at each DPI.
    for (uint32_t v = 0; v <= kelvaron::icons::kIconCount + 1; ++v) {
      SCOPED_TRACE(testing::Message() << dpi << " DPI, icon " << v << " " << kelvaron::icons::iconName(icon_of(v)));
      ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { kelvaron::drawIcon(p, icon_of(v), centre, 24, ui::Rgb(0xFFFFFF)); },
                              ui::Rgb(0)));
      // Every pass repaints the background first, so ink from the previous icon cannot leak into
      // this count.
      const Inked k = inked(canvas.Read(), kBlack);
      if (v >= kelvaron::icons::kIconCount) {
        EXPECT_EQ(k.count, 0);
        continue;
      }
      // Asks for more than a few stray pixels, and stops here because the box edges mean nothing
      // without ink.
      ASSERT_GT(k.count, 10);
      EXPECT_GE(k.left, left);
      EXPECT_GE(k.top, top);
      EXPECT_LT(k.right, left + side);
      EXPECT_LT(k.bottom, top + side);
    }
  }
}

// White at alpha 0.5 under a pushed opacity of 0.5 must come out at 0.25. The second icon, at
// alpha 0, lies on the same spot and must leave that value alone.
TEST(KitIcons, AlphaAndPainterOpacityMultiply) {
  Canvas canvas(48, 48);
  ASSERT_TRUE(canvas.ok());
  ASSERT_TRUE(canvas.Draw(
      [&](ui::Painter& p) {
        p.PushOpacity(0.5f);
        kelvaron::drawIcon(p, Icon::Minus, {24, 24}, 48, ui::Rgb(0xFFFFFF, 0.5f));
        p.PopOpacity();
        kelvaron::drawIcon(p, Icon::Minus, {24, 24}, 48, ui::Rgb(0xFFFFFF, 0));
      },
      ui::Rgb(0)));
  // The bar runs along y = 24 with a stroke of 3.5 DIPs: rows 23 and 24 are covered.
  const Pixels px = canvas.Read();
  // The 24-unit icon is drawn at 48, so its 1.75 stroke doubles to 3.5 and spans 22.25 to 25.75.
  // Rows 22 and 25 are only partly covered and are not read. A quarter of 255 is 63.75, hence the
  // tolerance.
  for (int y : {23, 24}) EXPECT_NEAR(kvtest::channel(px.at(24, y), 8), 0.25 * 255, 2) << y;
  EXPECT_EQ(px.at(24, 10), kBlack);
}

// The path renderer keeps one geometry per value and surface; a document it
// cannot read draws nothing, is not kept and is read again next time.
TEST(KitIcons, PathsAreBuiltOncePerSurfaceAndBadTextsAreNotKept) {
  Canvas canvas(48, 48);
  ASSERT_TRUE(canvas.ok());
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    EXPECT_FALSE(canvas.surface.deviceContext) << "this system has SVG documents; the path renderer is not reached";
    // Restore is drawn at two sizes and in two colours yet must share one entry, so these three
    // calls leave two entries, in order of first use.
    kelvaron::drawIcon(p, Icon::Restore, {12, 12}, 24, ui::Rgb(0xFFFFFF));
    kelvaron::drawIcon(p, Icon::Restore, {36, 36}, 16, ui::Rgb(0xFF0000));
    kelvaron::drawIcon(p, Icon::KeyboardKeys, {36, 12}, 24, ui::Rgb(0xFFFFFF));
  }));
  ASSERT_EQ(canvas.surface.iconPathCache.size(), 2u);
  // A borrowed pointer, kept only to compare identity after the second frame; the cache entry
  // still owns the geometry.
  ID2D1PathGeometry* restore = canvas.surface.iconPathCache[0].strokes[0].geometry.Get();
  EXPECT_EQ(canvas.surface.iconPathCache[1].strokes.size(), 2u) << "the key bars have a width of their own";
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    kelvaron::drawIcon(p, Icon::Restore, {12, 12}, 24, ui::Rgb(0xFFFFFF));
    // The same key is tried twice, so a first failure that had been stored would show up as a
    // success or as a third entry. The key 900 lies beyond the icons' own values.
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(kelvaron::drawIconDocument(p, 900, "<svg><ellipse cx=\"1\"/></svg>", {0, 0, 24, 24},
                                              ui::Rgb(0xFFFFFF)));
    }
  }, ui::Rgb(0)));
  EXPECT_EQ(canvas.surface.iconPathCache.size(), 2u);
  // The same pointer proves the geometry was reused; an equal size alone would also pass if it had
  // been rebuilt.
  EXPECT_EQ(canvas.surface.iconPathCache[0].strokes[0].geometry.Get(), restore);
  const Inked k = inked(canvas.Read(), kBlack);
  EXPECT_GT(k.count, 0);
  // This frame was cleared first, so the icons at x = 36 from the first frame are gone and only
  // the square from 0 to 24 may hold ink.
  EXPECT_LT(k.right, 24) << "only the restore icon is drawn";
  EXPECT_LT(k.bottom, 24);
  canvas.surface.SetDpi(96);  // device resources dropped: built again on the next draw
  EXPECT_TRUE(canvas.surface.iconPathCache.empty());
}

// Where the system has SVG documents (Windows 10 1703 and later) they draw the
// icon and the path renderer stays out; a stand-in device plays that system.
class DrawingSvgDevice final : public ui::SvgDevice {
 public:
  // The counter belongs to the test and must outlive the device, which the surface holds.
  explicit DrawingSvgDevice(int* draws) : draws_(draws) {}
  // The text is not read: every document succeeds and gets a placeholder object.
  bool CreateDocument(const char*, size_t, const D2D1_COLOR_F&, ui::SvgDoc* out) override {
    out->document.Attach(new kvtest::StandInUnknown);
    return true;
  }
  bool SetPaintColor(const ui::SvgDoc&, const D2D1_COLOR_F& c) override {
    color = c;
    return true;
  }
  bool SetOpacity(const ui::SvgDoc&, float o) override {
    opacity = o;
    return true;
  }
  D2D1_MATRIX_3X2_F GetTransform() override { return D2D1::Matrix3x2F::Identity(); }
  void SetTransform(const D2D1_MATRIX_3X2_F&) override {}
  // Counts and paints nothing, so any ink on the canvas must have come from the path renderer.
  void Draw(const ui::SvgDoc&) override { ++*draws_; }
  D2D1_COLOR_F color{};
  float opacity = 0;

 private:
  int* draws_;
};

TEST(KitIcons, SvgDocumentsDrawWhereTheSystemHasThem) {
  Canvas canvas(48, 48);
  ASSERT_TRUE(canvas.ok());
  int draws = 0;
  // Must be installed before the first draw, so that the surface has this device when the icon is
  // drawn.
  canvas.surface.SetSvgDeviceFactoryForTests([&](ID2D1RenderTarget*) { return std::make_unique<DrawingSvgDevice>(&draws); });
  ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) {
    p.PushOpacity(0.5f);
    kelvaron::drawIcon(p, Icon::CheckWhite, {24, 24}, 24, ui::Rgb(0x6C5CE7, 0.8f));
    p.PopOpacity();
  }, ui::Rgb(0)));
  EXPECT_EQ(draws, 1);
  EXPECT_TRUE(canvas.surface.iconPathCache.empty());
  EXPECT_EQ(inked(canvas.Read(), kBlack).count, 0) << "the path renderer drew as well";
  // The cast holds because the factory above makes no other type.
  auto* device = static_cast<DrawingSvgDevice*>(canvas.surface.deviceContext.get());
  // The colour's alpha and the painter's opacity meet here: 0.8 * 0.5 = 0.4. The paint colour
  // itself stays opaque, or the alpha would be applied twice.
  EXPECT_FLOAT_EQ(device->opacity, 0.4f);
  EXPECT_FLOAT_EQ(device->color.a, 1.0f);
}

TEST(KitIcons, EveryDocumentReadsWithItsStrokeWidths) {
  std::vector<kelvaron::IconFigure> figures;
  for (uint32_t v = 0; v < kelvaron::icons::kIconCount; ++v) {
    SCOPED_TRACE(kelvaron::icons::iconName(icon_of(v)));
    const char* text = kelvaron::icons::iconText(icon_of(v));
    ASSERT_TRUE(text);
    // The shared header fixes a 24 by 24 box without fill, so the stroke widths checked below are
    // all in the same units.
    EXPECT_EQ(std::strncmp(text, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\"", 70), 0);
    // The vector is reused, so each parse has to replace the old figures: a 2.5 left by an earlier
    // icon would break the next check for 1.75.
    ASSERT_TRUE(kelvaron::parseIconDocument(text, &figures));
    float widest = 0;
    // One icon may mix widths, as KeyboardKeys does, so the widest figure stands for the document.
    for (const kelvaron::IconFigure& f : figures) widest = std::max(widest, f.width);
    const float expected = icon_of(v) == Icon::ArrowRight ? 2.0f
                           : icon_of(v) == Icon::CheckWhite || icon_of(v) == Icon::KeyboardKeys ? 2.5f
                                                                                                : 1.75f;
    // Plain equality works because 1.75, 2 and 2.5 are exact in binary floating point.
    EXPECT_EQ(widest, expected);
  }
  EXPECT_EQ(kelvaron::icons::iconText(kelvaron::kNoIcon), nullptr);
  EXPECT_STREQ(kelvaron::icons::iconName(Icon::Restore), "Restore");
}

struct Document {
  const char* text;
  bool ok;
};

TEST(KitIcons, ReaderTakesTheSubsetAndRefusesTheRest) {
  // The accepted rows include tightly packed numbers: "1.5.5-1-2.5e1" reads as 1.5, 0.5, -1, -25,
  // and in "0 0010 0" the two arc flags are single digits, leaving 10 and 0 as the end point. The
  // refused rows each break one rule, such as a path without a leading move, an odd coordinate, an
  // arc flag of 2, a unit suffix, a negative radius or an unclosed element.
  const Document cases[] = {
      {"<svg stroke-width=\"2\"><path d=\"M1 2 3 4l1-1h2v2H1V1z\"/></svg>", true},
      {"<svg><path d=\"m1.5.5-1-2.5e1\"/></svg>", true},
      {"<svg><path d=\"M2 2C3 3 4 4 5 5s1 1 2 2Q9 9 10 10T12 12\"/></svg>", true},
      {"<svg><path d=\"M2 12a10 10 0 0 1 20 0A10 10 0 1 1 2 12\"/></svg>", true},
      {"<svg><path d=\"M2 2a5 5 0 0010 0\"/></svg>", true},
      {"<svg><circle cx=\"12\" cy=\"12\" r=\"0\"/><rect x=\"1\" y=\"1\" width=\"4\" height=\"4\"/></svg>", true},
      {"<svg/>", true},
      {"<svg><ellipse cx=\"1\"/></svg>", false},
      {"<svg><path d=\"L1 1\"/></svg>", false},
      {"<svg><path d=\"M1 1 2\"/></svg>", false},
      {"<svg><path d=\"M1 1a1 1 0 2 1 2 2\"/></svg>", false},
      {"<svg><path d=\"M1 1\"></svg>", false},
      {"<svg><line x1=\"1px\"/></svg>", false},
      {"<svg><circle r=\"-1\"/></svg>", false},
      {"<path d=\"M1 1h2\"/>", false},
      {"<svg><path d=\"M1 1h2\"/>", false},
      {"<svg><path d=M1/></svg>", false},
      {"", false},
  };
  std::vector<kelvaron::IconFigure> figures;
  for (const Document& d : cases) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(kelvaron::parseIconDocument(d.text, &figures), d.ok);
    if (!d.ok) {
      // A refusal leaves no partial result: "M1 1 2" begins well and fails on the missing
      // coordinate.
      EXPECT_TRUE(figures.empty());
    }
  }
  // Every line element is valid, so size is the only ground for refusal. The loop stops at or
  // above the limit and the closing tag adds six bytes more.
  std::string huge = "<svg>";
  while (huge.size() < kelvaron::kMaxIconTextBytes) huge += "<line x1=\"1\" y1=\"1\" x2=\"2\" y2=\"2\"/>";
  EXPECT_FALSE(kelvaron::parseIconDocument(huge + "</svg>", &figures));
}

// Arcs and circles end where the document says, and the implicit line after
// a move, relative commands and closing put the pen in the right places.
TEST(KitIcons, ReaderGeometryLandsOnTheNamedPoints) {
  std::vector<kelvaron::IconFigure> f;
  ASSERT_TRUE(kelvaron::parseIconDocument(
      "<svg stroke-width=\"1.5\"><path d=\"M4 12a8 8 0 0 1 16 0m-4 4 2 2z\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/>"
      "<rect x=\"2\" y=\"3\" width=\"10\" height=\"6\" rx=\"2\" stroke-width=\"3\"/></svg>",
      &f));
  // The path gives two figures, one per move; the circle and the rectangle give one each.
  ASSERT_EQ(f.size(), 4u);
  ASSERT_EQ(f[0].segments.size(), 2u);  // a half circle in two quarter pieces
  EXPECT_NEAR(f[0].segments.back().end.x, 20, 1e-4);
  EXPECT_NEAR(f[0].segments.back().end.y, 12, 1e-4);
  EXPECT_NEAR(f[0].segments[0].end.x, 12, 1e-4);  // over the top: y = 12 - 8
  EXPECT_NEAR(f[0].segments[0].end.y, 4, 1e-4);
  // The relative move starts from the arc's end: (20, 12) plus (-4, 4) is (16, 16). The bare pair
  // "2 2" is then a relative line to (18, 18).
  EXPECT_FLOAT_EQ(f[1].start.x, 16);
  EXPECT_FLOAT_EQ(f[1].start.y, 16);
  EXPECT_FLOAT_EQ(f[1].segments[0].end.x, 18);
  EXPECT_TRUE(f[1].closed);
  EXPECT_TRUE(f[2].closed);
  EXPECT_EQ(f[2].segments.size(), 4u);
  // The circle closes on its rightmost point, 12 + 3.
  EXPECT_NEAR(f[2].segments.back().end.x, 15, 1e-4);
  // Without a width of its own the circle inherits 1.5 from the root element; the rectangle
  // overrides it with 3.
  EXPECT_FLOAT_EQ(f[2].width, 1.5f);
  EXPECT_FLOAT_EQ(f[3].width, 3.0f);
  EXPECT_EQ(f[3].segments.size(), 8u);  // four sides and four corners
  // The outline begins after the rounded corner, at x + rx = 2 + 2.
  EXPECT_FLOAT_EQ(f[3].start.x, 4);
}

}  // namespace
