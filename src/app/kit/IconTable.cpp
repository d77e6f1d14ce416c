// The 125 icon documents, in value order. Every root has the same view box
// and stroke style (only the width differs for ArrowRight and CheckWhite);
// children are path, circle, rect and line elements, stroked only, all kept
// two units inside the view box so that no stroke leaves the icon's square.
#include <cstddef>

#include "app/kit/Icons.h"

#define KV_ROOT(width, stroke)                                                                     \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"" stroke \
  "\" stroke-width=\"" width "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
// The usual frame. `body` is a row of element macros with no commas between them, such as C(12,
// 12, 9) P("M12 7v5l3 2"); a comma at the outer level would count as a second macro argument.
// ArrowRight and CheckWhite need another width or colour, so they call KV_ROOT directly and must
// write the closing tag themselves, without which the reader refuses the document.
#define KV_ICON(body) KV_ROOT("1.75", "currentColor") body "</svg>"
// Takes a string literal, not bare tokens, so that shared data such as KV_FOLDER can be passed by
// name: the # used by the macros below would turn that name itself into text. Ends in "/>" because
// the reader accepts only self-closed children.
#define P(d) "<path d=\"" d "\"/>"
// The arguments are turned into text exactly as written, so they must be plain numbers; 12+1 would
// arrive as "12+1" and fail to parse. A radius of .4 makes a dot: half the 1.75 stroke is 0.875,
// more than the radius, so the hole in the middle is covered and the dot reaches 0.4 + 0.875 =
// 1.275 units from its centre.
#define C(cx, cy, r) "<circle cx=\"" #cx "\" cy=\"" #cy "\" r=\"" #r "\"/>"
// Takes a corner and a size, not two corners: R(3, 3, 18, 18, 2) ends at 21,21. No ry is written,
// so the reader uses rx for both. With rx at half the width, as in Mic's R(9, 2.5, 6, 11.5, 3),
// the short sides become half circles.
#define R(x, y, w, h, rx) "<rect x=\"" #x "\" y=\"" #y "\" width=\"" #w "\" height=\"" #h "\" rx=\"" #rx "\"/>"
// Both ends are absolute. Ban's slash runs from 5.64 to 18.36 because 9 * 0.7071 is about 6.36,
// which puts its ends on the circle of radius 9 round 12,12.
#define L(x1, y1, x2, y2) "<line x1=\"" #x1 "\" y1=\"" #y1 "\" x2=\"" #x2 "\" y2=\"" #y2 "\"/>"

