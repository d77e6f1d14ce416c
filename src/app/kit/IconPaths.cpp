/*
 * Turns the text of a small SVG document into figures made of lines and cubic Béziers. parse reads
 * the root's stroke width, then walks the child elements; Attributes splits each one into name and
 * value views, and read_element draws it through a fresh FigureBuilder that appends to the shared
 * output vector. Path data takes one more stage, where PathReader cuts out numbers and flags and
 * read_path turns commands into builder calls. A failed step returns false up the chain and ends
 * the read, and parseIconDocument then empties the output, so a half-read icon never reaches the
 * caller.
 */
#include "app/kit/IconPaths.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kelvaron {
namespace {

constexpr float kPiF = 3.14159265358979f;
constexpr float kQuarterTurn = kPiF / 2;

// The figures being built and the pen of the path reader.
class FigureBuilder {
 public:
  // Keeps a bare pointer, so the vector must outlive the builder. It may already hold figures of
  // earlier elements.
  FigureBuilder(std::vector<IconFigure>* out, float width) : out_(out), width_(width) {}

  // The limit is tested against the whole vector, so it counts the figures of the document, not of
  // one element. A move with nothing drawn after it still leaves a figure without segments.
  bool MoveTo(ui::Point p) {
    if (out_->size() >= kMaxIconFigures) return false;
    IconFigure f;
    f.start = p;
    f.width = width_;
    out_->push_back(std::move(f));
    pen_ = start_ = p;
    open_ = true;
    return true;
  }
  bool LineTo(ui::Point p) {
    // Push writes to out_->back(), so a figure must be open first. After Close a new one starts at
    // the pen: "M0 0h4v4zh2" gives a second figure from 0,0 to 2,0.
    if (!open_ && !MoveTo(pen_)) return false;
    IconSegment s;
    s.end = p;
    return Push(s);
  }
  bool CubicTo(ui::Point c1, ui::Point c2, ui::Point p) {
    if (!open_ && !MoveTo(pen_)) return false;
    IconSegment s;
    s.line = false;
    s.c1 = c1;
    s.c2 = c2;
    s.end = p;
    return Push(s);
  }
  void Close() {
    // Without this test a repeated close could mark a figure that another element made, or touch
    // an empty vector.
    if (!open_) return;
    out_->back().closed = true;
    // The pen goes back to the figure's start, which is where a relative command after the close
    // measures from.
    pen_ = start_;
    open_ = false;
  }
  // Part of an ellipse with centre c, radii rx, ry, x axis turned by phi,
  // from angle t0 through dt, in Bézier pieces of at most a quarter turn.
  bool EllipseArc(ui::Point c, float rx, float ry, float phi, float t0, float dt) {
    const float cp = std::cos(phi);
    const float sp = std::sin(phi);
    // Point at angle t: scaled by the radii, turned by phi, then moved to the centre.
    auto at = [&](float t) {
      return ui::Point{c.x + rx * std::cos(t) * cp - ry * std::sin(t) * sp,
                       c.y + rx * std::cos(t) * sp + ry * std::sin(t) * cp};
    };
    // Derivative of `at` by t, hence without the centre; the control points lie along it.
    auto tangent = [&](float t) {
      return ui::Point{-rx * std::sin(t) * cp - ry * std::cos(t) * sp, -rx * std::sin(t) * sp + ry * std::cos(t) * cp};
    };
    // The small subtraction stops rounding from adding a piece: a full turn divides to about 4,
    // and a hair above 4 would round up to 5. The lower bound of 1 keeps a tiny or zero dt from
    // dividing by zero below.
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(dt) / kQuarterTurn - 0.001f)));
    const float step = dt / pieces;
    // Handle length as a share of the tangent. A quarter turn gives 4/3 * tan(22.5°), about
    // 0.5523, so a circle of radius 10 gets handles 5.523 long. A negative step makes k negative,
    // and the handles then follow the arc backwards.
    const float k = 4.0f / 3.0f * std::tan(step / 4);
    for (int i = 0; i < pieces; ++i) {
      const float a0 = t0 + step * i;
      const float a1 = a0 + step;
      const ui::Point p0 = at(a0);
      const ui::Point p1 = at(a1);
      const ui::Point d0 = tangent(a0);
      const ui::Point d1 = tangent(a1);
      // p0 is not passed on: the segment starts wherever the pen is, so callers must bring the pen
      // to the arc's first point beforehand.
      if (!CubicTo({p0.x + k * d0.x, p0.y + k * d0.y}, {p1.x - k * d1.x, p1.y - k * d1.y}, p1)) return false;
    }
    return true;
  }
  ui::Point pen() const { return pen_; }

 private:
  bool Push(const IconSegment& s) {
    // Counts the segments of this builder, hence of one element: the 4096th is stored, the next
    // one refused.
    if (++segments_ > kMaxIconSegments) return false;
    out_->back().segments.push_back(s);
    pen_ = s.end;
    return true;
  }

  std::vector<IconFigure>* out_;
  float width_;
  ui::Point pen_;
  ui::Point start_;
  bool open_ = false;
  size_t segments_ = 0;
};

