// The program's one set of line icons: 125 pictograms addressed by
// kelvaron::icons::Icon, each a small SVG document in a 24-unit view box,
// and the one operation that draws them at any size and colour.
//
// UI thread only: drawing goes through the window's Surface.
#pragma once

#include <cstdint>

#include "ui/draw/Geometry.h"

namespace ui {
class Painter;
}

namespace kelvaron {
namespace icons {

// In alphabetical order of the names; any value above 124 draws nothing.
enum class Icon : uint32_t {
  Activity, AlertTriangle, ArrowDownLeft, ArrowLeft, ArrowLeftLong, ArrowRight, ArrowRightLong, ArrowUp,
  ArrowUpRight, Ban, Bell, Calendar, Camera, Check, CheckCircle, CheckWhite, ChevronDown, ChevronLeft,
  ChevronRight, ChevronUp, Clipboard, Clock, Close, Cloud, Computer, Copy, Cursor, CursorScale, Devices, Dock,
  Download, Drive, ExternalLink, Eye, EyeOff, File, FileText, Filter, Folder, FolderOpen, FolderPlus, Fullscreen,
  FullscreenExit, Gamepad, Globe, Grid, Headphones, HelpCircle, Image, Info, Key, Keyboard, KeyboardGrab,
  KeyboardKeys, Laptop, Layers, Link, List, Lock, LogOut, Mail, Maximize, Menu, Message, Mic, MicOff, Minus,
  Monitor, MonitorLock, Moon, MoreHorizontal, MoreVertical, Move, PanelLeftClose, PanelLeftOpen, Paperclip, Pause,
  Pencil, PhoneOff, Pin, Pip, PipExit, Play, Plus, Pointer, Power, Printer, Record, Refresh, RemoteDesktop, Restore,
  Scale, Screens, ScreensSwap, Search, Send, Server, Settings, Share, Shield, ShieldCheck, Signal, SkipForward,
  Sliders, Sort, Sparkles, Star, Sun, Swap, Terminal, Trash, Upload, User, UserPlus, Users, Video, VideoOff, Volume,
  VolumeOff, Window, X, XCircle, Zap, ZoomIn, ZoomOut,
};

constexpr uint32_t kIconCount = 125;
static_assert(static_cast<uint32_t>(Icon::ZoomOut) + 1 == kIconCount);

// The SVG document of a value (UTF-8, no byte-order mark); null above 124.
const char* iconText(Icon icon);
// The name of a value ("Restore"); empty above 124.
const char* iconName(Icon icon);

}  // namespace icons

using icons::Icon;

// The value that means "no icon".
constexpr Icon kNoIcon = static_cast<Icon>(icons::kIconCount);

// Draws the icon into the square of side `size` DIPs centred on `centre`,
// whose top-left corner is snapped to a whole device pixel. The colour's alpha
// is multiplied by the painter's opacity; nothing is drawn for a value above
// 124 or a colour that ends up transparent.
void drawIcon(ui::Painter& painter, Icon icon, ui::Point centre, float size, const ui::Color& color);

// The square drawIcon draws into (painter-local DIPs).
ui::Rect iconSquare(const ui::Painter& painter, ui::Point centre, float size);

// Draws one SVG document of the icon subset into the square, in the colour as
// given (opacity already applied): through the surface's SVG documents where
// the system has them, else through the kit's own path renderer. `key` names
// the document in the surface's caches. False when nothing could be drawn.
bool drawIconDocument(ui::Painter& painter, int key, const char* text, const ui::Rect& square,
                      const ui::Color& color);

}  // namespace kelvaron
