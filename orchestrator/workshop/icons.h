// App icons: a glyph, a few shapes drawn in one line on the 24 by 24 grid
// in the app's tone, or a picture of exactly 256 by 256 pixels; the named
// tones, and the tone an app gets when it has chosen none. Every refusal
// says what is wrong in the drawer's terms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::workshop {

struct Shape {
  std::string Kind;                   // path, polyline, polygon, circle, ellipse, rect or line
  std::string D;                      // path data of a path
  std::string Points;                 // the point list of a polyline or polygon
  std::map<std::string, double> Num;  // the numeric attributes, by name
  bool Fill = false;                  // a circle filled with the drawing colour: a dot
};

using Glyph = std::vector<Shape>;

// The glyph of an SVG text (a lone shape is taken as the only thing inside
// an <svg>), or a refusal.
base::Result<Glyph> ParseGlyph(std::string_view svg);

// The glyph as the JSON text that is kept.
base::Result<std::string> GlyphJSON(const Glyph& glyph);

// A carried glyph's JSON checked by every rule of a drawn one, as this
// server writes it.
base::Result<std::string> CheckGlyphJSON(std::string_view json);

// The PNG to keep for a picture given as Base64 (optionally as a data
// address): its pixels alone, encoded again.
base::Result<std::string> IconImage(std::string_view text);

// The tone names, in order.
const std::vector<std::string_view>& Tones();

base::Result<> CheckTone(std::string_view tone);

// The tone of an app that has chosen none: always the same for one uid.
std::string_view DefaultTone(std::string_view uid);

struct Icon {
  std::optional<Glyph> Drawn;  // none when the app shows a picture or has no glyph
  std::string Tone;
  std::string Image;  // "data:image/png;base64,..." or empty
};

void to_json(base::Json& j, const Icon& icon);

// What the listing of apps shows of an app; a kept glyph that does not read
// shows as none.
Icon IconOf(std::string_view uid, std::string_view glyph_json, std::string_view tone, std::string_view image);

}  // namespace kuv::workshop