namespace kelvaron {
namespace icons {
namespace {

// Path data alone, without an element, so Folder and FolderPlus wrap it in P. It starts at the
// lower right at 20,20, goes up the right side, along the top and over the tab at the left, then
// down to 4,20. The closing z draws the whole bottom edge, so the first point cannot move without
// tilting that edge.
#define KV_FOLDER "M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2z"
// Two complete elements, hence used without P. The outline runs up to 20,8.5 and its z cuts the
// corner back to 14,2.5; the second path draws the fold from 14,2.5 down and across to the same
// 20,8.5. Moving one of these points means changing both paths.
#define KV_FILE P("M14 2.5H6a2 2 0 0 0-2 2v15a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8.5z") P("M14 2.5v6h6")
// Data alone again, for Shield and ShieldCheck. The sides stand at x 4 and 20, even about 12, and
// the right one from 20,6 down to 20,13 is drawn by the closing z.
#define KV_SHIELD "M20 13c0 5-3.5 7.5-7.66 8.45a1 1 0 0 1-.67 0C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"
// The stand begins at y 17, which is the screen's lower edge, 3.5 + 13.5, so a new height needs a
// new stem. MonitorLock and Scale draw on top of this and keep their own shapes between that edge
// and the upper one at 3.5.
#define KV_MONITOR R(2.5, 3.5, 19, 13.5, 2) P("M8 20.5h8M12 17v3.5")
// Stands left of the middle, with the shoulders from x 2 to 16 and the head above their centre at
// 9. That leaves the right side for the plus of UserPlus and the second person of Users. User does
// not share it and has its head at 12.
#define KV_PERSON P("M16 20.5v-1.5a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v1.5") C(9, 7, 4)
// The handle ends at 20 - 4.05 = 15.95, which is on the rim: 11 + 7 * 0.7071 is 15.95 as well. The
// signs of ZoomIn and ZoomOut are centred on the same 11,11.
#define KV_LENS C(11, 11, 7) P("M20 20l-4.05-4.05")
// The front piece starts and ends on the body's right edge, x 2.5 + 13 = 15.5, and is left open
// because that edge already closes it. Shared by Video and Record.
#define KV_VIDEO R(2.5, 6, 13, 12, 2) P("M15.5 10.5l6-3.5v10l-6-3.5")

// Found by position alone: the names in the comments are not checked, so the rows must keep the
// order of the Icon values and of kIconNames. A surplus row fails to compile, but a lacking one
// leaves a null pointer at the end. KeyboardKeys spells out a path element because P cannot set a
// stroke width. Settings is split over several literals, each but the last ending in a space:
// without it "10.19" and "21.03" would join and be read as 10.1921 and .03.
const char* const kIconTexts[kIconCount] = {
    /* Activity */ KV_ICON(P("M21.5 12h-3.8l-2.9 8.5L9.2 3.5 6.3 12H2.5")),
    /* AlertTriangle */
    KV_ICON(P("M10.3 4.2 2.8 17.5a2 2 0 0 0 1.7 3h15a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z") P("M12 9.5v4")
                C(12, 17, .4)),
    /* ArrowDownLeft */ KV_ICON(P("M17 7 7 17M17 17H7V7")),
    /* ArrowLeft */ KV_ICON(P("M19 12H5M12 19l-7-7 7-7")),
    /* ArrowLeftLong */ KV_ICON(P("M20 12H4M8 8.5 4 12l4 3.5")),
    /* ArrowRight */ KV_ROOT("2", "currentColor") P("M5 12h14M12 5l7 7-7 7") "</svg>",
    /* ArrowRightLong */ KV_ICON(P("M4 12h16M16 8.5l4 3.5-4 3.5")),
    /* ArrowUp */ KV_ICON(P("M12 19V5M5 12l7-7 7 7")),
    /* ArrowUpRight */ KV_ICON(P("M7 17 17 7M7 7h10v10")),
    /* Ban */ KV_ICON(C(12, 12, 9) L(5.64, 5.64, 18.36, 18.36)),
    /* Bell */
    KV_ICON(P("M6 8.5a6 6 0 0 1 12 0c0 6.5 2.5 8.5 2.5 8.5h-17S6 15 6 8.5") P("M10.3 20.5a1.94 1.94 0 0 0 3.4 0")),
    /* Calendar */ KV_ICON(R(3, 4.5, 18, 17, 2) P("M16 2.5v4M8 2.5v4M3 10h18")),
    /* Camera */
    KV_ICON(P("M14.5 4.5h-5L7 7.5H4.5a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h15a2 2 0 0 0 2-2v-9a2 2 0 0 0-2-2H17z")
                C(12, 13.5, 3.5)),
    /* Check */ KV_ICON(P("M20 6 9 17l-5-5")),
    /* CheckCircle */ KV_ICON(C(12, 12, 9) P("M8.5 12.5l2.5 2.5 5-5.5")),
    /* CheckWhite */ KV_ROOT("2.5", "#ffffff") P("M5 12.5l4.5 4.5L19 7.5") "</svg>",
    /* ChevronDown */ KV_ICON(P("m6 9 6 6 6-6")),
    /* ChevronLeft */ KV_ICON(P("m15 18-6-6 6-6")),
    /* ChevronRight */ KV_ICON(P("m9 18 6-6-6-6")),
    /* ChevronUp */ KV_ICON(P("m18 15-6-6-6 6")),
    /* Clipboard */
    KV_ICON(R(8, 2.5, 8, 4, 1) P("M16 4.5h2a2 2 0 0 1 2 2v13a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2v-13a2 2 0 0 1 2-2h2")),
    /* Clock */ KV_ICON(C(12, 12, 9) P("M12 7v5l3 2")),
    /* Close */ KV_ICON(P("M18 6 6 18M6 6l12 12")),
    /* Cloud */ KV_ICON(P("M17.5 19H9a6.5 6.5 0 1 1 6.2-8.5h2.3a4.25 4.25 0 1 1 0 8.5z")),
    /* Computer */ KV_ICON(R(6, 3, 12, 8.5, 1.5) R(3, 13.5, 18, 7.5, 1.5) P("M6.5 17.25h3M14.5 17.25h3")),
    /* Copy */
    KV_ICON(R(9, 9, 12, 12, 2) P("M5 15a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2")),
    /* Cursor */ KV_ICON(P("M5 4l6.5 16 2.3-6.7L20.5 11z")),
    /* CursorScale */ KV_ICON(P("M4 3l4.5 11 1.6-4.4L14.5 8z") P("M13 13l7 7M13 17v-4h4M20 16v4h-4")),
    /* Devices */ KV_ICON(R(2.5, 4, 13.5, 10, 1.5) P("M6 18.5h6M9 14v4.5") R(17.5, 9, 4, 11, 1)),
    /* Dock */
    KV_ICON(P("M20.5 3.5 12 12M12 6.5V12h5.5") P("M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4")),
    /* Download */
    KV_ICON(P("M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4") P("M7 10l5 5 5-5M12 15V3")),
    /* Drive */
    KV_ICON(P("M21.5 12h-19") P("M5.45 5.6 2.5 12v6a2 2 0 0 0 2 2h15a2 2 0 0 0 2-2v-6l-2.95-6.4A2 2 0 0 0 16.76 4.5H7.24a2 2 0 0 0-1.79 1.1z")
                C(6.5, 16, .4) C(10, 16, .4)),
    /* ExternalLink */
    KV_ICON(P("M15 3h6v6M10 14 21 3") P("M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6")),
    /* Eye */ KV_ICON(P("M2.5 12S6 5 12 5s9.5 7 9.5 7-3.5 7-9.5 7-9.5-7-9.5-7z") C(12, 12, 3)),
    /* EyeOff */
    KV_ICON(P("M9.9 5.24A9 9 0 0 1 12 5c6 0 9.5 7 9.5 7a17 17 0 0 1-2.16 3.19") P("M14.12 14.12a3 3 0 1 1-4.24-4.24")
                P("M17.5 17.5A9.7 9.7 0 0 1 12 19c-6 0-9.5-7-9.5-7a17 17 0 0 1 4.56-5.44") P("M3 3l18 18")),
    /* File */ KV_ICON(KV_FILE),
    /* FileText */ KV_ICON(KV_FILE P("M16 13H8M16 17H8M10 9H8")),
    /* Filter */ KV_ICON(P("M21.5 3.5h-19l7.6 9V19l3.8 2v-8.5z")),
    /* Folder */ KV_ICON(P(KV_FOLDER)),
    /* FolderOpen */
    KV_ICON(P("m6 14 1.5-2.9A2 2 0 0 1 9.24 10H20a2 2 0 0 1 1.44 2.5l-1.54 6a2 2 0 0 1-1.95 1.5H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h3.9a2 2 0 0 1 1.69.9l.81 1.2a2 2 0 0 0 1.67.9H18a2 2 0 0 1 2 2v2")),
    /* FolderPlus */ KV_ICON(P(KV_FOLDER) P("M12 10v6M9 13h6")),
    /* Fullscreen */
    KV_ICON(P("M8 3H5a2 2 0 0 0-2 2v3M21 8V5a2 2 0 0 0-2-2h-3M3 16v3a2 2 0 0 0 2 2h3M16 21h3a2 2 0 0 0 2-2v-3")),
    /* FullscreenExit */
    KV_ICON(P("M8 3v3a2 2 0 0 1-2 2H3M21 8h-3a2 2 0 0 1-2-2V3M3 16h3a2 2 0 0 1 2 2v3M16 21v-3a2 2 0 0 1 2-2h3")),
    /* Gamepad */ KV_ICON(R(2.5, 6, 19, 12, 4) P("M6.5 12h4M8.5 10v4") C(15, 13, .5) C(17.5, 10.5, .5)),
    /* Globe */
    KV_ICON(C(12, 12, 9) P("M3 12h18") P("M12 3a14 14 0 0 1 3.8 9 14 14 0 0 1-3.8 9 14 14 0 0 1-3.8-9A14 14 0 0 1 12 3z")),
    /* Grid */ KV_ICON(R(3, 3, 7, 7, 1) R(14, 3, 7, 7, 1) R(14, 14, 7, 7, 1) R(3, 14, 7, 7, 1)),
    /* Headphones */
    KV_ICON(P("M3 14h3a2 2 0 0 1 2 2v3a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-7a9 9 0 0 1 18 0v7a2 2 0 0 1-2 2h-1a2 2 0 0 1-2-2v-3a2 2 0 0 1 2-2h3")),
    /* HelpCircle */ KV_ICON(C(12, 12, 9) P("M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3") C(12, 17, .4)),
    /* Image */ KV_ICON(R(3, 3, 18, 18, 2) C(9, 9, 2) P("m21 15-3.1-3.1a2 2 0 0 0-2.8 0L6 21")),
    /* Info */ KV_ICON(C(12, 12, 9) P("M12 16v-4.5") C(12, 8, .4)),
    /* Key */ KV_ICON(C(7.5, 15.5, 4.5) P("M10.7 12.3 20 3M15.5 7.5l3 3M18 5l2.5 2.5")),
    /* Keyboard */
    KV_ICON(R(2.5, 5, 19, 14, 2) C(6.5, 9, .4) C(10, 9, .4) C(14, 9, .4) C(17.5, 9, .4) C(8, 12, .4) C(12, 12, .4)
                C(16, 12, .4) P("M7.5 15.5h9")),
    /* KeyboardGrab */
    KV_ICON(P("M3 7V4a1 1 0 0 1 1-1h3M17 3h3a1 1 0 0 1 1 1v3M21 17v3a1 1 0 0 1-1 1h-3M7 21H4a1 1 0 0 1-1-1v-3")
                R(6.5, 8.5, 11, 7, 1) P("M9 11h1M11.5 11h1M14 11h1M9.5 13.25h5")),
    /* KeyboardKeys */
    KV_ICON(R(2.5, 5, 19, 14, 2) C(6, 8.75, .4) C(9, 8.75, .4) C(12, 8.75, .4) C(15, 8.75, .4) C(18, 8.75, .4)
                "<path stroke-width=\"2.5\" d=\"M6 12.5h2M10.5 12.5h3M16 12.5h2M8 15.75h8\"/>"),
    /* Laptop */
    KV_ICON(P("M19.5 16V7a2 2 0 0 0-2-2h-11a2 2 0 0 0-2 2v9") P("M2.5 19.5 4.5 16h15l2 3.5z")),
    /* Layers */ KV_ICON(P("M12 3l9 4.5-9 4.5-9-4.5z") P("M3 12l9 4.5 9-4.5M3 16.5l9 4.5 9-4.5")),
    /* Link */
    KV_ICON(P("M10 13a5 5 0 0 0 7.54.54l2.5-2.5a5 5 0 0 0-7.07-7.07l-1.47 1.46")
                P("M14 11a5 5 0 0 0-7.54-.54l-2.5 2.5a5 5 0 0 0 7.07 7.07l1.46-1.46")),
    /* List */ KV_ICON(P("M8.5 6h12M8.5 12h12M8.5 18h12") C(4, 6, .4) C(4, 12, .4) C(4, 18, .4)),
    /* Lock */ KV_ICON(R(4, 11, 16, 10, 2) P("M8 11V7a4 4 0 0 1 8 0v4")),
    /* LogOut */ KV_ICON(P("M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4") P("m16 17 5-5-5-5M21 12H9")),
    /* Mail */ KV_ICON(R(2.5, 4.5, 19, 15, 2) P("m21.5 7.5-8.47 5.4a1.94 1.94 0 0 1-2.06 0L2.5 7.5")),
    /* Maximize */ KV_ICON(R(4, 4, 16, 16, 2)),
    /* Menu */ KV_ICON(P("M4 6h16M4 12h16M4 18h16")),
    /* Message */ KV_ICON(P("M21 15a2 2 0 0 1-2 2H7.5L3 21V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z")),
    /* Mic */ KV_ICON(R(9, 2.5, 6, 11.5, 3) P("M19 10v1.5a7 7 0 0 1-14 0V10M12 18.5v3")),
    /* MicOff */
    KV_ICON(P("M3 3l18 18M15 9.34V5.5a3 3 0 0 0-5.68-1.33M9 9v2.5a3 3 0 0 0 5.12 2.12M16.95 16.5A7 7 0 0 1 5 11.5V10M19 10v1.5a7 7 0 0 1-.11 1.23M12 18.5v3")),
    /* Minus */ KV_ICON(P("M5 12h14")),
    /* Monitor */ KV_ICON(KV_MONITOR),
    /* MonitorLock */ KV_ICON(KV_MONITOR R(9, 9.5, 6, 4.5, 1) P("M10.5 9.5V8a1.5 1.5 0 0 1 3 0v1.5")),
    /* Moon */ KV_ICON(P("M12 3.5a6 6 0 0 0 8.5 8.5 8.5 8.5 0 1 1-8.5-8.5z")),
    /* MoreHorizontal */ KV_ICON(C(5, 12, 1) C(12, 12, 1) C(19, 12, 1)),
    /* MoreVertical */ KV_ICON(C(12, 5, 1) C(12, 12, 1) C(12, 19, 1)),
    /* Move */ KV_ICON(P("M5 9l-2.5 3L5 15M9 5l3-2.5L15 5M15 19l-3 2.5L9 19M19 9l2.5 3-2.5 3M2.5 12h19M12 2.5v19")),
    /* PanelLeftClose */ KV_ICON(R(3, 3, 18, 18, 2) P("M9 3v18M16 15l-3-3 3-3")),
    /* PanelLeftOpen */ KV_ICON(R(3, 3, 18, 18, 2) P("M9 3v18M13 9l3 3-3 3")),
    /* Paperclip */
    KV_ICON(P("m20.5 11.5-8.7 8.7a5.5 5.5 0 0 1-7.78-7.78l8.48-8.48A3.67 3.67 0 1 1 17.7 9.1l-8.5 8.48a1.83 1.83 0 0 1-2.6-2.6l7.9-7.87")),
    /* Pause */ KV_ICON(R(6, 4.5, 4, 15, 1) R(14, 4.5, 4, 15, 1)),
    /* Pencil */ KV_ICON(P("M16.5 3.5a2.12 2.12 0 0 1 3 3L7.5 18.5l-4.5 1.5 1.5-4.5z") P("m14.5 5.5 3 3")),
    /* PhoneOff */
    KV_ICON(P("M10.68 13.31a16 16 0 0 0 3.41 2.6l1.27-1.27a2 2 0 0 1 2.11-.45 12.8 12.8 0 0 0 2.81.7 2 2 0 0 1 1.72 2v2.6a2 2 0 0 1-2.18 2 19.8 19.8 0 0 1-8.63-3.07 19.4 19.4 0 0 1-3.33-2.67m-2.67-3.34a19.8 19.8 0 0 1-3.07-8.63A2 2 0 0 1 4.11 2.5h2.6a2 2 0 0 1 2 1.72 12.8 12.8 0 0 0 .7 2.81 2 2 0 0 1-.45 2.11L8.09 9.91")
                P("M21.5 2.5 2.5 21.5")),
    /* Pin */
    KV_ICON(P("M12 17v4.5") P("M9 10.76a2 2 0 0 1-1.11 1.79l-1.78.9A2 2 0 0 0 5 15.24V16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-.76a2 2 0 0 0-1.11-1.79l-1.78-.9A2 2 0 0 1 15 10.76V7a1 1 0 0 1 1-1 1.75 1.75 0 0 0 0-3.5H8a1.75 1.75 0 0 0 0 3.5 1 1 0 0 1 1 1z")),
    /* Pip */ KV_ICON(R(2.5, 4, 19, 16, 2) R(12, 12, 7, 5, 1)),
    /* PipExit */
    KV_ICON(P("M10.5 4H5a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-4.5") R(5.5, 13, 6, 4.5, 1)
                P("M14 10l6.5-6.5M15 3.5h5.5V9")),
    /* Play */ KV_ICON(P("M7 4.5v15l12-7.5z")),
    /* Plus */ KV_ICON(P("M12 5v14M5 12h14")),
    /* Pointer */ KV_ICON(R(3, 3, 18, 18, 2) P("M8.5 7.5l3.5 9 1.3-3.9 3.9-1.3z")),
    /* Power */ KV_ICON(P("M12 3v8.5") P("M18.36 6.64a9 9 0 1 1-12.73 0")),
    /* Printer */
    KV_ICON(P("M6 9V3h12v6") P("M6 18H4.5a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2h15a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2H18")
                R(6, 14, 12, 7, 1)),
    /* Record */ KV_ICON(KV_VIDEO C(9, 12, 2)),
    /* Refresh */
    KV_ICON(P("M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8M21 3v5h-5")
                P("M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16M8 16H3v5")),
    /* RemoteDesktop */
    KV_ICON(R(2.5, 3, 19, 18, 2) P("M2.5 8h19") R(7, 10.5, 10, 6, 1) P("M12 16.5v2M10 18.5h4")),
    /* Restore */ KV_ICON(R(3, 8, 13, 13, 2) P("M8 8V5a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-3")),
    /* Scale */ KV_ICON(KV_MONITOR P("M8 13.5l8-6.5M8 10.5v3h3M13 7h3v3")),
    /* Screens */
    KV_ICON(P("M7 6.5V4.5a1.5 1.5 0 0 1 1.5-1.5h11A1.5 1.5 0 0 1 21 4.5v8a1.5 1.5 0 0 1-1.5 1.5H17")
                R(3, 7.5, 14, 10, 1.5) P("M7 21h6M10 17.5V21")),
    /* ScreensSwap */
    KV_ICON(R(2.5, 11.5, 8, 6, 1) R(13.5, 11.5, 8, 6, 1) P("M4.5 20.5h4M15.5 20.5h4")
                P("M6 8.5C8 4.5 16 4.5 18 8.5M15.3 8 18 8.5l.7-2.7")),
    /* Search */ KV_ICON(KV_LENS),
    /* Send */ KV_ICON(P("M21 3 10.5 13.5M21 3l-6.5 18-4-7.5-7.5-4z")),
    /* Server */ KV_ICON(R(3, 3, 18, 8, 2) R(3, 13, 18, 8, 2) C(7, 7, .4) C(7, 17, .4)),
    /* Settings */
    KV_ICON(P("M10.19 5.24L10.24 2.97 13.76 2.97 13.81 5.24 15.50 5.94 17.14 4.37 19.63 6.86 18.06 8.50 18.76 10.19 "
              "21.03 10.24 21.03 13.76 18.76 13.81 18.06 15.50 19.63 17.14 17.14 19.63 15.50 18.06 13.81 18.76 13.76 "
              "21.03 10.24 21.03 10.19 18.76 8.50 18.06 6.86 19.63 4.37 17.14 5.94 15.50 5.24 13.81 2.97 13.76 2.97 "
              "10.24 5.24 10.19 5.94 8.50 4.37 6.86 6.86 4.37 8.50 5.94Z")
                C(12, 12, 3)),
    /* Share */ KV_ICON(C(18, 5.5, 3) C(6, 12, 3) C(18, 18.5, 3) P("M8.6 13.5l6.8 3.5M15.4 7l-6.8 3.5")),
    /* Shield */ KV_ICON(P(KV_SHIELD)),
    /* ShieldCheck */ KV_ICON(P(KV_SHIELD) P("m9 12 2 2 4-4")),
    /* Signal */ KV_ICON(P("M4.5 20v-3M9.5 20v-6.5M14.5 20V10M19.5 20V4.5")),
    /* SkipForward */ KV_ICON(P("M5 4.5l10 7.5-10 7.5z") P("M19 5v14")),
    /* Sliders */
    KV_ICON(P("M4.5 21v-7M4.5 10V3M12 21v-9M12 8V3M19.5 21v-5M19.5 12V3M2.5 14h4M10 8h4M17.5 16h4")),
    /* Sort */ KV_ICON(P("M3 16l4 4 4-4M7 20V4M21 8l-4-4-4 4M17 4v16")),
    /* Sparkles */ KV_ICON(P("M10.5 4.5l1.8 5.7 5.7 1.8-5.7 1.8-1.8 5.7-1.8-5.7L3 12l5.7-1.8z") P("M19 3v4M17 5h4")),
    /* Star */
    KV_ICON(P("M12 2.5l2.9 6.1 6.6.8-4.9 4.6 1.3 6.5L12 17.3l-5.9 3.2 1.3-6.5-4.9-4.6 6.6-.8z")),
    /* Sun */
    KV_ICON(C(12, 12, 4)
                P("M12 2.5v2M12 19.5v2M5.28 5.28l1.41 1.41M17.31 17.31l1.41 1.41M2.5 12h2M19.5 12h2M5.28 18.72l1.41-1.41M17.31 6.69l1.41-1.41")),
    /* Swap */ KV_ICON(P("M16 3l4 4-4 4M20 7H4M8 21l-4-4 4-4M4 17h16")),
    /* Terminal */ KV_ICON(R(2.5, 4, 19, 16, 2) P("M6.5 9l3 3-3 3M11.5 15h6")),
    /* Trash */
    KV_ICON(P("M3 6h18M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6M8 6V4.5a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2V6M10 11v6M14 11v6")),
    /* Upload */ KV_ICON(P("M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4") P("M17 8l-5-5-5 5M12 3v12")),
    /* User */ KV_ICON(P("M19 20.5v-1.5a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v1.5") C(12, 7, 4)),
    /* UserPlus */ KV_ICON(KV_PERSON P("M19 8v6M22 11h-6")),
    /* Users */ KV_ICON(KV_PERSON P("M21.5 20.5V19a4 4 0 0 0-3-3.87M16 3.13a4 4 0 0 1 0 7.75")),
    /* Video */ KV_ICON(KV_VIDEO),
    /* VideoOff */
    KV_ICON(P("M10.5 6h3a2 2 0 0 1 2 2v2.5l6-3.5v10l-1-.6M15.5 16a2 2 0 0 1-2 2h-9a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h1.5")
                P("M3 3l18 18")),
    /* Volume */ KV_ICON(P("M11 5 6 9H2.5v6H6l5 4z") P("M15.54 8.46a5 5 0 0 1 0 7.07M18.36 5.64a9 9 0 0 1 0 12.73")),
    /* VolumeOff */ KV_ICON(P("M11 5 6 9H2.5v6H6l5 4z") P("M21.5 9l-6 6M15.5 9l6 6")),
    /* Window */ KV_ICON(R(3, 4, 18, 16, 2) P("M3 9h18")),
    /* X */ KV_ICON(P("M6 6l12 12M18 6 6 18")),
    /* XCircle */ KV_ICON(C(12, 12, 9) P("m15 9-6 6M9 9l6 6")),
    /* Zap */ KV_ICON(P("M13 2.5 3.5 14H12l-1 7.5L20.5 10H12l1-7.5z")),
    /* ZoomIn */ KV_ICON(KV_LENS P("M11 8v6M8 11h6")),
    /* ZoomOut */ KV_ICON(KV_LENS P("M8 11h6")),
};

// Runs parallel to kIconTexts, so a new icon goes into both at the same place; added to one alone,
// it would shift each later name against its drawing. Entry 0 is Activity in both, entry 5
// ArrowRight.
const char* const kIconNames[kIconCount] = {
    "Activity", "AlertTriangle", "ArrowDownLeft", "ArrowLeft", "ArrowLeftLong", "ArrowRight", "ArrowRightLong",
    "ArrowUp", "ArrowUpRight", "Ban", "Bell", "Calendar", "Camera", "Check", "CheckCircle", "CheckWhite",
    "ChevronDown", "ChevronLeft", "ChevronRight", "ChevronUp", "Clipboard", "Clock", "Close", "Cloud", "Computer",
    "Copy", "Cursor", "CursorScale", "Devices", "Dock", "Download", "Drive", "ExternalLink", "Eye", "EyeOff", "File",
    "FileText", "Filter", "Folder", "FolderOpen", "FolderPlus", "Fullscreen", "FullscreenExit", "Gamepad", "Globe",
    "Grid", "Headphones", "HelpCircle", "Image", "Info", "Key", "Keyboard", "KeyboardGrab", "KeyboardKeys", "Laptop",
    "Layers", "Link", "List", "Lock", "LogOut", "Mail", "Maximize", "Menu", "Message", "Mic", "MicOff", "Minus",
    "Monitor", "MonitorLock", "Moon", "MoreHorizontal", "MoreVertical", "Move", "PanelLeftClose", "PanelLeftOpen",
    "Paperclip", "Pause", "Pencil", "PhoneOff", "Pin", "Pip", "PipExit", "Play", "Plus", "Pointer", "Power",
    "Printer", "Record", "Refresh", "RemoteDesktop", "Restore", "Scale", "Screens", "ScreensSwap", "Search", "Send",
    "Server", "Settings", "Share", "Shield", "ShieldCheck", "Signal", "SkipForward", "Sliders", "Sort", "Sparkles",
    "Star", "Sun", "Swap", "Terminal", "Trash", "Upload", "User", "UserPlus", "Users", "Video", "VideoOff", "Volume",
    "VolumeOff", "Window", "X", "XCircle", "Zap", "ZoomIn", "ZoomOut",
};

}  // namespace

// The result points to a literal that lives as long as the program and must not be freed. A value
// outside the table gives null, which the caller has to test before making a string_view of it.
const char* iconText(Icon icon) {
  // Unsigned, so the one comparison below covers both ends: a negative value would wrap to a huge
  // number and fail it too.
  const auto v = static_cast<uint32_t>(icon);
  return v < kIconCount ? kIconTexts[v] : nullptr;
}

// Unlike iconText this gives an empty string for a value outside the table, so the result can be
// used as text without a null test.
const char* iconName(Icon icon) {
  const auto v = static_cast<uint32_t>(icon);
  return v < kIconCount ? kIconNames[v] : "";
}

}  // namespace icons
}  // namespace kelvaron

// The folder's sources share compilation units: none of these names leaks.
#undef KV_ROOT
#undef KV_ICON
#undef KV_FOLDER
#undef KV_FILE
#undef KV_SHIELD
#undef KV_MONITOR
#undef KV_PERSON
#undef KV_LENS
#undef KV_VIDEO
#undef P
#undef C
#undef R
#undef L
