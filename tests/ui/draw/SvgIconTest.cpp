#include <cstring>

#include "support/StandInUnknown.h"
#include "support/UiCanvas.h"

namespace {

using kvtest::Canvas;

constexpr char kIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"1.75\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M4 12h16\"/>"
    "<circle cx=\"12\" cy=\"12\" r=\"8\"/></svg>";

struct Recorder {
  int parses = 0;
  std::vector<std::string> calls;
  std::vector<D2D1_MATRIX_3X2_F> transforms;
  D2D1_COLOR_F lastColor{};
  float lastOpacity = -1;
  D2D1_MATRIX_3X2_F current = D2D1::Matrix3x2F::Translation(5, 7);
};

// Records what DrawSvgIcon asks of the device; a text that does not start
// with "<svg" fails to parse, as a real document parser refuses it.
class FakeSvgDevice final : public ui::SvgDevice {
 public:
  explicit FakeSvgDevice(Recorder* r) : r_(r) {}
  bool CreateDocument(const char* text, size_t size, const D2D1_COLOR_F&, ui::SvgDoc* out) override {
    ++r_->parses;
    r_->calls.push_back("parse");
    if (size < 4 || std::strncmp(text, "<svg", 4) != 0) return false;
    out->document.Attach(new kvtest::StandInUnknown);
    out->root.Attach(new kvtest::StandInUnknown);
    out->paint.Attach(new kvtest::StandInUnknown);
    return true;
  }
  bool SetPaintColor(const ui::SvgDoc&, const D2D1_COLOR_F& c) override {
    r_->calls.push_back("color");
    r_->lastColor = c;
    return true;
  }
  bool SetOpacity(const ui::SvgDoc&, float o) override {
    r_->calls.push_back("opacity");
    r_->lastOpacity = o;
    return true;
  }
  D2D1_MATRIX_3X2_F GetTransform() override { return r_->current; }
  void SetTransform(const D2D1_MATRIX_3X2_F& m) override {
    r_->calls.push_back("transform");
    r_->transforms.push_back(m);
    r_->current = m;
  }
  void Draw(const ui::SvgDoc&) override { r_->calls.push_back("draw"); }

 private:
  Recorder* r_;
};

TEST(SvgIcon, WithoutSvgSupportEveryDrawAnswersFalseAndDrawsNothing) {
  Canvas canvas(48, 48);
  ASSERT_TRUE(canvas.ok());
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    EXPECT_FALSE(canvas.surface.deviceContext) << "this system has SVG documents; the fallback is not reached";
    EXPECT_FALSE(canvas.surface.DrawSvgIcon(3, kIcon, {0, 0, 48, 48}, ui::Rgb(0)));
  }));
  for (uint32_t v : canvas.Read().data) ASSERT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(canvas.surface.svgCache.empty());
}

class SvgSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(canvas.ok());
    canvas.surface.SetSvgDeviceFactoryForTests(
        [this](ID2D1RenderTarget*) { return std::make_unique<FakeSvgDevice>(&rec); });
  }
  Canvas canvas{48, 48};
  Recorder rec;
};

TEST_F(SvgSeamTest, ScalesTheViewportBeforeTheTranslationAndRestores) {
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    EXPECT_TRUE(canvas.surface.DrawSvgIcon(1, kIcon, {10, 20, 26, 40}, ui::Color{0.2f, 0.4f, 0.6f, 0.4f}));
  }));
  ASSERT_EQ(rec.transforms.size(), 2u);
  const D2D1_MATRIX_3X2_F& m = rec.transforms[0];
  EXPECT_FLOAT_EQ(m._11, 16.0f / 24);
  EXPECT_FLOAT_EQ(m._22, 20.0f / 24);
  EXPECT_FLOAT_EQ(m._12, 0);
  EXPECT_FLOAT_EQ(m._21, 0);
  EXPECT_FLOAT_EQ(m._31, 10 + 5);  // the icon's place, then the saved translation
  EXPECT_FLOAT_EQ(m._32, 20 + 7);
  EXPECT_EQ(std::memcmp(&rec.transforms[1], &rec.current, sizeof(m)), 0);
  EXPECT_FLOAT_EQ(rec.transforms[1]._31, 5);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"parse", "color", "opacity", "transform", "draw", "transform"}));
  EXPECT_FLOAT_EQ(rec.lastColor.a, 1.0f);  // opaque stroke, the alpha goes to the opacity
  EXPECT_FLOAT_EQ(rec.lastColor.g, 0.4f);
  EXPECT_FLOAT_EQ(rec.lastOpacity, 0.4f);
}

TEST_F(SvgSeamTest, DocumentsAreParsedOncePerKeyAndDevice) {
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    EXPECT_TRUE(canvas.surface.DrawSvgIcon(1, kIcon, {0, 0, 24, 24}, ui::Rgb(0xFF0000)));
    EXPECT_TRUE(canvas.surface.DrawSvgIcon(1, kIcon, {24, 0, 48, 24}, ui::Rgb(0x00FF00)));
    EXPECT_TRUE(canvas.surface.DrawSvgIcon(2, kIcon, {0, 24, 24, 48}, ui::Rgb(0x0000FF)));
    EXPECT_FALSE(canvas.surface.DrawSvgIcon(4, kIcon, {0, 24, 24, 48}, ui::Rgb(0x0000FF, 0)));
    EXPECT_FALSE(canvas.surface.DrawSvgIcon(5, nullptr, {0, 24, 24, 48}, ui::Rgb(0x0000FF)));
  }));
  EXPECT_EQ(rec.parses, 2);
  EXPECT_FLOAT_EQ(rec.lastColor.b, 1.0f);
  // Device resources dropped (resize, DPI change): parsed again on the next draw.
  canvas.surface.SetDpi(96);
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) { canvas.surface.DrawSvgIcon(1, kIcon, {0, 0, 24, 24}, ui::Rgb(0)); }));
  EXPECT_EQ(rec.parses, 3);
}

TEST_F(SvgSeamTest, MalformedDocumentIsRefusedOnEveryDrawAndNeverCached) {
  ASSERT_TRUE(canvas.Draw([&](ui::Painter&) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(canvas.surface.DrawSvgIcon(7, "not an svg document", {0, 0, 24, 24}, ui::Rgb(0)));
    }
  }));
  EXPECT_EQ(rec.parses, 3);
  EXPECT_TRUE(canvas.surface.svgCache.empty());
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), std::string("draw")), 0);
}

}  // namespace
