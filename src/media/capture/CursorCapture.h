// The host's mouse pointer: its position in picture pixels and its shape as
// straight-alpha BGRA (monochrome and inverting pointers get a visible black
// and white rendering), for Cursor messages; and the drawing of the pointer
// into CPU pictures and GPU textures for controllers that do not draw it.
//
// Threads: a CursorCapture belongs to the host's per-session input thread;
// locate_cursor, draw_cursor and CursorOverlay run in the capture on the
// session worker thread. The two share nothing.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;

namespace kelvaron {

constexpr int kMaxCursorShapeSide = 256;
constexpr int64_t kCursorShapeRefreshMs = 1000;  // an unchanged handle is re-read this often

struct CursorShot {
  int32_t x = 0;
  int32_t y = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool visible = false;
  bool changed = false;
  std::vector<uint8_t> pixels;  // width x height x 4, BGRA top-down, straight alpha
};

class CursorCapture {
 public:
  // Fills `shot` for a picture of w x h showing the desktop rectangle `rect`.
  bool capture(const RECT& rect, int32_t width, int32_t height, uint64_t now_ms, CursorShot* shot);

 private:
  bool cache_shape(HCURSOR handle, uint64_t now_ms, bool fall_back_to_arrow, CursorShot* shot);

  HCURSOR last_handle_ = nullptr;
  uint64_t last_shape_time_ = 0;
  int32_t hot_x_ = 0;
  int32_t hot_y_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t last_x_ = 0;
  int32_t last_y_ = 0;
  std::vector<uint8_t> pixels_;
};

bool read_cursor_shape(HCURSOR handle, int32_t* hot_x, int32_t* hot_y, int32_t* width, int32_t* height,
                       std::vector<uint8_t>* pixels);
bool read_bitmap_bgra(HBITMAP bitmap, int32_t* width, int32_t* height, std::vector<uint8_t>* pixels);

// The shape from the pointer's colour picture (null for a monochrome pointer)
// and mask (AND over XOR for a monochrome one); false for 5 or fewer visible pixels.
bool compose_cursor_shape(const std::vector<uint8_t>* colour, int32_t colour_width, int32_t colour_height,
                          const std::vector<uint8_t>* mask, int32_t mask_width, int32_t mask_height,
                          std::vector<uint8_t>* shape, int32_t* width, int32_t* height);
// Per-pixel rules on w x h pictures (BGRA); `out` gets w x h x 4 bytes.
void compose_masked_cursor(const uint8_t* colour, const uint8_t* mask, int32_t width, int32_t height,
                           std::vector<uint8_t>* out);
void compose_mono_cursor(const uint8_t* and_mask, const uint8_t* xor_mask, int32_t width, int32_t height,
                         std::vector<uint8_t>* out);

struct LocatedCursor {
  HCURSOR handle = nullptr;
  POINT screen{};
  int32_t x = 0;  // picture position of the image's top-left corner
  int32_t y = 0;
  int32_t clip_x = 0;
  int32_t clip_y = 0;
  int32_t draw_width = 0;
  int32_t draw_height = 0;
};

bool locate_cursor(const RECT& rect, int32_t picture_width, int32_t picture_height, LocatedCursor* out);
// The placement arithmetic of locate_cursor for a known pointer.
bool place_cursor(const RECT& rect, int32_t picture_width, int32_t picture_height, POINT screen, int32_t hot_x,
                  int32_t hot_y, int32_t image_width, int32_t image_height, LocatedCursor* out);
// Draws the pointer into a BGRA buffer whose top-left pixel stands for picture
// position (origin_x, origin_y).
void draw_cursor(uint8_t* bgra, int32_t stride, int32_t origin_x, int32_t origin_y, const LocatedCursor& located);

class CursorOverlay {
 public:
  ~CursorOverlay() { reset(); }
  // A copy of `source` with the pointer drawn in; null when an argument is
  // missing or the copy cannot be made. The caller does not own the result.
  ID3D11Texture2D* draw(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* source,
                        const RECT& rect, bool* moved);
  void reset();

 private:
  ID3D11Texture2D* overlay_ = nullptr;
  ID3D11Texture2D* staging_ = nullptr;
  uint32_t overlay_width_ = 0;
  uint32_t overlay_height_ = 0;
  uint32_t staging_width_ = 0;
  uint32_t staging_height_ = 0;
  POINT last_screen_{-1, -1};
};

}  // namespace kelvaron