// The elliptical arc of an SVG path from the pen to `end`, through its
// centre parameters (SVG 1.1, appendix F.6.5).
bool svg_arc(FigureBuilder& b, float rx, float ry, float angleDeg, bool large, bool sweep, ui::Point end) {
  const ui::Point p0 = b.pen();
  // With no chord there is nothing to place a centre by, so an arc back to the pen adds no
  // segment.
  if (p0.x == end.x && p0.y == end.y) return true;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  // A flat ellipse is drawn as a straight line, which also keeps the divisions by rx and ry below
  // from meeting zero.
  if (rx == 0 || ry == 0) return b.LineTo(end);
  const float phi = angleDeg * kPiF / 180;
  const float cp = std::cos(phi);
  const float sp = std::sin(phi);
  const float dx = (p0.x - end.x) / 2;
  const float dy = (p0.y - end.y) / 2;
  // Half the chord, turned into the ellipse's own axes. Seen from the chord's midpoint, the pen is
  // now at (x1, y1) and the end at (-x1, -y1).
  const float x1 = cp * dx + sp * dy;
  const float y1 = -sp * dx + cp * dy;
  // Above 1 the radii are too short to span the chord, and both grow by the same factor until they
  // just do. From 0,0 to 10,0 with radius 3, lambda is 25/9 and the radii become 5.
  const float lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const float num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const float den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // After such scaling num is zero up to rounding and may come out slightly negative, which the
  // square root must not see.
  float coef = den > 0 ? std::sqrt(std::max(0.0f, num / den)) : 0;
  // Two ellipses of this size pass through both points; the flags pick one. For "a2 2 0 0 0 2-2"
  // from 20,20 both flags are clear, coef becomes -1 and the centre 20,18, so the arc runs from
  // 90° to 0°.
  if (large == sweep) coef = -coef;
  const float cxp = coef * rx * y1 / ry;
  const float cyp = -coef * ry * x1 / rx;
  const ui::Point c{cp * cxp - sp * cyp + (p0.x + end.x) / 2, sp * cxp + cp * cyp + (p0.y + end.y) / 2};
  // Signed angle from u to v out of cross and dot product, within half a turn either way; the
  // vectors need not have unit length.
  auto angle = [](float ux, float uy, float vx, float vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); };
  const float t0 = angle(1, 0, (x1 - cxp) / rx, (y1 - cyp) / ry);
  float dt = angle((x1 - cxp) / rx, (y1 - cyp) / ry, (-x1 - cxp) / rx, (-y1 - cyp) / ry);
  // The sweep flag fixes the direction: clear means falling angles, set means rising ones. So 90°
  // with the flag clear becomes -270°, the long way round.
  if (!sweep && dt > 0) dt -= 2 * kPiF;
  if (sweep && dt < 0) dt += 2 * kPiF;
  return b.EllipseArc(c, rx, ry, phi, t0, dt);
}

// Reads numbers and flags of SVG path data: "1.5.5" is two numbers, "-1-2"
// two, separators are white space and one comma.
class PathReader {
 public:
  explicit PathReader(std::string_view d) : d_(d) {}

