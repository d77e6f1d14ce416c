// Whether a swap chain's pictures reach the screen. A swap chain can be made
// and presented to without error and still never show: under Wine on X, one
// on a child window keeps the window's old content on the screen for good
// (the page the session showed before its picture). Until it has an answer,
// the presenter notes the colours of a few points of each picture before its
// present and compares them, a moment later, with what the screen shows
// there (a GDI read of the screen, which sees composed swap chains on
// Windows as under Wine). Points another window covers are left out; one
// look where most telling points show a recent picture settles it for good.
//
// Threads: none; the presenter's thread.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "media/gpu/ComPtr.h"

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;

namespace kelvaron {

inline constexpr size_t kSeenPoints = 5;
// Recent pictures the screen may still show: a compositor shows a present
// a refresh or two late.
inline constexpr size_t kSeenFrames = 3;
// The first look comes no sooner than this after the first picture.
inline constexpr int64_t kSeenSettleMs = 60;
// Between two looks.
inline constexpr int64_t kSeenLookEveryMs = 150;
// Unseen: this many telling looks, none showing a recent picture, over at
// least this long since the first picture noted.
inline constexpr int kSeenUnseenLooks = 4;
inline constexpr int64_t kSeenUnseenMs = 1000;
// Per colour channel.
inline constexpr int kSeenTolerance = 12;
// A colour whose channels are all below this counts as black.
inline constexpr int kSeenBlackBelow = 40;
// Pictures noted without an answer (a picture black at every point, a
// window always covered) after which the check gives up and Direct3D stays:
// each note waits for the device, which a picture's road should not pay for
// long.
inline constexpr int kSeenGiveUpFrames = 240;

using SeenColour = std::array<uint8_t, 3>;  // red, green, blue

// One picture's colours at the sample points.
struct SeenFrame {
  std::array<SeenColour, kSeenPoints> colours{};
  int64_t at = 0;  // when it was presented
};

// What one look found at the sample points: the screen's colour where the
// window is the one there, nothing where another covers it.
struct SeenLook {
  std::array<SeenColour, kSeenPoints> colours{};
  std::array<bool, kSeenPoints> visible{};
};

// What a look says of the frames. A point tells only where it is visible
// and the picture there is not black: a window that keeps what it had shows
// its own black background under the swap chain.
enum class LookSays { Nothing, Shows, Differs };
LookSays look_says(const SeenLook& look, const SeenFrame* frames, size_t count);

// Where the sample points lie in a back buffer of width x height: the middle
// and four points towards the corners.
std::array<POINT, kSeenPoints> seen_points(uint32_t width, uint32_t height);

class ScreenSeenCheck {
 public:
  // Untold: given up after kSeenGiveUpFrames pictures without an answer.
  enum class Verdict { Pending, Seen, Unseen, Untold };

  // Before a present: reads the back buffer's colours at the sample points
  // (a copy of five pixels into a texture kept for it). Nothing once decided.
  void note_frame(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* back, uint32_t width,
                  uint32_t height, int64_t now);
  // Looks at the screen when a look is due; `window` is the swap chain's.
  Verdict look(HWND window, int64_t now);
  bool decided() const { return verdict_ != Verdict::Pending; }
  Verdict verdict() const { return verdict_; }

 private:
  ComPtr<ID3D11Texture2D> staging_;  // kSeenPoints x 1, on the presenter's device
  std::array<SeenFrame, kSeenFrames> frames_{};
  int noted_ = 0;     // frames noted in all
  size_t count_ = 0;  // frames noted, up to kSeenFrames
  size_t next_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int64_t first_at_ = 0;
  int64_t last_look_at_ = 0;
  int unseen_looks_ = 0;
  Verdict verdict_ = Verdict::Pending;
};

}  // namespace kelvaron