  void SkipSeparators() {
    while (i_ < d_.size() && (IsSpace(d_[i_]) || d_[i_] == ',')) ++i_;
  }
  bool AtEnd() {
    SkipSeparators();
    return i_ >= d_.size();
  }
  // Only peeks. A lone sign or dot passes here and is refused by Number.
  bool AtNumber() {
    SkipSeparators();
    if (i_ >= d_.size()) return false;
    const char c = d_[i_];
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
  }
  // Neither skips nor checks bounds: it relies on AtEnd and AtNumber having just returned false,
  // which leaves i_ on a character.
  char Command() { return d_[i_++]; }
  bool Number(float* v) {
    SkipSeparators();
    const size_t begin = i_;
    if (i_ < d_.size() && (d_[i_] == '-' || d_[i_] == '+')) ++i_;
    bool digits = false;
    while (i_ < d_.size() && IsDigit(d_[i_])) {
      ++i_;
      digits = true;
    }
    if (i_ < d_.size() && d_[i_] == '.') {
      ++i_;
      while (i_ < d_.size() && IsDigit(d_[i_])) {
        ++i_;
        digits = true;
      }
    }
    // One digit on either side of the dot is enough, so "5." and ".5" pass while "-" and "." fail.
    if (!digits) return false;
    // An 'e' belongs to the number only when digits follow; otherwise i_ stays on it and it is
    // read as a command.
    if (i_ < d_.size() && (d_[i_] == 'e' || d_[i_] == 'E')) {
      size_t j = i_ + 1;
      if (j < d_.size() && (d_[j] == '-' || d_[j] == '+')) ++j;
      if (j < d_.size() && IsDigit(d_[j])) {
        while (j < d_.size() && IsDigit(d_[j])) ++j;
        i_ = j;
      }
    }
    // strtof needs a terminated string, which a view into the path data is not.
    const std::string text(d_.substr(begin, i_ - begin));
    *v = std::strtof(text.c_str(), nullptr);
    // A number too large for a float, such as 1e99, turns into infinity and is refused.
    return std::isfinite(*v);
  }
  // Takes exactly one character, because flags may be packed against the next number: "012" is
  // flag 0, flag 1 and the number 2, where Number would swallow all three.
  bool Flag(bool* v) {
    SkipSeparators();
    if (i_ >= d_.size() || (d_[i_] != '0' && d_[i_] != '1')) return false;
    *v = d_[i_++] == '1';
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view d_;
  size_t i_ = 0;
};

// Each pass of the loop handles one command with one set of arguments. Numbers without a letter
// repeat the previous command, so "M0 0 4 0 4 4" is a move and two lines.
bool read_path(std::string_view d, FigureBuilder& b) {
  PathReader r(d);
  char command = 0;
  ui::Point lastControl;  // second control point of the last cubic or the quadratic's control
  char lastKind = 0;      // 'C' or 'Q' when the last segment was such a curve
  bool first = true;
  while (!r.AtEnd()) {
    if (!r.AtNumber()) {
      command = r.Command();
    } else if (command == 0 || command == 'Z' || command == 'z') {
      return false;
    } else if (command == 'M') {
      command = 'L';  // coordinates after a move are lines
    } else if (command == 'm') {
      command = 'l';
    }
    if (first && command != 'M' && command != 'm') return false;
    first = false;
    const bool rel = command >= 'a' && command <= 'z';
    // Copied before the segment is added: all relative points of one command are measured from
    // here, not from one another.
    const ui::Point pen = b.pen();
    const float ox = rel ? pen.x : 0;
    const float oy = rel ? pen.y : 0;
    float v[7];
    auto numbers = [&](int n) {
      for (int i = 0; i < n; ++i) {
        if (!r.Number(&v[i])) return false;
      }
      return true;
    };
    char kind = 0;
    switch (command) {
      case 'M':
      case 'm':
        if (!numbers(2) || !b.MoveTo({ox + v[0], oy + v[1]})) return false;
        break;
      case 'L':
      case 'l':
        if (!numbers(2) || !b.LineTo({ox + v[0], oy + v[1]})) return false;
        break;
      case 'H':
      case 'h':
        if (!numbers(1) || !b.LineTo({ox + v[0], pen.y})) return false;
        break;
      case 'V':
      case 'v':
        if (!numbers(1) || !b.LineTo({pen.x, oy + v[0]})) return false;
        break;
      case 'C':
      case 'c':
        if (!numbers(6)) return false;
        lastControl = {ox + v[2], oy + v[3]};
        if (!b.CubicTo({ox + v[0], oy + v[1]}, lastControl, {ox + v[4], oy + v[5]})) return false;
        kind = 'C';
        break;
      case 'S':
      case 's': {
        if (!numbers(4)) return false;
        // The first control point mirrors the last one through the pen: pen 10,10 and control 8,6
        // give 12,14. After anything but a cubic it is the pen itself.
        const ui::Point c1 =
            lastKind == 'C' ? ui::Point{2 * pen.x - lastControl.x, 2 * pen.y - lastControl.y} : pen;
        lastControl = {ox + v[0], oy + v[1]};
        if (!b.CubicTo(c1, lastControl, {ox + v[2], oy + v[3]})) return false;
        kind = 'C';
        break;
      }
      case 'Q':
      case 'q':
      case 'T':
      case 't': {
        const bool smooth = command == 'T' || command == 't';
        if (!numbers(smooth ? 2 : 4)) return false;
        const ui::Point q = smooth ? (lastKind == 'Q' ? ui::Point{2 * pen.x - lastControl.x, 2 * pen.y - lastControl.y}
                                                      : pen)
                                   : ui::Point{ox + v[0], oy + v[1]};
        const ui::Point end = smooth ? ui::Point{ox + v[0], oy + v[1]} : ui::Point{ox + v[2], oy + v[3]};
        // The mirrored point is stored too, so a chain of T commands keeps reflecting.
        lastControl = q;
        // A quadratic equals the cubic whose controls lie two thirds of the way from each end to
        // q: 0,0 to 6,0 with q 3,3 gives 2,2 and 4,2.
        if (!b.CubicTo({pen.x + 2.0f / 3 * (q.x - pen.x), pen.y + 2.0f / 3 * (q.y - pen.y)},
                       {end.x + 2.0f / 3 * (q.x - end.x), end.y + 2.0f / 3 * (q.y - end.y)}, end)) {
          return false;
        }
        kind = 'Q';
        break;
      }
      case 'A':
      case 'a': {
        bool large = false;
        bool sweep = false;
        if (!r.Number(&v[0]) || !r.Number(&v[1]) || !r.Number(&v[2]) || !r.Flag(&large) || !r.Flag(&sweep) ||
            !r.Number(&v[3]) || !r.Number(&v[4])) {
          return false;
        }
        if (!svg_arc(b, v[0], v[1], v[2], large, sweep, {ox + v[3], oy + v[4]})) return false;
        break;
      }
      case 'Z':
      case 'z':
        b.Close();
        break;
      default:
        return false;
    }
    // Zero for everything but curves, so a line or arc in between ends the mirroring.
    lastKind = kind;
  }
  return !first;
}

// The attributes of one element: name="value" pairs in either quote.
class Attributes {
 public:
  // The pairs are views into s, whose text must outlive this object. Values are kept raw, and of
  // duplicate names Has and Get find the first.
  bool Parse(std::string_view s) {
    size_t i = 0;
    while (true) {
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (i >= s.size()) return true;
      const size_t nameBegin = i;
      while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
      const std::string_view name = s.substr(nameBegin, i - nameBegin);
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (i >= s.size() || s[i] != '=') return false;
      ++i;
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
      const char quote = s[i++];
      const size_t end = s.find(quote, i);
      if (end == std::string_view::npos || name.empty()) return false;
      pairs_.push_back({name, s.substr(i, end - i)});
      i = end + 1;
    }
  }
  bool Has(std::string_view name) const {
    for (const auto& p : pairs_) {
      if (p.first == name) return true;
    }
    return false;
  }
  std::string_view Get(std::string_view name) const {
    for (const auto& p : pairs_) {
      if (p.first == name) return p.second;
    }
    return {};
  }
  // A plain number (an absent attribute gives `fallback`).
  bool Number(std::string_view name, float fallback, float* v) const {
    if (!Has(name)) {
      *v = fallback;
      return true;
    }
    const std::string text(Get(name));
    // Present but empty is an error; the fallback stands in for absence alone.
    if (text.empty()) return false;
    char* end = nullptr;
    *v = std::strtof(text.c_str(), &end);
    // The whole value must be used up, so "2px" is refused.
    return end && *end == 0 && std::isfinite(*v);
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

// Appends to `out` and may leave part of an element there on failure. An unknown element name is a
// failure as well.
bool read_element(std::string_view name, const Attributes& a, float rootWidth, std::vector<IconFigure>* out) {
  float width = 0;
  if (!a.Number("stroke-width", rootWidth, &width) || width < 0) return false;
  FigureBuilder b(out, width);
  if (name == "path") {
    return a.Has("d") && read_path(a.Get("d"), b);
  }
  if (name == "line") {
    float x1, y1, x2, y2;
    if (!a.Number("x1", 0, &x1) || !a.Number("y1", 0, &y1) || !a.Number("x2", 0, &x2) || !a.Number("y2", 0, &y2)) {
      return false;
    }
    return b.MoveTo({x1, y1}) && b.LineTo({x2, y2});
  }
  if (name == "circle") {
    float cx, cy, r;
    if (!a.Number("cx", 0, &cx) || !a.Number("cy", 0, &cy) || !a.Number("r", 0, &r) || r < 0) return false;
    if (r == 0) return true;  // SVG draws nothing for a zero radius
    // The arc begins at angle 0, which is the point moved to, and adds four cubics.
    if (!b.MoveTo({cx + r, cy}) || !b.EllipseArc({cx, cy}, r, r, 0, 0, 2 * kPiF)) return false;
    b.Close();
    return true;
  }
  if (name == "rect") {
    float x, y, w, h, rx, ry;
    if (!a.Number("x", 0, &x) || !a.Number("y", 0, &y) || !a.Number("width", 0, &w) ||
        !a.Number("height", 0, &h) || w < 0 || h < 0) {
      return false;
    }
    // -1 marks an absent radius, which takes the other's value. With both absent both stay
    // negative, and the clamp makes the corners square.
    if (!a.Number("rx", -1, &rx) || !a.Number("ry", -1, &ry)) return false;
    if (rx < 0) rx = ry;
    if (ry < 0) ry = rx;
    rx = std::clamp(rx, 0.0f, w / 2);
    ry = std::clamp(ry, 0.0f, h / 2);
    if (w == 0 || h == 0) return true;
    if (rx == 0 || ry == 0) {
      if (!b.MoveTo({x, y}) || !b.LineTo({x + w, y}) || !b.LineTo({x + w, y + h}) || !b.LineTo({x, y + h})) {
        return false;
      }
      b.Close();
      return true;
    }
    // Runs right along the top, then round the four corners from -90°, 0°, 90° and 180°. Each line
    // ends where the next arc starts, as EllipseArc needs. A radius of half the side gives lines
    // of zero length.
    const bool ok = b.MoveTo({x + rx, y}) && b.LineTo({x + w - rx, y}) &&
                    b.EllipseArc({x + w - rx, y + ry}, rx, ry, 0, -kQuarterTurn, kQuarterTurn) &&
                    b.LineTo({x + w, y + h - ry}) &&
                    b.EllipseArc({x + w - rx, y + h - ry}, rx, ry, 0, 0, kQuarterTurn) && b.LineTo({x + rx, y + h}) &&
                    b.EllipseArc({x + rx, y + h - ry}, rx, ry, 0, kQuarterTurn, kQuarterTurn) &&
                    b.LineTo({x, y + ry}) && b.EllipseArc({x + rx, y + ry}, rx, ry, 0, 2 * kQuarterTurn, kQuarterTurn);
    if (!ok) return false;
    b.Close();
    return true;
  }
  return false;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == ':'; }

bool parse(std::string_view text, std::vector<IconFigure>* out) {
  if (text.size() > kMaxIconTextBytes) return false;
  size_t i = text.find("<svg");
  if (i == std::string_view::npos) return false;
  const size_t rootEnd = text.find('>', i);
  if (rootEnd == std::string_view::npos || (i + 4 < text.size() && is_name_char(text[i + 4]))) return false;
  Attributes root;
  std::string_view rootAttributes = text.substr(i + 4, rootEnd - i - 4);
  // A self-closed root is a valid icon without figures; its slash has to go before the attributes
  // are parsed.
  const bool selfClosed = !rootAttributes.empty() && rootAttributes.back() == '/';
  if (selfClosed) rootAttributes.remove_suffix(1);
  if (!root.Parse(rootAttributes)) return false;
  float rootWidth = 0;
  if (!root.Number("stroke-width", 1, &rootWidth) || rootWidth < 0) return false;
  if (selfClosed) return true;
  i = rootEnd + 1;
  while (true) {
    const size_t open = text.find('<', i);
    if (open == std::string_view::npos) return false;  // no closing tag
    // Whatever follows the closing tag is not looked at.
    if (text.substr(open).rfind("</svg", 0) == 0) return true;
    size_t n = open + 1;
    while (n < text.size() && is_name_char(text[n])) ++n;
    const std::string_view name = text.substr(open + 1, n - open - 1);
    const size_t close = text.find('>', n);
    // Children must close themselves with "/>". Refusing close == n also keeps the length close -
    // 1 - n below from wrapping.
    if (close == std::string_view::npos || close == n || text[close - 1] != '/') return false;
    Attributes a;
    if (!a.Parse(text.substr(n, close - 1 - n)) || !read_element(name, a, rootWidth, out)) return false;
    i = close + 1;
  }
}

}  // namespace

bool parseIconDocument(std::string_view text, std::vector<IconFigure>* out) {
  out->clear();
  if (parse(text, out)) return true;
  // parse may have appended figures before it failed.
  out->clear();
  return false;
}

}  // namespace kelvaron
